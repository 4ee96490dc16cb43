#include <QAbstractButton>
#include <QApplication>
#include <QListWidget>
#include <QtTest>

#include <algorithm>

#include "consolewindow.h"
#include "control/standin_control.h"
#include "log2ui.h"
#include "testsupport.h"
#include "use_engine.h"

using namespace e2e;
namespace control = standin::control;

namespace {

QString u(const char *s)
{
    return QString::fromUtf8(s);
}

// Reads the ids from the items' user data rather than their visible text, in row order, so a
// comparison with a list also checks the order of the entries.
QStringList ids(const QListWidget *list)
{
    QStringList out;
    for (int row = 0; row < list->count(); ++row)
        out << list->item(row)->data(Qt::UserRole).toString();
    return out;
}

bool isMember(const std::string &room, const std::string &id)
{
    // Kept in a local so that both iterators come from the same vector; two separate calls would
    // give iterators that do not belong together.
    const std::vector<std::string> all = control::members(room);
    return std::find(all.begin(), all.end(), id) != all.end();
}

} // namespace

// Other members change what they publish while we watch it: bob's stream
// goes (he unpublishes it, or leaves the room) while we are subscribed to
// it, and carol's stays.
class TestE2EMembers : public QObject
{
    Q_OBJECT

    ConsoleWindow *console = nullptr;
    // Set by init once the console has joined; the control calls need it to act on the room the
    // console is in.
    std::string room;

    // Brings a member into the room and publishes one stream for it, with the member's id as its
    // name too. True only if the engine gave the id the tests spell out later: "bob" with screen
    // false must yield "bob#cam1", "carol" with screen true "carol#screen1".
    bool memberPublishes(const char *member, bool screen)
    {
        if (!control::memberJoin(room, member, member))
            return false;
        const std::string id = screen ? control::memberPublishScreen(room, member)
                                      : control::memberPublishCamera(room, member);
        return id == std::string(member) + (screen ? "#screen1" : "#cam1");
    }

private slots:
    void init();
    void cleanup();
    void cameraGoesWhileSubscribed_data();
    void cameraGoesWhileSubscribed();
    void screenGoesWhileSubscribed_data();
    void screenGoesWhileSubscribed();
    void loopbackCopyGoesWithOurCamera();
    void idsDifferingAfterNul_data();
    void idsDifferingAfterNul();
};

void TestE2EMembers::init()
{
    // The control state outlives a single test in this process, so it is cleared before a new
    // scenario is loaded.
    control::reset();
    // Only the loopback test has the loopback member in its room.
    const bool loopback =
        QByteArray(QTest::currentTestFunction()) == "loopbackCopyGoesWithOurCamera";
    // The scenario names no members, so the remote entries a test sees come from its own calls, or
    // from the loopback member where that is left on.
    QVERIFY(control::loadScenario(loopback ? R"({"members": [], "join_delay_ms": 10})"
                                           : R"({"members": [], "loopback": false,
                                                 "join_delay_ms": 10})"));
    console = new ConsoleWindow;
    QVERIFY(console->initEngine());
    QVERIFY(console->joinRoom());
    room = console->roomId().toStdString();
}

// A failed check returns from the test function at once, so the window is deleted here and not at
// the end of each test.
void TestE2EMembers::cleanup()
{
    delete console;
    console = nullptr;
}

// The lines column holds the exact pane output expected after the stream goes, in order. An
// unrender line is expected even in the row where the user has already turned the drawing off.
void TestE2EMembers::cameraGoesWhileSubscribed_data()
{
    QTest::addColumn<bool>("leaves");
    QTest::addColumn<bool>("rendering");
    QTest::addColumn<QStringList>("lines");

    const QString gone = videoLine(u("\" 摄像头取消发布：\" bob#cam1"));
    const QString unrender = videoLine(u("\" 取消渲染视频 \" \"成功\""));
    // One request each: resetting the buttons is not a second click.
    const QString unsubscribe = videoLine(u("\" 取消订阅视频 \" \"成功\""));
    const QString answered = videoLine(u("\" 远端摄像头取消订阅：\" \"成功\""));
    // The engine reports bob's stream gone before his microphone, and answers
    // the unsubscribe only after both, so even the audio line has its place.
    const QString micGone = audioLine(u("\" 麦克风状态：\" 0"));

    QTest::newRow("unpublished, rendering")
        << false << true << QStringList{gone, unrender, unsubscribe, answered};
    QTest::newRow("unpublished, not rendering")
        << false << false << QStringList{gone, unrender, unsubscribe, answered};
    // Only leaving takes the microphone away as well; after an unpublish bob is still in the room
    // with his microphone on, so those rows have no audio line.
    QTest::newRow("member leaves, rendering")
        << true << true << QStringList{gone, unrender, unsubscribe, micGone, answered};
}

void TestE2EMembers::cameraGoesWhileSubscribed()
{
    QFETCH(bool, leaves);
    QFETCH(bool, rendering);
    QFETCH(QStringList, lines);

    console->showTab("tab_video");
    QVERIFY(memberPublishes("bob", false));
    QVERIFY(control::memberMicrophone(room, "bob", true));
    // Waited for here so that this line falls before the count taken below and is not mistaken for
    // a result of the stream going.
    QVERIFY(console->waitForLine(audioLine(u("\" 麦克风状态：\" 2"))));
    QVERIFY(memberPublishes("carol", false));
    QListWidget *remote = console->list("lst_video_remotePublishedCameras");
    QTRY_COMPARE(ids(remote), (QStringList{"bob#cam1", "carol#cam1"}));
    QVERIFY(console->select("lst_video_remotePublishedCameras", "bob#cam1"));
    console->click("video/btn_video_subscribeRemote_un");
    QVERIFY(console->waitForLine(videoLine(u("\" 远端摄像头订阅：\" \"成功\""))));
    QTRY_COMPARE(console->renderedDevice("lst_video_remoteview"), QString("bob#cam1"));
    // Drawn since the subscription was confirmed, as the render button says;
    // not rendering, the user has turned the drawing off.
    QVERIFY(console->button("btn_video_attachRemote_un")->isChecked());
    if (!rendering) {
        console->click("btn_video_attachRemote_un");
        QVERIFY(!console->button("btn_video_attachRemote_un")->isChecked());
        QCOMPARE(console->renderedDevice("lst_video_remoteview"), QString());
    }
    // Lines still on their way must reach the pane before it is counted, or they would turn up
    // among the lines compared below.
    settle();
    const int seen = console->paneLines().size();

    if (leaves)
        QVERIFY(control::memberLeave(room, "bob"));
    else
        QVERIFY(control::memberUnpublish(room, "bob#cam1"));

    console->nextLines(seen, lines.size());
    // Once the expected number has arrived, this leaves time for a surplus line to appear; the
    // comparison runs to the end of the pane, so one line too many fails it.
    settle();
    QCOMPARE(console->paneLines().mid(seen), lines);
    QCOMPARE(ids(remote), QStringList{"carol#cam1"});
    for (const char *name : {"video/btn_video_subscribeRemote_un", "btn_video_attachRemote_un"})
        QVERIFY2(!console->button(name)->isChecked(), name);
    QCOMPARE(console->button("video/btn_video_subscribeRemote_un")->text(), u("订阅"));
    QCOMPARE(console->button("btn_video_attachRemote_un")->text(), u("渲染"));
    QCOMPARE(console->renderedDevice("lst_video_remoteview"), QString());
    QVERIFY(control::roomState(room).subscribedCameras.empty());
    // After an unpublish bob must still be a member, after a leave he must not.
    QCOMPARE(isMember(room, "bob"), !leaves);

    // The panel carries on with the camera that stayed.
    QVERIFY(console->select("lst_video_remotePublishedCameras", "carol#cam1"));
    console->click("video/btn_video_subscribeRemote_un");
    // The exact comparison above fixes where the next lines begin: with 20 lines seen and 5
    // expected, the two answers for carol start at index 25.
    QCOMPARE(console->nextLines(seen + lines.size(), 2),
             (QStringList{videoLine(u("\" 订阅视频 \" \"成功\"")),
                          videoLine(u("\" 远端摄像头订阅：\" \"成功\""))}));
    QTRY_COMPARE(console->renderedDevice("lst_video_remoteview"), QString("carol#cam1"));
}

void TestE2EMembers::screenGoesWhileSubscribed_data()
{
    QTest::addColumn<bool>("leaves");
    QTest::newRow("unpublished") << false;
    QTest::newRow("member leaves") << true;
}

// The engine ends a screen subscription with its publication and says so:
// the screen leaves the list, the view empties and the subscribe button
// goes back to "订阅" without a request of its own.
void TestE2EMembers::screenGoesWhileSubscribed()
{
    QFETCH(bool, leaves);

    console->showTab("tab_screen");
    QVERIFY(memberPublishes("bob", true));
    QVERIFY(memberPublishes("carol", true));
    QListWidget *remote = console->list("lst_screen_lst_remote");
    QTRY_COMPARE(ids(remote), (QStringList{"bob#screen1", "carol#screen1"}));
    QVERIFY(console->select("lst_screen_lst_remote", "bob#screen1"));
    QAbstractButton *subscribe = console->button("btn_screen_subscribe");
    console->click("btn_screen_subscribe");
    // Checked without waiting: the text must change within the click itself, while the drawing may
    // follow later.
    QCOMPARE(subscribe->text(), u("取消订阅"));
    QTRY_COMPARE(console->renderedDevice("lst_screen_remoteview"), QString("bob#screen1"));
    settle();
    const int seen = console->paneLines().size();

    if (leaves)
        QVERIFY(control::memberLeave(room, "bob"));
    else
        QVERIFY(control::memberUnpublish(room, "bob#screen1"));

    QTRY_COMPARE(ids(remote), QStringList{"carol#screen1"});
    QTRY_COMPARE(console->renderedDevice("lst_screen_remoteview"), QString());
    // The subscription ended with the screen: the button says so.
    QTRY_VERIFY(!subscribe->isChecked());
    QCOMPARE(subscribe->text(), u("订阅"));
    QVERIFY(control::roomState(room).subscribedScreens.empty());

    QVERIFY(console->select("lst_screen_lst_remote", "carol#screen1"));
    console->click("btn_screen_subscribe");
    QCOMPARE(subscribe->text(), u("取消订阅"));
    QTRY_COMPARE(console->renderedDevice("lst_screen_remoteview"), QString("carol#screen1"));
    // The screen panel writes nothing to the pane.
    settle();
    // The count dates from before bob's screen went, so this covers its end and the subscription
    // to carol's screen as well.
    QCOMPARE(console->paneLines().mid(seen), QStringList());
}

// The loopback member's copy of our camera goes when we stop publishing
// it: watching it ends as for any member's camera.
void TestE2EMembers::loopbackCopyGoesWithOurCamera()
{
    console->showTab("tab_video");
    const QString cam = console->selfUser() + "#cam1";
    // The copy's id is our whole device id behind a prefix: a user 7 publishes "7#cam1" and the
    // copy is "loopback#7#cam1".
    const QString copy = "loopback#" + cam;
    QVERIFY(console->select("lst_video_localCameras", cam));
    console->click("btn_video_publishLocal_un");
    QListWidget *remote = console->list("lst_video_remotePublishedCameras");
    QTRY_COMPARE(ids(remote), QStringList{copy});
    QVERIFY(console->select("lst_video_remotePublishedCameras", copy));
    console->click("video/btn_video_subscribeRemote_un");
    QVERIFY(console->waitForLine(videoLine(u("\" 远端摄像头订阅：\" \"成功\""))));
    QTRY_COMPARE(console->renderedDevice("lst_video_remoteview"), copy);
    QVERIFY(console->button("btn_video_attachRemote_un")->isChecked());
    settle();
    const int seen = console->paneLines().size();

    // The same button published the camera above, so this second click takes it back. The lines
    // must show our own camera going first, then the copy, then the panel ending its drawing and
    // subscription.
    console->click("btn_video_publishLocal_un");
    const QStringList lines{videoLine(u("\" 取消发布视频 \" \"成功\"")),
                            videoLine(u("\" 本地摄像头关闭：\" \"成功\"")),
                            videoLine(u("\" 摄像头状态：\" 1")),
                            videoLine(u("\" 摄像头取消发布：\" ")) + cam,
                            videoLine(u("\" 摄像头取消发布：\" ")) + copy,
                            videoLine(u("\" 取消渲染视频 \" \"成功\"")),
                            videoLine(u("\" 取消订阅视频 \" \"成功\"")),
                            videoLine(u("\" 远端摄像头取消订阅：\" \"成功\""))};
    console->nextLines(seen, lines.size());
    settle();
    QCOMPARE(console->paneLines().mid(seen), lines);
    QCOMPARE(remote->count(), 0);
    QCOMPARE(console->button("video/btn_video_subscribeRemote_un")->text(), u("订阅"));
    QCOMPARE(console->button("btn_video_attachRemote_un")->text(), u("渲染"));
    QCOMPARE(console->renderedDevice("lst_video_remoteview"), QString());
    QCOMPARE(console->renderedDevice("lst_video_localview"), QString());
    QVERIFY(control::roomState(room).subscribedCameras.empty());
}

void TestE2EMembers::idsDifferingAfterNul_data()
{
    QTest::addColumn<bool>("screen");
    QTest::newRow("cameras") << false;
    QTest::newRow("screens") << true;
}

// Two members whose ids differ only after a NUL: their devices are two list
// entries, each keeping its full id, and each one subscribed is the one the
// engine draws.
void TestE2EMembers::idsDifferingAfterNul()
{
    QFETCH(bool, screen);
    // The length has to be given: built from the literal alone, both strings would stop at the NUL
    // and be the same "eve".
    const std::string first("eve\0one", 7);
    const std::string second("eve\0two", 7);
    std::vector<std::string> devices;
    for (const std::string &member : {first, second}) {
        // Both members get the same name, so only the ids can tell them apart.
        QVERIFY(control::memberJoin(room, member, "Eve"));
        devices.push_back(screen ? control::memberPublishScreen(room, member)
                                 : control::memberPublishCamera(room, member));
        // "#screen1" adds 8 and "#cam1" adds 5, so the full ids are 15 or 12 long; an id cut at
        // the NUL would be shorter.
        QCOMPARE(devices.back().size(), member.size() + (screen ? 8u : 5u));
    }
    const char *listName = screen ? "lst_screen_lst_remote" : "lst_video_remotePublishedCameras";
    const char *buttonName = screen ? "btn_screen_subscribe" : "video/btn_video_subscribeRemote_un";
    const char *view = screen ? "lst_screen_remoteview" : "lst_video_remoteview";
    QListWidget *remote = console->list(listName);
    QTRY_COMPARE(remote->count(), 2);
    for (int row = 0; row < 2; ++row)
        QCOMPARE(QListWidgetItemId(remote->item(row)), devices[size_t(row)]);
    // Asks the engine anew at each call, which lets the retrying check below see the subscription
    // end.
    const auto subscribed = [&] {
        const control::RoomState state = control::roomState(room);
        return screen ? state.subscribedScreens : state.subscribedCameras;
    };

    QAbstractButton *subscribe = console->button(buttonName);
    for (int row = 0; row < 2; ++row) {
        const std::string &device = devices[size_t(row)];
        // Chosen by row, since the two ids look alike up to the NUL.
        QVERIFY(console->chooseRow(listName, row));
        console->click(buttonName);
        QVERIFY(subscribe->isChecked());
        // Compared as std::string, which counts the bytes after the NUL; the failure message is in
        // hex so that those bytes can be read.
        QTRY_VERIFY2(console->renderedDevice(view).toStdString() == device,
                     console->renderedDevice(view).toUtf8().toHex().constData());
        QCOMPARE(subscribed(), std::vector<std::string>{device});
        console->click(buttonName);
        QVERIFY(!subscribe->isChecked());
        // The next row expects its device to be the only subscription, so this one must have ended
        // first.
        QTRY_VERIFY(subscribed().empty());
    }
}

// The application object must exist before init creates a window, and the engine's log is switched
// on before any engine is started. The value returned is the number of failed tests, so zero means
// that all passed.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Use_Engine::enableLog();
    TestE2EMembers test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e_members.moc"
