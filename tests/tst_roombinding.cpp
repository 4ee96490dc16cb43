#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QRegularExpression>
#include <QtTest>

#include "listenerregistration.h"
#include "room_session.h"
#include "use_audio.h"

using namespace orvo;
using namespace orvo::lyn;
using namespace roomtest;
namespace control = standin::control;

namespace {

// No remote members unless a test asks for them: the room stays quiet.
const char *kQuietRoom = R"({"members": [], "loopback": false})";

QListWidget *microphones(QWidget &room)
{
    return room.findChild<QListWidget *>("lst_audio_localMicrophones");
}

QString label(QWidget &room, const char *name)
{
    return room.findChild<QLabel *>(name)->text();
}

// An engine object that writes down every listener it is given.
struct Listener {
};
struct Target {
    QString name;
    QStringList *log;
    Result setListener(Listener *listener)
    {
        *log << name + (listener ? "+" : "-");
        return 0;
    }
};
using Registration = ListenerRegistration<Target, Listener>;
using Step = std::function<void(Registration &, Registration &, Target *, Target *, Listener *)>;

} // namespace

Q_DECLARE_METATYPE(Step)

class TestRoomBinding : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void joinAttachLeave();
    void obtainRefused();
    void joinResultRefused();
    void statsFromSecondRoom();
    void destroyedWhileJoined();
    void registrationOwner_data();
    void registrationOwner();
};

void TestRoomBinding::initTestCase()
{
    QVERIFY(initEngine());
}

void TestRoomBinding::init()
{
    control::reset();
    QVERIFY(control::loadScenario(kQuietRoom));
}

void TestRoomBinding::cleanup()
{
    // Every test hands its room back.
    QCOMPARE(control::roomsOpen(), 0);
}

void TestRoomBinding::cleanupTestCase()
{
    QVERIFY(uninitEngine());
}

void TestRoomBinding::joinAttachLeave()
{
    PaneCapture pane;
    Use_Room room(nullptr);
    requestJoin(room, "r-bind-1");
    QCOMPARE(pane.lines().value(0), roomLine("r-bind-1", "\" 开始加入 \" \"成功\""));
    QCOMPARE(joinButton(room)->text(), QString("离开房间"));
    QVERIFY(control::roomState("r-bind-1").exists);

    QVERIFY(pane.waitFor(roomLine("r-bind-1", "\" 加入：\" \"成功\"")));
    const control::RoomState state = control::roomState("r-bind-1");
    QVERIFY(state.joined);
    QVERIFY2(QRegularExpression("^htd\\d{1,9}$")
                 .match(QString::fromStdString(state.localUserId))
                 .hasMatch(),
             state.localUserId.c_str());
    QVERIFY(room.isWorking());
    QVERIFY(room.findChild<QCheckBox *>("ckb_room_stats")->isEnabled());
    // Attached: the audio panel lists the room's devices.
    QVERIFY(microphones(room)->count() > 0);
    QVERIFY(room.findChild<QListWidget *>("lst_audio_localSpeakers")->count() > 0);
    QVERIFY(room.findChild<QPushButton *>("btn_audio_openMicrophone_un")->isEnabled());
    // The binding's own messages do not reach the pane.
    QVERIFY(pane.startingWith("modulesAttach").isEmpty());

    pane.clear();
    joinButton(room)->click();
    QCOMPARE(pane.lines(), QStringList{roomLine("r-bind-1", "\" 离开 \" \"成功\"")});
    QVERIFY(!joinButton(room)->isChecked());
    QVERIFY(!control::roomState("r-bind-1").exists);
    QVERIFY(!room.isWorking());
    QCOMPARE(microphones(room)->count(), 0);
    QVERIFY(!room.findChild<QPushButton *>("btn_audio_openMicrophone_un")->isEnabled());
    QVERIFY(!room.findChild<QCheckBox *>("ckb_room_stats")->isEnabled());
}

void TestRoomBinding::obtainRefused()
{
    QVERIFY(control::loadScenario(R"({"members": [], "refuse_rooms": ["r-refused"]})"));
    PaneCapture pane;
    Use_Room room(nullptr);

    requestJoin(room, "r-refused");
    QCOMPARE(pane.lines(),
             QStringList{roomLine("r-refused", "\" 开始加入 \" \"failed, ret=1008\"")});
    QVERIFY(!joinButton(room)->isChecked());
    QCOMPARE(joinButton(room)->text(), QString("加入房间"));
    QCOMPARE(control::roomsOpen(), 0);

    // The message names the room asked for, not the last accepted one.
    QVERIFY(joinAndWait(room, pane, "r-ok"));
    joinButton(room)->click();
    pane.clear();
    requestJoin(room, "r-refused");
    QCOMPARE(pane.lines().filter("开始加入"),
             QStringList{roomLine("r-refused", "\" 开始加入 \" \"failed, ret=1008\"")});
    QVERIFY(!joinButton(room)->isChecked());
}

void TestRoomBinding::joinResultRefused()
{
    QVERIFY(control::loadScenario(R"({"members": [], "join_result": 2007})"));
    PaneCapture pane;
    Use_Room room(nullptr);

    requestJoin(room, "r-nojoin");
    QVERIFY(pane.waitFor(roomLine("r-nojoin", "\" 加入：\" \"failed, ret=2007\"")));
    QVERIFY(!room.isWorking());
    QVERIFY(!room.findChild<QCheckBox *>("ckb_room_stats")->isEnabled());
    QCOMPARE(microphones(room)->count(), 0);
    // Not in the room: the room object is handed back at once and the
    // button offers to join again.
    QVERIFY(!joinButton(room)->isChecked());
    QCOMPARE(joinButton(room)->text(), QString("加入房间"));
    QCOMPARE(control::roomsOpen(), 0);
    QVERIFY(!room.roomIsInit());
}

void TestRoomBinding::statsFromSecondRoom()
{
    // A member with an open microphone: the room receives audio.
    QVERIFY(control::loadScenario(
        R"({"loopback": false, "members": [{"id": "m1", "join_ms": 0, "mic_ms": 0}]})"));
    PaneCapture pane;
    Use_Room room(nullptr);
    QVERIFY(joinAndWait(room, pane, "r-stats-a"));
    room.findChild<QCheckBox *>("ckb_room_stats")->click();
    QVERIFY(control::roomState("r-stats-a").statsEnabled);
    // Refreshed by the 3000 ms timer.
    QTRY_VERIFY_WITH_TIMEOUT(label(room, "gpb_stats_recv") != "0", 30000);

    joinButton(room)->click();
    QCOMPARE(label(room, "gpb_stats_recv"), QString("0"));
    QVERIFY(room.findChild<QCheckBox *>("ckb_room_stats")->isChecked());

    QVERIFY(joinAndWait(room, pane, "r-stats-b"));
    QVERIFY(control::roomState("r-stats-b").statsEnabled);
    QTRY_VERIFY_WITH_TIMEOUT(label(room, "gpb_stats_recv") != "0", 30000);
    // One member's Opus microphone, about 32 kbit/s as measured: some 4
    // kilobytes per second. A measured rate, so a band, not a figure.
    const int received = label(room, "gpb_stats_recv").toInt();
    QVERIFY2(received >= 1 && received <= 8, qPrintable(label(room, "gpb_stats_recv")));
    joinButton(room)->click();
}

void TestRoomBinding::destroyedWhileJoined()
{
    // Members come and go and speak while the panel goes away.
    QVERIFY(control::loadScenario(R"({"members": [
        {"id": "m1", "join_ms": 0, "mic_ms": 0, "camera": {"at_ms": 0}},
        {"id": "m2", "join_ms": 0, "mic_ms": 0, "leave_ms": 300}]})"));
    PaneCapture pane;
    auto *room = new Use_Room(nullptr);
    QVERIFY(joinAndWait(*room, pane, "r-shutdown"));
    auto *audio = room->findChild<Use_Audio *>("audio");
    auto *codecs = room->findChild<QComboBox *>("cbo_audio_codecs");
    codecs->setCurrentIndex(codecs->findData(QString("opus")));
    room->findChild<QPushButton *>("btn_audio_openMicrophone_un")->click();
    QVERIFY(pane.waitFor(audioLine("\" 本地音频打开：\" \"成功\"")));
    QVERIFY(control::roomState("r-shutdown").microphoneOpen);
    audio->on_monitorAudioLevel(true);
    QVERIFY(pane.waitForPrefix(audioLine("\" 语音能量 in：\"")));
    // Some room notifications still queued for the panel when it goes.
    control::memberMicrophone("r-shutdown", "m1", false);
    control::memberJoin("r-shutdown", "m3", "late");

    const int linesBefore = pane.lines().size();
    delete room;

    QCOMPARE(control::roomsOpen(), 0);
    QCOMPARE(control::callbacksInFlight(), 0);
    // What was queued for the destroyed panel is dropped, and the
    // destructors write nothing; audio lines written on the engine thread
    // before the module let go may still arrive.
    QVERIFY(control::drain());
    QCoreApplication::processEvents();
    for (const QString &line : pane.lines().mid(linesBefore))
        QVERIFY2(line.startsWith(audioLine("")), qPrintable(line));
}

// The one way every binding registers: with any engine object it tracks,
// never two at once, none left behind.
void TestRoomBinding::registrationOwner_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<QStringList>("log"); // what the targets saw, destruction included
    QTest::addColumn<QString>("held");    // the target held after the step

    QTest::newRow("attach, destroyed") << Step([](Registration &r, Registration &, Target *a,
                                                  Target *, Listener *l) { r.attach(a, l); })
                                       << QStringList{"a+", "a-"} << "a";
    QTest::newRow("attach, reset twice")
        << Step([](Registration &r, Registration &, Target *a, Target *, Listener *l) {
               r.attach(a, l);
               r.reset();
               r.reset();
           })
        << QStringList{"a+", "a-"} << "";
    QTest::newRow("attach again: the old one first")
        << Step([](Registration &r, Registration &, Target *a, Target *b, Listener *l) {
               r.attach(a, l);
               r.attach(b, l);
           })
        << QStringList{"a+", "a-", "b+", "b-"} << "b";
    QTest::newRow("attach to nothing unregisters")
        << Step([](Registration &r, Registration &, Target *a, Target *, Listener *l) {
               r.attach(a, l);
               r.attach(nullptr, l);
           })
        << QStringList{"a+", "a-"} << "";
    QTest::newRow("moved around: one unregistration")
        << Step([](Registration &r, Registration &other, Target *a, Target *, Listener *l) {
               other.attach(a, l);
               r = std::move(other);
               Registration moved(std::move(r));
               r = std::move(moved);
           })
        << QStringList{"a+", "a-"} << "a";
    QTest::newRow("moved onto a held one")
        << Step([](Registration &r, Registration &other, Target *a, Target *b, Listener *l) {
               r.attach(a, l);
               other.attach(b, l);
               r = std::move(other);
           })
        << QStringList{"a+", "b+", "a-", "b-"} << "b";
}

void TestRoomBinding::registrationOwner()
{
    QFETCH(Step, step);
    QFETCH(QStringList, log);
    QFETCH(QString, held);

    static_assert(!std::is_copy_constructible<Registration>::value, "not copyable");
    static_assert(!std::is_copy_assignable<Registration>::value, "not copyable");
    static_assert(std::is_nothrow_move_constructible<Registration>::value, "movable");

    QStringList seen;
    Target a{"a", &seen};
    Target b{"b", &seen};
    Listener listener;
    QString heldName;
    {
        Registration r;
        Registration other;
        step(r, other, &a, &b, &listener);
        heldName = r ? r->name : QString();
        QVERIFY(!other);
    }
    QCOMPARE(heldName, held);
    QCOMPARE(seen, log);
}

QTEST_MAIN(TestRoomBinding)
#include "tst_roombinding.moc"
