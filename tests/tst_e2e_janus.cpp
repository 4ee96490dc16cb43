// The console on a room server: its settings name a Janus of the test's own
// on 127.0.0.1, and another member (the Janus engine test in its member
// mode) meets it there. What the pane says when the member goes and when the
// server goes, and that the console then still leaves and releases.

#include <QApplication>
#include <QtTest>

#include <memory>

#include "consolewindow.h"
#include "control/standin_control.h"
#include "janus_member.h"
#include "janus_server.h"
#include "testsupport.h"

using namespace e2e;
namespace control = standin::control;

namespace {

const char kRoom[] = "4242";
const char kUser[] = "1001";

bool hasMember(const std::string &id)
{
    const auto m = control::members(kRoom);
    return std::find(m.begin(), m.end(), id) != m.end();
}

} // namespace

class TestE2EJanus : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void meetThenLoseMemberAndServer();

private:
    std::unique_ptr<enginetest::JanusServer> janus_;
};

void TestE2EJanus::initTestCase()
{
    for (const char *v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(v);
    janus_.reset(new enginetest::JanusServer);
    janus_->start();
    writeSettingIni(QStringLiteral("[setting]\ninit_site=%1\nuserid=%2\n")
                        .arg(QString::fromStdString(janus_->url()), kUser));
}

void TestE2EJanus::cleanupTestCase()
{
    removeSettingIni();
    janus_.reset();
}

void TestE2EJanus::meetThenLoseMemberAndServer()
{
    ConsoleWindow console;
    QVERIFY(console.initEngine());
    QVERIFY(console.joinRoom(QString::fromLatin1(kRoom)));
    const QStringList joined{roomLine(kRoom, QString::fromUtf8("\" 网络状态：\" 1")),
                             roomLine(kRoom, QString::fromUtf8("\" 网络状态：\" 2")),
                             roomLine(kRoom, QString::fromUtf8("\" 加入：\" \"成功\""))};
    for (const QString &line : joined)
        QVERIFY2(console.paneLines().contains(line),
                 qPrintable(console.paneLines().join(QLatin1Char('\n'))));

    enginetest::MemberProcess other;
    other.start(LYN_JANUS_MEMBER_EXE, janus_->url(), kRoom, "1002", "第二位");
    // Others know us by the server's number for our user id.
    const std::string self = console.selfUser().toStdString();
    QVERIFY(!self.empty());
    const std::string seenAs = std::to_string(control::janusNumber(self));
    const bool sawUs = other.ev.waitHas("+" + seenAs, 15000);
    for (const std::string &line : other.ev.lines())
        std::fprintf(stderr, "member: %s\n", line.c_str());
    QVERIFY(sawUs);
    QTRY_VERIFY_WITH_TIMEOUT(hasMember("1002"), 10000);

    // The member's process ends: the pane tells, the console stays in.
    other.kill();
    QVERIFY(
        console.waitForLine(roomLine(kRoom, QString::fromUtf8("\" 被踢出：\" \"成功\"")), 5000));
    QVERIFY(!hasMember("1002"));
    QVERIFY(console.room().joined);

    // The server goes: the pane tells with the engine's code.
    janus_->kill();
    QVERIFY(console.waitForLine(roomLine(kRoom, QString::fromUtf8("\" 网络状态：\" 3")), 5000));
    const QString lost = roomLine(
        kRoom, QString::fromUtf8("\" 被踢出：\" \"failed, ret=%1\"").arg(standin::kErrServerLost));
    QVERIFY2(console.waitForLine(lost, 5000), qPrintable(console.paneLines().join('\n')));
    QVERIFY(!console.room().joined);

    // And the console still answers: leave and release go through.
    QVERIFY(console.leaveRoom());
    QVERIFY(console.releaseEngine());
}

QTEST_MAIN(TestE2EJanus)
#include "tst_e2e_janus.moc"
