#include "testsupport.h"

#include "log2ui.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QThread>
#include <QtTest>

PaneCapture::PaneCapture()
{
    connect(MsgHandlerWapper::instance(), &MsgHandlerWapper::message, this, &PaneCapture::onMessage,
            Qt::DirectConnection);
}

QStringList PaneCapture::startingWith(const QString &prefix) const
{
    QStringList out;
    for (const QString &line : lines_) {
        if (line.startsWith(prefix))
            out << line;
    }
    return out;
}

bool PaneCapture::waitFor(const QString &line, int timeoutMs)
{
    return QTest::qWaitFor([&] { return lines_.contains(line); }, timeoutMs);
}

bool PaneCapture::waitForCount(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return lines_.size() >= count; }, timeoutMs);
}

bool PaneCapture::waitForPrefix(const QString &prefix, int timeoutMs)
{
    return QTest::qWaitFor([&] { return !startingWith(prefix).isEmpty(); }, timeoutMs);
}

void PaneCapture::onMessage(QtMsgType, const QString &msg)
{
    if (QThread::currentThread() != qApp->thread())
        allOnGuiThread_ = false;
    lines_ << msg;
}

namespace {

void writeFile(const QString &path, const QByteArray &body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(body);
    file.flush();
    // QSettings caches a file's contents by path, size and time stamp; two
    // quick writes of the same size would otherwise read as the first.
    static int generation = 0;
    file.setFileTime(QDateTime::currentDateTime().addSecs(++generation),
                     QFileDevice::FileModificationTime);
}

} // namespace

QString settingIniPath()
{
    return QCoreApplication::applicationDirPath() + "/setting.ini";
}

void writeSettingIni(const QString &body)
{
    writeFile(settingIniPath(), body.toUtf8());
}

void writeSettingIniRaw(const QByteArray &bytes)
{
    writeFile(settingIniPath(), bytes);
}

void removeSettingIni()
{
    QFile::remove(settingIniPath());
}

QString credentialsIniPath()
{
    return QCoreApplication::applicationDirPath() + "/lyn_credentials.ini";
}

void writeCredentialsIni(const QString &body)
{
    writeFile(credentialsIniPath(), body.toUtf8());
}

void removeCredentialsIni()
{
    QFile::remove(credentialsIniPath());
}
