/*
 * Drives the Com_Room panel through a subclass that records the calls the panel makes towards the
 * engine and answers them from plain fields. Tests click the join button or call the notification
 * methods, some of them from a std::thread, then compare the recorded calls, the widgets' state
 * and the lines caught by PaneCapture. The answer to the user-info dialog has to be registered
 * before the click that opens it. Results raised on another thread reach the widgets only through
 * the GUI thread's event loop, so those tests wait for a call or a line before they compare.
 */
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTextEdit>
#include <QtTest>

#include <functional>
#include <thread>

#include "com_room.h"
#include "log2ui.h"
#include "testsupport.h"

using namespace orvo;
using namespace orvo::lyn;

namespace {

// A room binding that records what the panel asks of it; no engine.
class RecordingRoom : public Com_Room
{
public:
    // Own copies of the four arguments, so a test can look at them after api_joinRoom has returned
    // and the caller's buffers are gone.
    struct JoinCall {
        QString roomId, userId, userName, userData;
    };

    explicit RecordingRoom(QWidget *parent = nullptr) : Com_Room(parent) {}

    // held stands for having a room object and working for being in the room. They are kept apart
    // because an accepted request gives the first without the second: after a successful
    // api_joinRoom held is true and working is still false.
    bool roomIsInit() const override { return held; }
    // Samples the thread and the statistics switch during the call itself. Looked at afterwards, a
    // switch enabled before the attach could not be told from one enabled after it.
    void modulesAttach() override
    {
        calls << "modulesAttach";
        attachOnGuiThread = QThread::currentThread() == qApp->thread();
        statsEnabledAtAttach = ui.ckb_room_stats->isEnabled();
    }
    Result api_joinRoom(const char *roomId, const char *userId, const char *userName,
                        const char *userData) override
    {
        calls << "join";
        joins.append({QString::fromUtf8(roomId), QString::fromUtf8(userId),
                      QString::fromUtf8(userName), QString::fromUtf8(userData)});
        held = joinResult == 0; // as the binding: a refused request holds no room
        return joinResult;
    }
    // Drops the room whatever leaveResult says, so a refused leave also ends with no room held. A
    // test that wants the refusal sets leaveResult before it clicks.
    Result api_leaveRoom() override
    {
        calls << "leave";
        // Read while the leave is in progress: a disabled button here means the audio controls
        // were already released. Once the call has returned, either order would look the same.
        audioDetachedAtLeave =
            !ui.audio->findChild<QPushButton *>("btn_audio_openMicrophone_un")->isEnabled();
        held = false;
        working = false;
        return leaveResult;
    }
    bool api_isWorking() const override { return working; }
    Result api_enableStats(bool enable) override
    {
        // The bool is formatted as a number, so the entries read enableStats:1 and enableStats:0.
        calls << QString("enableStats:%1").arg(enable);
        return 0;
    }
    NetworkStats getRoomNetStats() const override { return stats; }

    // Gives the panel a room name without a join, so notification lines can be checked while no
    // room is held.
    void setRoomId(const char *id) { roomId_ = id; }
    // Hands out the pointer itself, which lets a test tell a reused timer from a new one.
    QTimer *statsTimer() const { return timer_; }

    bool held = false;
    // Nothing in this class turns working on; a test sets it by hand before it reports a
    // successful join, when it needs a room that runs.
    bool working = false;
    Result joinResult = 0;
    Result leaveResult = 0;
    NetworkStats stats;
    QStringList calls;
    QVector<JoinCall> joins;
    bool attachOnGuiThread = false;
    bool statsEnabledAtAttach = false;
    bool audioDetachedAtLeave = false;
};

// The quotes are part of the text in the pane. An expected line is this prefix, the room id and
// the rest, so a leave reads "--- Room " 12345678917 " 离开 " "成功".
const QString kRoom = QStringLiteral("\"--- Room \" ");

// Call this before the click that opens the dialog, since the answer is only registered here. The
// lambda copies its arguments because it runs after this function has returned, when the caller's
// temporaries no longer exist.
void answerUserInfo(const QString &name, const QString &data, bool accept)
{
    onNextModal([=](QWidget *w) {
        auto *dialog = qobject_cast<QDialog *>(w);
        QVERIFY(dialog);
        dialog->findChild<QLineEdit *>("edt_userName")->setText(name);
        dialog->findChild<QTextEdit *>("edt_userData")->setPlainText(data);
        if (accept)
            dialog->accept();
        else
            dialog->reject();
    });
}

QPushButton *joinButton(Com_Room &room)
{
    return room.findChild<QPushButton *>("btn_roomJoin");
}

} // namespace

using Notify = std::function<void(Com_Room *)>;
// Test data columns are stored as QVariant, so the function type has to be known to Qt's meta-type
// system before addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(Notify)

class TestRoomPanel : public QObject
{
    Q_OBJECT
private slots:
    void startState();
    void joinRefusedBeforeEngine_data();
    void joinRefusedBeforeEngine();
    void joinAccepted();
    void joinRequestFailed();
    void joinResultFromEngineThread();
    void failedJoinResultHandsRoomBack();
    void leaveDetachesBeforeLeaving();
    void leaveShowsEngineResult_data();
    void leaveShowsEngineResult();
    void leaveBeforeRelease();
    void statsFigures_data();
    void statsFigures();
    void statsSwitch();
    void notifications_data();
    void notifications();
};

void TestRoomPanel::startState()
{
    RecordingRoom room;
    QCOMPARE(room.findChild<QLineEdit *>("edt_roomId")->text(), QString("12345678917"));
    QCOMPARE(joinButton(room)->text(), QString("加入房间"));
    QVERIFY(!joinButton(room)->isChecked());
    auto *stats = room.findChild<QCheckBox *>("ckb_room_stats");
    QVERIFY(!stats->isChecked());
    QVERIFY(!stats->isEnabled());
    QCOMPARE(room.findChild<QLabel *>("gpb_stats_send")->text(), QString("0"));
    QCOMPARE(room.findChild<QLabel *>("gpb_stats_recv")->text(), QString("0"));
    auto *tabs = room.findChild<QTabWidget *>("tabs_modules");
    QCOMPARE(tabs->currentIndex(), 1);
    QCOMPARE(tabs->count(), 4);
    QVERIFY(room.findChild<QWidget *>("audio"));
    QVERIFY(!room.isWorking());
}

void TestRoomPanel::joinRefusedBeforeEngine_data()
{
    QTest::addColumn<int>("dialog"); // 0 none shown, 1 accepted, 2 cancelled
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("roomId");
    QTest::addColumn<bool>("working");

    // Each row breaks one condition and keeps the others valid, so a refusal can be traced to that
    // condition alone.
    QTest::newRow("dialog cancelled") << 2 << "nick"
                                      << "12345678917" << false;
    QTest::newRow("empty nickname") << 1 << ""
                                    << "12345678917" << false;
    QTest::newRow("empty room id") << 1 << "nick"
                                   << "" << false;
    // Dialog 0 also checks the order: a working room has to be refused before the user is asked
    // for a name.
    QTest::newRow("already working") << 0 << "nick"
                                     << "12345678917" << true;
}

void TestRoomPanel::joinRefusedBeforeEngine()
{
    QFETCH(int, dialog);
    QFETCH(QString, nickname);
    QFETCH(QString, roomId);
    QFETCH(bool, working);

    PaneCapture pane;
    RecordingRoom room;
    // Set directly instead of through a join, so the button is still unchecked and the click
    // counts as a request to join, not to leave.
    room.held = working;
    room.working = working;
    room.findChild<QLineEdit *>("edt_roomId")->setText(roomId);
    bool dialogShown = false;
    if (dialog != 0) {
        onNextModal([&](QWidget *w) {
            dialogShown = true;
            auto *dlg = qobject_cast<QDialog *>(w);
            dlg->findChild<QLineEdit *>("edt_userName")->setText(nickname);
            dialog == 1 ? dlg->accept() : dlg->reject();
        });
    }

    QSignalSpy toggles(joinButton(room), &QAbstractButton::toggled);
    joinButton(room)->click();

    QCOMPARE(dialogShown, dialog != 0);
    // Nothing was joined: the button is back as before the click, and
    // putting it back sent no second request.
    QVERIFY(!joinButton(room)->isChecked());
    QCOMPARE(joinButton(room)->text(), QString("加入房间"));
    // The one signal is the click's own. Had putting the button back emitted toggled as well, the
    // count would be 2.
    QCOMPARE(toggles.count(), 1);
    QVERIFY(room.calls.isEmpty());
    // Lets queued output arrive first; otherwise a line still waiting in the event loop would go
    // unnoticed.
    QCoreApplication::processEvents();
    QVERIFY2(pane.lines().isEmpty(), qPrintable(pane.lines().join('\n')));
}

void TestRoomPanel::joinAccepted()
{
    PaneCapture pane;
    RecordingRoom room;
    // Non-ASCII text, quotes, markup and a line break have to come through the dialog and the
    // UTF-8 conversion unchanged.
    answerUserInfo(QStringLiteral("小明 \"nick\""), QStringLiteral("data <b>1</b>\nline 2"), true);

    joinButton(room)->click();

    QCOMPARE(room.calls, QStringList{"join"});
    const RecordingRoom::JoinCall &call = room.joins.first();
    QCOMPARE(call.roomId, QString("12345678917"));
    QVERIFY2(QRegularExpression("^htd\\d{1,9}$").match(call.userId).hasMatch(),
             qPrintable(call.userId));
    // mid(3) cuts off "htd". The pattern above allows at most nine digits, and 999999999 fits into
    // 32 bits, so the conversion cannot overflow.
    QVERIFY(quint32(call.userId.mid(3).toUInt()) < kRandomNumberRange);
    QCOMPARE(call.userName, QStringLiteral("小明 \"nick\""));
    QCOMPARE(call.userData, QStringLiteral("data <b>1</b>\nline 2"));

    QVERIFY(joinButton(room)->isChecked());
    QCOMPARE(joinButton(room)->text(), QString("离开房间"));
    QCOMPARE(pane.lines(), QStringList{kRoom + "12345678917 \" 开始加入 \" \"成功\""});
    // Accepted is not joined: the statistics switch waits for the join result.
    QVERIFY(!room.findChild<QCheckBox *>("ckb_room_stats")->isEnabled());
}

void TestRoomPanel::joinRequestFailed()
{
    PaneCapture pane;
    RecordingRoom room;
    room.joinResult = 1008;
    acceptNextDialog();

    joinButton(room)->click();

    QCOMPARE(room.calls, QStringList{"join"});
    // The line names the room asked for, though none was ever accepted.
    QCOMPARE(pane.lines(), QStringList{kRoom + "12345678917 \" 开始加入 \" \"failed, ret=1008\""});
    QVERIFY(!joinButton(room)->isChecked());
    QCOMPARE(joinButton(room)->text(), QString("加入房间"));

    // After an accepted request for one room, a refused one for another
    // names the other.
    room.joinResult = 0;
    acceptNextDialog();
    joinButton(room)->click();
    // The failed result gives up the room accepted just before. Without it the panel would still
    // hold that room, and the next click would be a leave instead of a request for r-other.
    room.onJoinResult(2007);
    room.findChild<QLineEdit *>("edt_roomId")->setText("r-other");
    room.joinResult = 2006;
    pane.clear();
    acceptNextDialog();
    joinButton(room)->click();
    QCOMPARE(pane.lines(), QStringList{kRoom + "r-other \" 开始加入 \" \"failed, ret=2006\""});

    // The next click tries to join again: it is not taken for a leave.
    room.calls.clear();
    acceptNextDialog();
    joinButton(room)->click();
    QCOMPARE(room.calls, QStringList{"join"});
}

void TestRoomPanel::joinResultFromEngineThread()
{
    PaneCapture pane;
    RecordingRoom room;
    acceptNextDialog();
    joinButton(room)->click();
    QCOMPARE(room.calls, QStringList{"join"});

    // The thread is joined before the event loop runs again, so onJoinResult must not wait for the
    // GUI thread: the two would block each other. The work is delivered later, while QTRY_VERIFY
    // below processes events.
    std::thread engine([&room] { room.onJoinResult(0); });
    engine.join();

    QTRY_VERIFY(room.calls.contains("modulesAttach"));
    QVERIFY(room.attachOnGuiThread);
    QVERIFY(room.statsEnabledAtAttach); // resetControls(true) came first
    QVERIFY(room.findChild<QCheckBox *>("ckb_room_stats")->isEnabled());
    QCOMPARE(pane.lines(), (QStringList{kRoom + "12345678917 \" 开始加入 \" \"成功\"",
                                        kRoom + "12345678917 \" 加入：\" \"成功\""}));
    QVERIFY(pane.allOnGuiThread());
}

void TestRoomPanel::failedJoinResultHandsRoomBack()
{
    PaneCapture pane;
    RecordingRoom room;
    acceptNextDialog();
    joinButton(room)->click();
    pane.clear();
    // Created after the join click, so it counts only what the failed result does to the button.
    // Zero means the button was put back without a signal.
    QSignalSpy toggles(joinButton(room), &QAbstractButton::toggled);

    std::thread engine([&room] { room.onJoinResult(2007); });
    engine.join();

    QVERIFY(pane.waitFor(kRoom + "12345678917 \" 加入：\" \"failed, ret=2007\""));
    // Not in the room: the room object is handed back without a leave line,
    // and the button is back at joining, with no request of its own.
    QCOMPARE(room.calls, (QStringList{"join", "leave"}));
    QVERIFY(!room.roomIsInit());
    QVERIFY(!joinButton(room)->isChecked());
    QCOMPARE(joinButton(room)->text(), QString("加入房间"));
    QCOMPARE(toggles.count(), 0);
    QVERIFY(!room.findChild<QCheckBox *>("ckb_room_stats")->isEnabled());
    // A leave line written late would show up here and break the comparison below.
    QCoreApplication::processEvents();
    QCOMPARE(pane.lines(), QStringList{kRoom + "12345678917 \" 加入：\" \"failed, ret=2007\""});

    // A success still queued after that attaches nothing.
    room.onJoinResult(0);
    // The list is unchanged because the recorded leave cleared held, and a success without a held
    // room is ignored.
    QCOMPARE(room.calls, (QStringList{"join", "leave"}));
    QVERIFY(!room.findChild<QCheckBox *>("ckb_room_stats")->isEnabled());
}

void TestRoomPanel::leaveShowsEngineResult_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("shown");
    QTest::newRow("left") << 0 << "\"成功\"";
    QTest::newRow("leave refused") << 2005 << "\"failed, ret=2005\"";
}

void TestRoomPanel::leaveShowsEngineResult()
{
    QFETCH(int, result);
    QFETCH(QString, shown);
    PaneCapture pane;
    RecordingRoom room;
    acceptNextDialog();
    joinButton(room)->click();
    room.onJoinResult(0);
    room.leaveResult = result;
    // Removes the lines of the join, so the comparison below sees the leave alone.
    pane.clear();

    joinButton(room)->click();

    QCOMPARE(pane.lines(), QStringList{kRoom + "12345678917 \" 离开 \" " + shown});
    // The room object is handed back either way: the panel is idle.
    QVERIFY(!room.roomIsInit());
    QVERIFY(!joinButton(room)->isChecked());
    QCOMPARE(joinButton(room)->text(), QString("加入房间"));
}

void TestRoomPanel::leaveBeforeRelease()
{
    PaneCapture pane;
    RecordingRoom room;
    // Not in a room: nothing to leave, nothing written.
    room.leaveBeforeRelease();
    QVERIFY(room.calls.isEmpty());

    acceptNextDialog();
    joinButton(room)->click();
    // Has to come before the join result, so that the panel finds a running room when it handles
    // the success.
    room.working = true;
    room.onJoinResult(0);
    pane.clear();
    room.calls.clear();
    QSignalSpy toggles(joinButton(room), &QAbstractButton::toggled);

    room.leaveBeforeRelease();

    // Exactly what the leave button does.
    QCOMPARE(room.calls, QStringList{"leave"});
    QVERIFY(room.audioDetachedAtLeave);
    QCOMPARE(pane.lines(), QStringList{kRoom + "12345678917 \" 离开 \" \"成功\""});
    QVERIFY(!joinButton(room)->isChecked());
    QCOMPARE(joinButton(room)->text(), QString("加入房间"));
    // Unlike a click, this path changes the button without any toggled signal, which would
    // otherwise look like another request from the user.
    QCOMPARE(toggles.count(), 0);
    QVERIFY(!room.findChild<QCheckBox *>("ckb_room_stats")->isEnabled());
}

void TestRoomPanel::leaveDetachesBeforeLeaving()
{
    PaneCapture pane;
    RecordingRoom room;
    acceptNextDialog();
    joinButton(room)->click();
    room.working = true;
    room.onJoinResult(0);
    auto *stats = room.findChild<QCheckBox *>("ckb_room_stats");
    QVERIFY(stats->isEnabled());
    stats->setChecked(true);
    // 4 * 8192 = 32768 bits per second, shown as 4.
    room.stats.bps_sent = 4 * 8192;
    room.on_timerOut();
    QCOMPARE(room.findChild<QLabel *>("gpb_stats_send")->text(), QString("4"));
    pane.clear();

    joinButton(room)->click();

    QCOMPARE(room.calls.last(), QString("leave"));
    QVERIFY(room.audioDetachedAtLeave);
    QVERIFY(!joinButton(room)->isChecked());
    QCOMPARE(joinButton(room)->text(), QString("加入房间"));
    QVERIFY(!stats->isEnabled());
    QVERIFY(stats->isChecked()); // leaving leaves the switch and its timer alone
    QVERIFY(room.statsTimer()->isActive());
    QCOMPARE(room.findChild<QLabel *>("gpb_stats_send")->text(), QString("0"));
    QCOMPARE(pane.lines(), QStringList{kRoom + "12345678917 \" 离开 \" \"成功\""});

    // The timer keeps running but shows nothing for a room that is gone.
    room.stats.bps_sent = 8192;
    room.on_timerOut();
    QCOMPARE(room.findChild<QLabel *>("gpb_stats_send")->text(), QString("0"));

    // The next room gets the switch that is still on, once it is joined.
    acceptNextDialog();
    joinButton(room)->click();
    // Drops the "join" entry, leaving only what the join result itself triggers.
    room.calls.clear();
    room.working = true;
    room.onJoinResult(0);
    // The order matters as well: statistics are switched on for the new room before the modules
    // attach.
    QCOMPARE(room.calls, (QStringList{"enableStats:1", "modulesAttach"}));
    room.on_timerOut();
    QCOMPARE(room.findChild<QLabel *>("gpb_stats_send")->text(), QString("1"));
}

void TestRoomPanel::statsFigures_data()
{
    QTest::addColumn<int>("bps");
    QTest::addColumn<QString>("shown");
    // Kilobytes per second from the engine's bits per second, truncated.
    QTest::newRow("8191") << 8191 << "0";
    QTest::newRow("8192") << 8192 << "1";
    QTest::newRow("16383") << 16383 << "1";
    // Truncation goes towards zero: -12000 / 8192 is about -1.46 and gives -1, where rounding down
    // would give -2.
    QTest::newRow("-12000") << -12000 << "-1";
    QTest::newRow("one Opus stream") << 32000 << "3";
    // 800000 / 8192 is about 97.66, so the fraction is dropped and 97 remains.
    QTest::newRow("a camera at 800 kbit/s") << 800000 << "97";
}

void TestRoomPanel::statsFigures()
{
    QFETCH(int, bps);
    QFETCH(QString, shown);
    RecordingRoom room;
    room.held = room.working = true;
    room.stats.bps_sent = bps;
    // Twice the sent rate, so that swapped labels are noticed: with 8192 the panel has to show 1
    // sent and 2 received.
    room.stats.bps_received = bps * 2;
    room.on_timerOut();
    QCOMPARE(room.findChild<QLabel *>("gpb_stats_send")->text(), shown);
    QCOMPARE(room.findChild<QLabel *>("gpb_stats_recv")->text(), QString::number(bps * 2 / 8192));

    // A room that no longer works has no throughput to show.
    room.working = false;
    // 1048576 / 8192 would show 128 if the panel still read the figures.
    room.stats.bps_sent = 1 << 20;
    room.on_timerOut();
    QCOMPARE(room.findChild<QLabel *>("gpb_stats_send")->text(), QString("0"));
    QCOMPARE(room.findChild<QLabel *>("gpb_stats_recv")->text(), QString("0"));
}

void TestRoomPanel::statsSwitch()
{
    RecordingRoom room;
    // With no room object the engine is not asked.
    QVERIFY(!room.on_enableStats(true));
    QVERIFY(room.calls.isEmpty());
    // The call returned false, yet the timer exists and runs: switching on without a room still
    // starts the refresh.
    QVERIFY(room.statsTimer());
    QCOMPARE(room.statsTimer()->interval(), 3000);
    QVERIFY(room.statsTimer()->isActive());
    QTimer *timer = room.statsTimer();

    room.held = true;
    QVERIFY(room.on_enableStats(false));
    QVERIFY(!timer->isActive());
    QVERIFY(room.on_enableStats(true));
    QCOMPARE(room.statsTimer(), timer); // made once
    QVERIFY(timer->isActive());
    QCOMPARE(room.calls, (QStringList{"enableStats:0", "enableStats:1"}));
}

void TestRoomPanel::notifications_data()
{
    QTest::addColumn<Notify>("notify");
    QTest::addColumn<QString>("expected"); // empty: no message

    const QString r = kRoom + "r1 ";
    // Taking a Notify turns each lambda into the type the column was declared with; a bare lambda
    // has a type of its own that the table does not know.
    auto row = [](const char *name, const Notify &f, const QString &text) {
        QTest::newRow(name) << f << text;
    };
    row(
        "join result ok", [](Com_Room *p) { p->onJoinResult(0); }, r + "\" 加入：\" \"成功\"");
    row(
        "join result failed", [](Com_Room *p) { p->onJoinResult(-3); },
        r + "\" 加入：\" \"failed, ret=-3\"");
    row(
        "leave indication", [](Com_Room *p) { p->onLeaveIndication(2020, "admin"); },
        r + "\" 被踢出：\" \"failed, ret=2020\"");
    row(
        "public data", [](Com_Room *p) { p->onPublicData("hello", 5, "u1"); },
        r + "\" 接收到私人通道数据：\" 5 \" 用户：\" u1");
    row(
        "public data, NUL in user id",
        [](Com_Room *p) { p->onPublicData("x", 1, std::string("u1\0evil", 7)); },
        r + "\" 接收到私人通道数据：\" 1 \" 用户：\" u1\\u0000evil");
    row(
        "private data", [](Com_Room *p) { p->onPrivateData("hi", 2, "u2"); },
        r + "\" 接收到公共通道数据：\" 2 \" 用户：\" u2");
    row(
        "app data", [](Com_Room *p) { p->onAppDataNotify("k\"1", "<i>v</i>"); },
        r + "\" 接收应用数据更新：key=\" k\"1 \"  value=\" <i>v</i>");
    // The empty text means that this notification writes no line at all.
    row(
        "room status", [](Com_Room *p) { p->onRoomStatusNotify(rs_locked); }, QString());
    row(
        "connection status", [](Com_Room *p) { p->onConnectionStatus(cs_connectFailed); },
        r + "\" 网络状态：\" 3");
    row(
        "outgoing invite",
        [](Com_Room *p) {
            p->onOutgoingInviteStatusNotify(OutgoingInviteTypeSIP, "r9", "sip:x",
                                            OutStatus_CallReject, "busy");
        },
        r + "\" onOutgoingInviteStatusNotify\" 916");
    // The markup and quotes of the user id have to appear as plain characters, not be interpreted
    // by the pane.
    row(
        "keep-alive timeout, markup in user id",
        [](Com_Room *p) {
            p->onStreamKeepAliveTimeoutNotify("<b>\"u&1\"</b>", "name", 1, "dev", 42);
        },
        r + "\" onStreamKeepAliveTimeoutNotify\" <b>\"u&1\"</b>");
}

void TestRoomPanel::notifications()
{
    QFETCH(Notify, notify);
    QFETCH(QString, expected);

    PaneCapture pane;
    RecordingRoom room;
    // Only the name is set and held stays false. That is why the join result rows, good or bad,
    // write their line but record neither an attach nor a leave.
    room.setRoomId("r1");
    // As the engine does: from its own thread, the arguments gone once the
    // call returns; a sentinel marks the end of what this row wrote.
    std::thread engine([&] {
        notify(&room);
        // Sent from the same thread after the notification, so it arrives behind it. Once it is in
        // the pane, whatever the row wrote is there too, and a row that expects no message needs
        // no fixed delay.
        room.onConnectionStatus(cs_dataConnected);
    });
    engine.join();
    const QString sentinel = kRoom + "r1 \" 网络状态：\" 5";
    QVERIFY(pane.waitFor(sentinel));

    QStringList lines = pane.lines();
    // The sentinel also has to be the last line; what remains is the output of the row itself.
    QCOMPARE(lines.takeLast(), sentinel);
    QCOMPARE(lines, expected.isEmpty() ? QStringList() : QStringList{expected});
    QVERIFY(pane.allOnGuiThread());
    // Only a successful join result attaches, and only while a room is held.
    QVERIFY(room.calls.isEmpty());
}

QTEST_MAIN(TestRoomPanel)
#include "tst_roompanel.moc"
