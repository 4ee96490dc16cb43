#include "testsupport.h"

#include "log2ui.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>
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

void onNextModal(std::function<void(QWidget *)> action, int timeoutMs)
{
    auto *timer = new QTimer(qApp);
    auto *clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, clock, action, timeoutMs] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            action(modal);
        } else if (clock->elapsed() > timeoutMs) {
            timer->stop();
            timer->deleteLater();
            delete clock;
        }
    });
    timer->start(10);
}

void acceptNextDialog(int timeoutMs)
{
    onNextModal(
        [](QWidget *w) {
            if (auto *dialog = qobject_cast<QDialog *>(w))
                dialog->accept();
        },
        timeoutMs);
}

void rejectNextDialog(int timeoutMs)
{
    onNextModal(
        [](QWidget *w) {
            if (auto *dialog = qobject_cast<QDialog *>(w))
                dialog->reject();
        },
        timeoutMs);
}

namespace {

void writeFile(const QString &path, const QString &body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(body.toUtf8());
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
    writeFile(settingIniPath(), body);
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
    writeFile(credentialsIniPath(), body);
}

void removeCredentialsIni()
{
    QFile::remove(credentialsIniPath());
}
