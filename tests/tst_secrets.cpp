#include <QFile>
#include <QTemporaryFile>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "consolewindow.h"
#include "log2ui.h"
#include "roomprofile.h"
#include "url_masks.h"
#include "use_engine.h"

namespace control = standin::control;

namespace {

// Keys no real deployment uses; any 6 characters of them in an output
// mean a key got out.
const QByteArray kAccessKey = "AK7Qx93LmZpW4tRe";
const QByteArray kSecretKey = "SKVb28RtYpN6eHuJ";
const QByteArray kPassword = "PWHn51KdWqJ3sGoF";
// A site password with every character that ends a URL's parts.
const QByteArray kSitePassword = "Sx/9Lq?Tz#Vm@Rk%40Yw";

// Points file descriptors 1 and 2 at files for its lifetime, so that
// whatever the process writes there, from any library, is caught.
class OutputCapture
{
public:
    OutputCapture()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            files_[i].setFileTemplate(QDir::tempPath() + "/tst_secrets_fd.XXXXXX");
            files_[i].open();
            saved_[i] = dup(i + 1);
            dup2(files_[i].handle(), i + 1);
        }
    }
    ~OutputCapture() { stop(); }

    void stop()
    {
        if (saved_[0] < 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            dup2(saved_[i], i + 1);
            close(saved_[i]);
            saved_[i] = -1;
            QFile read(files_[i].fileName());
            read.open(QIODevice::ReadOnly);
            captured_[i] = read.readAll();
        }
        // A failure inside the session printed its message into the files.
        if (QTest::currentTestFailed())
            std::fprintf(stderr, "captured output:\n%s%s\n", captured_[0].constData(),
                         captured_[1].constData());
    }

    const QByteArray &out() const { return captured_[0]; }
    const QByteArray &err() const { return captured_[1]; }

private:
    QTemporaryFile files_[2];
    int saved_[2] = {-1, -1};
    QByteArray captured_[2];
};

// The first 6-character piece of `secret` found in `text`, or empty.
QByteArray leakedPiece(const QByteArray &text, const QByteArray &secret)
{
    for (int i = 0; i + 6 <= secret.size(); ++i) {
        if (text.contains(secret.mid(i, 6)))
            return secret.mid(i, 6);
    }
    return QByteArray();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestSecrets : public QObject
{
    Q_OBJECT
public:
    // Started as the console starts.
    static void initMain() { initMainSettings(); }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void siteUrlMasked_data();
    void siteUrlMasked();
    void fullSession_data();
    void fullSession();
    void mistypedSiteMaskedOnBothSides_data();
    void mistypedSiteMaskedOnBothSides();
};

void TestSecrets::initTestCase()
{
    Use_Engine::enableLog();
    control::reset();
    QVERIFY(control::loadScenario(R"({"join_delay_ms": 20, "members": [
        {"id": "m1", "join_ms": 0, "mic_ms": 0, "camera": {"at_ms": 0}}]})"));
}

void TestSecrets::cleanupTestCase()
{
    removeSettingIni();
    removeCredentialsIni();
}

void TestSecrets::siteUrlMasked_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");

    // The engine's log is tested against the same table: one rule for both.
    for (const UrlMaskCase &row : kUrlMaskCases)
        QTest::newRow(row.name) << QString::fromUtf8(row.site) << QString::fromUtf8(row.shown);
    QTest::newRow("the session's password") << "https://deploy:" + QString(kSitePassword) + "@host/"
                                            << "https://deploy:***@host/";
}

void TestSecrets::siteUrlMasked()
{
    QFETCH(QString, url);
    QFETCH(QString, shown);
    QCOMPARE(maskUrlUserInfo(url), shown);
}

void TestSecrets::fullSession_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("credentials"); // null: no file

    const QString pass = QStringLiteral("outgoingAddress=sip:d@example.org\noutgoingUser=u\n"
                                        "outgoingPass=") +
                         kPassword + '\n';
    QTest::newRow("keys in setting.ini")
        << QStringLiteral("[setting]\naccessKey=%1\nsecretKey=%2\n")
                   .arg(QString(kAccessKey), QString(kSecretKey)) +
               pass
        << QString();
    QTest::newRow("keys from lyn_credentials.ini")
        << QStringLiteral("[setting]\naccessKey=\nsecretKey=\n") + pass
        << QStringLiteral("[fallback]\naccessKey=%1\nsecretKey=%2\n")
               .arg(QString(kAccessKey), QString(kSecretKey));
    QTest::newRow("password in the site")
        << QStringLiteral("[setting]\naccessKey=%1\nsecretKey=%2\ninit_site=\"https://"
                          "deploy:%3@localhost/\"\n")
                   .arg(QString(kAccessKey), QString(kSecretKey), QString(kSitePassword)) +
               pass
        << QString();
}

// A whole run of the console, from the first press to the window's end:
// the keys reach the engine and nowhere else.
void TestSecrets::fullSession()
{
    QFETCH(QString, setting);
    QFETCH(QString, credentials);
    writeSettingIni(setting);
    if (credentials.isNull())
        removeCredentialsIni();
    else
        writeCredentialsIni(credentials);
    // Each row stands for a fresh start: the single profile reads the files again.
    CRoomProfile::Instance()->loadProfileFile();
    QCOMPARE(CRoomProfile::Instance()->GetOutgoingPass(), QString(kPassword));

    PaneCapture routed;
    QString paneText;
    OutputCapture output;
    std::printf("stdout-capture-check\n");
    std::fprintf(stderr, "stderr-capture-check\n");
    {
        auto *window = new lyn_howtodo;
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        e2e::ConsoleWindow session(window);
        QVERIFY(session.initEngine());
        QVERIFY(session.joinRoom(QStringLiteral("secrets-room"), true));
        QVERIFY(session.openMicrophone());
        QVERIFY(session.publishCamera());
        QVERIFY(session.subscribeCamera(&e2e::ConsoleWindow::isLoopback));
        QVERIFY(session.leaveRoom());
        QVERIFY(session.releaseEngine());
        paneText = session.pane()->toPlainText();
        delete window;
        QVERIFY(control::drain());
        QCoreApplication::processEvents();
    }
    output.stop();

    QVERIFY(control::lastInitHadKeys(kAccessKey.toStdString(), kSecretKey.toStdString()));

    const QByteArray logFile = readFile(QString::fromStdString(control::logFilePath()));
    const QByteArray transcript = readFile(lyn_howtodo::transcriptPath());
    // The places looked at really hold the session.
    QVERIFY(output.out().contains("stdout-capture-check"));
    QVERIFY(output.err().contains("stderr-capture-check"));
    QVERIFY(paneText.contains(QStringLiteral("\"Engine 初始化 \" \"成功\"")));
    QVERIFY(routed.contains(QStringLiteral("\"Engine 被释放 \" \"成功\"")));
    QVERIFY2(logFile.contains("secrets-room"), control::logFilePath().c_str());
    QVERIFY(transcript.contains(QStringLiteral("\"Engine 被释放 \" \"成功\"").toUtf8()));
    if (setting.contains(QString(kSitePassword)))
        QVERIFY(paneText.contains(QStringLiteral("https://deploy:***@localhost/")));

    const struct {
        const char *where;
        QByteArray text;
    } outputs[] = {
        {"pane", paneText.toUtf8()}, {"routed messages", routed.lines().join('\n').toUtf8()},
        {"engine log", logFile},     {"pane transcript", transcript},
        {"stdout", output.out()},    {"stderr", output.err()},
    };
    for (const auto &o : outputs) {
        for (const QByteArray &secret : {kAccessKey, kSecretKey, kPassword, kSitePassword}) {
            const QByteArray piece = leakedPiece(o.text, secret);
            QVERIFY2(piece.isEmpty(),
                     qPrintable(QStringLiteral("%1 holds \"%2\"").arg(o.where, QString(piece))));
        }
    }
}

void TestSecrets::mistypedSiteMaskedOnBothSides_data()
{
    QTest::addColumn<QString>("site");
    QTest::addColumn<QString>("shown");

    QTest::newRow("one slash") << "https:/deploy:" + QString(kSitePassword) + "@localhost/"
                               << "https:/deploy:***@localhost/";
    QTest::newRow("no scheme") << "deploy:" + QString(kSitePassword) + "@localhost"
                               << "deploy:***@localhost";
}

// A site the engine refuses is still written by both: the console's init
// line and the engine's log show it masked alike.
void TestSecrets::mistypedSiteMaskedOnBothSides()
{
    QFETCH(QString, site);
    QFETCH(QString, shown);
    writeSettingIni(QStringLiteral("[setting]\ninit_site=\"%1\"\n").arg(site));
    CRoomProfile::Instance()->loadProfileFile();
    QCOMPARE(CRoomProfile::Instance()->GetSiteUrl(), site);
    const qint64 logBefore = QFile(QString::fromStdString(control::logFilePath())).size();

    e2e::ConsoleWindow console;
    console.click("btn_engInit");
    QVERIFY(console.waitForLine(
        QStringLiteral("\"Engine 开始初始化 \" \"failed, ret=2003\" \" 服务器：\" \"%1\"")
            .arg(shown)));
    QFile log(QString::fromStdString(control::logFilePath()));
    QVERIFY(log.open(QIODevice::ReadOnly) && log.seek(logBefore));
    const QByteArray written = log.readAll();
    QVERIFY2(written.contains(shown.toUtf8()), written.constData());
    for (const QByteArray &text : {written, console.pane()->toPlainText().toUtf8()}) {
        const QByteArray piece = leakedPiece(text, kSitePassword);
        QVERIFY2(piece.isEmpty(), piece.constData());
    }
}

QTEST_MAIN(TestSecrets)
#include "tst_secrets.moc"
