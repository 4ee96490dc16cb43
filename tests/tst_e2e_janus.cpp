// The console on a room server: its settings name a Janus of the test's own
// on 127.0.0.1, and another member (the Janus engine test in its member
// mode) meets it there. What the pane says of a publication the server
// cannot carry, when the member goes and when the server goes; that the
// console is then out of the room and joins again once a server is back;
// that a network condition set from the instruments reaches the room;
// and that the console itself, run as a child, ends cleanly after an init
// the server failed.

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "console_process.h"
#include "consolewindow.h"
#include "control/standin_control.h"
#include "fake_room_server.h"
#include "instruments.h"
#include "instruments_window.h"
#include "janus_member.h"
#include "janus_server.h"
#include "private_xserver.h"
#include "testsupport.h"
#include "use_engine.h"

// Last: Xlib's macros would clash with the toolkit's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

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

// The console's main window on `dpy`: the only top-level there that is
// mapped and wide (a display of the test's own).
Window mainWindow(Display *dpy)
{
    Window root = 0, parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable &&
                a.width >= 500)
                found = children[i];
        }
        XFree(children);
    }
    return found;
}

// A left click at `at` of the window, as the pointer would make it.
void clickAt(Display *dpy, Window window, const QPoint &at)
{
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), at.x(), at.y(), &x, &y, &child);
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
}

// Asks the window to close, as a window manager does (WM_DELETE_WINDOW).
void closeWindow(Display *dpy, Window window)
{
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window, False, NoEventMask, &e);
    XFlush(dpy);
}

// A socket on 127.0.0.1 that accepts connections and never says a word.
struct SilentPeer {
    SilentPeer()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            qFatal("no listening socket");
        port = ntohs(a.sin_port);
    }
    ~SilentPeer() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

} // namespace

class TestE2EJanus : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void meetThenLoseMemberAndServer();
    void exitAfterFailedInit_data();
    void exitAfterFailedInit();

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
    // As the console's main: the engine's log is where the instruments
    // read the changes of the network conditions.
    Use_Engine::enableLog();
    ConsoleWindow console;
    QVERIFY(console.initEngine());
    QVERIFY(console.joinRoom(QString::fromLatin1(kRoom), true));
    const QStringList joined{roomLine(kRoom, QString::fromUtf8("\" 网络状态：\" 1")),
                             roomLine(kRoom, QString::fromUtf8("\" 网络状态：\" 2")),
                             roomLine(kRoom, QString::fromUtf8("\" 加入：\" \"成功\""))};
    for (const QString &line : joined)
        QVERIFY2(console.paneLines().contains(line),
                 qPrintable(console.paneLines().join(QLatin1Char('\n'))));

    // A publication the server cannot carry (its media is not reachable
    // over loopback) is a failure in the pane, never "成功".
    console.publishCamera();
    const QString published =
        videoLine(QString::fromUtf8("\" 本地摄像头打开：\" \"failed, ret=%1\"")
                      .arg(standin::kErrMediaFailed));
    QVERIFY2(console.waitForLine(published, 10000),
             qPrintable(console.paneLines().join(QLatin1Char('\n'))));
    QVERIFY(!console.paneLines().contains(
        videoLine(QString::fromUtf8("\" 本地摄像头打开：\" \"成功\""))));
    QTRY_VERIFY(console.room().publishedCamera.empty());

    enginetest::MemberProcess other;
    other.start(LYN_JANUS_MEMBER_EXE, janus_->url(), kRoom, "1002", "第二位");
    // Others know us by our own user id.
    const std::string self = console.selfUser().toStdString();
    QVERIFY(!self.empty());
    const bool sawUs = other.ev.waitHas("+" + self, 15000);
    for (const std::string &line : other.ev.lines())
        std::fprintf(stderr, "member: %s\n", line.c_str());
    QVERIFY(sawUs);
    QTRY_VERIFY_WITH_TIMEOUT(hasMember("1002"), 10000);

    // The instruments' panel changes what the network does to the member's
    // camera as received, in the room on the server: one change in the
    // engine's log, one mark for the plots.
    Instruments *in = console.window()->instruments();
    InstrumentsWindow *instruments = in->openWindow();
    instruments->findChild<QLineEdit *>(QStringLiteral("edt_condMember"))
        ->setText(QStringLiteral("1002"));
    instruments->findChild<QLineEdit *>(QStringLiteral("edt_condDelay"))
        ->setText(QStringLiteral("200"));
    instruments->findChild<QComboBox *>(QStringLiteral("cmb_condDirection"))->setCurrentIndex(1);
    instruments->findChild<QPushButton *>(QStringLiteral("btn_condApply"))->click();
    QCOMPARE(instruments->findChild<ConditionsPanel *>()->result(),
             QStringLiteral("applied: 1002's cam1 as received"));
    QTRY_VERIFY(!in->conditionMarks().isEmpty());
    const ConditionMark mark = in->conditionMarks().last();
    QCOMPARE(mark.room, QString::fromLatin1(kRoom));
    QCOMPARE(mark.label(), QStringLiteral("1002 cam1 down: delay 200 ms ± 0"));
    instruments->close();

    // The member's process ends: it is gone from the room, and nothing in
    // the pane says that we were removed.
    const QString kicked = QString::fromUtf8("\" 被踢出：\"");
    other.kill();
    QTRY_VERIFY_WITH_TIMEOUT(!hasMember("1002"), 5000);
    QVERIFY(console.paneLines().filter(kicked).isEmpty());
    QVERIFY(console.room().joined);

    // The server goes: one line says so with the engine's code, and the
    // console is out of the room as after a leave.
    janus_->kill();
    QVERIFY(console.waitForLine(roomLine(kRoom, QString::fromUtf8("\" 网络状态：\" 3")), 5000));
    const QString lost = roomLine(
        kRoom, QString::fromUtf8("\" 被踢出：\" \"failed, ret=%1\"").arg(standin::kErrServerLost));
    QVERIFY2(console.waitForLine(lost, 5000), qPrintable(console.paneLines().join('\n')));
    QAbstractButton *join = console.button("btn_roomJoin");
    QTRY_VERIFY_WITH_TIMEOUT(!join->isChecked(), 5000);
    QCOMPARE(join->text(), QString::fromUtf8("加入房间"));
    QVERIFY(!console.button("ckb_room_stats")->isEnabled());
    QCOMPARE(console.find<QLabel>("gpb_stats_send")->text(), QStringLiteral("0"));
    QCOMPARE(console.find<QLabel>("gpb_stats_recv")->text(), QStringLiteral("0"));
    QCOMPARE(console.list("lst_video_localCameras")->count(), 0);
    QCOMPARE(console.list("lst_audio_localMicrophones")->count(), 0);
    QTRY_VERIFY(!console.room().exists);
    QCOMPARE(console.paneLines().filter(kicked).size(), 1);

    // A server there again: a join opens a new session itself, with no
    // release and init in between.
    enginetest::JanusServer::Options same;
    same.port = janus_->port();
    janus_.reset(new enginetest::JanusServer(same));
    janus_->start();
    QVERIFY(console.joinRoom(QString::fromLatin1(kRoom), true));

    // And the console still answers: leave and release go through.
    QVERIFY(console.leaveRoom());
    QVERIFY(console.releaseEngine());
}

void TestE2EJanus::exitAfterFailedInit_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("code");
    QTest::newRow("nothing listening") << "closed" << int(standin::kErrServerUnreachable);
    QTest::newRow("silent server") << "silent" << int(standin::kErrServerTimeout);
    QTest::newRow("certificate refused") << "untrusted" << int(standin::kErrServerCertificate);
}

// Whatever an init that failed started, the console ends cleanly when its
// window is closed (the DTLS warm-up that init starts was joined only by a
// successful release, and ended the process with "terminate called").
void TestE2EJanus::exitAfterFailedInit()
{
    QFETCH(QString, server);
    QFETCH(int, code);
    SilentPeer silent;
    enginetest::FakeRoomServer untrusted;
    QString site = QStringLiteral("ws://127.0.0.1:%1/").arg(enginetest::freeLoopbackPort());
    if (server == QLatin1String("silent")) {
        site = QStringLiteral("ws://127.0.0.1:%1/").arg(silent.port);
    } else if (server == QLatin1String("untrusted")) {
        untrusted.start(LYN_JANUS_MEMBER_EXE, "", true);
        site = QString::fromStdString(untrusted.url());
    }

    ConsoleProcess console;
    QVERIFY(console.install());
    QFile ini(console.binDir() + QStringLiteral("/setting.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[setting]\ninit_site=%1\n").arg(site).toUtf8());
    ini.close();

    // A display of the console's own, beside the test's.
    PrivateXServer xserver;
    QVERIFY(xserver.launch("1280x1024x24"));
    const QByteArray display = QByteArray::fromStdString(xserver.display());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    console.start(env);
    QVERIFY2(ConsoleProcess::waitForMainWindow(display),
             console.process().readAllStandardError().constData());

    Display *dpy = XOpenDisplay(display.constData());
    QVERIFY(dpy);
    const Window window = mainWindow(dpy);
    QVERIFY(window);
    // Where 初始化 is in the window: the console's fixed layout, read off a
    // window of the same code here.
    ConsoleWindow here;
    QAbstractButton *init = here.button("btn_engInit");
    clickAt(dpy, window, init->mapTo(init->window(), init->rect().center()));

    // The console's transcript of its pane, the one file of its kind there.
    const QString logs = console.binDir() + QStringLiteral("/logs");
    const QString answer = QStringLiteral("failed, ret=%1").arg(code);
    auto answered = [&] {
        const QStringList panes =
            QDir(logs).entryList(QStringList{QStringLiteral("lyn_howtodo_*_pane.txt")});
        QFile f(logs + QLatin1Char('/') + panes.value(0));
        if (panes.size() != 1 || !f.open(QIODevice::ReadOnly))
            return false;
        for (const QString &line : QString::fromUtf8(f.readAll()).split('\n')) {
            if (line.contains(QString::fromUtf8("Engine 初始化")) && line.contains(answer))
                return true;
        }
        return false;
    };
    QVERIFY2(QTest::qWaitFor(answered, 20000), qPrintable(logs));

    closeWindow(dpy, window);
    XCloseDisplay(dpy);
    QVERIFY(console.process().waitForFinished(30000));
    const QByteArray err = console.process().readAllStandardError();
    QVERIFY2(!err.contains("terminate called"), err.constData());
    QVERIFY2(console.process().exitStatus() == QProcess::NormalExit, err.constData());
    QCOMPARE(console.process().exitCode(), 0);
}

QTEST_MAIN(TestE2EJanus)
#include "tst_e2e_janus.moc"
