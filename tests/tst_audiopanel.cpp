/*
 * Clicks the widgets of an audio panel and compares what it asks of the engine, what it logs and
 * the state its buttons end in. RecordingAudio stands between the two: it overrides the engine
 * calls to note each one as text, or as a number for gains, and returns a result the test has
 * chosen. A typical test sets attached, calls onAttach() to fill the device lists, clears the
 * recorded calls, clicks, and then compares the whole list, so an extra or misplaced request fails
 * too. The last test starts this program again as a child, which main() recognises by its
 * arguments.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include <cstring>
#include <thread>

#include "com_audio.h"
#include "log2ui.h"
#include "testsupport.h"

using namespace orvo;
using namespace orvo::lyn;

namespace {

// An audio binding that records every engine request; no engine.
class RecordingAudio : public Com_Audio
{
public:
    explicit RecordingAudio(QWidget *parent = nullptr) : Com_Audio(parent) {}

    void updateLocalMicrophones() override
    {
        // A detached panel gets no devices, so attached has to be true before onAttach() is
        // called. The two entries go in after the base call, which makes "me#mic0" row 0 and
        // "me#mic1" row 1 for the tests that pick a row.
        if (!attached)
            return;
        Com_Audio::updateLocalMicrophones();
        QListWidgetAddItem(ui.lst_audio_localMicrophones, "Mic A", "me#mic0");
        QListWidgetAddItem(ui.lst_audio_localMicrophones, "Mic B", "me#mic1");
    }
    void updateLocalSpeakers() override
    {
        if (!attached)
            return;
        Com_Audio::updateLocalSpeakers();
        QListWidgetAddItem(ui.lst_audio_localSpeakers, "Speaker", "me#spk0");
    }
    // Answers from the field alone, so a test plays joining or leaving by setting attached and
    // then calling onAttach() or onDetach() itself.
    bool isAttach() const override { return attached; }
    // The option is written as its number and the value is read through a bool pointer, so a
    // ticked box with option 18 is recorded as "engine:18=1". An option whose value is not a bool
    // would be misread here.
    bool api_engineSetOption(EngineOption option, void *value) override
    {
        calls << QString("engine:%1=%2").arg(option).arg(*static_cast<bool *>(value));
        return true;
    }
    // Room options carry a String instead of a bool, and it is recorded without trimming. A stray
    // space in the value would therefore show up in the comparison.
    bool api_roomSetOption(RoomOption option, String &value) override
    {
        calls << QString("room:%1=%2").arg(option).arg(QString::fromStdString(value));
        return true;
    }
    // The request is noted before the result is returned, so a refused open still appears in
    // calls.
    Result api_openMicrophone(bool open) override
    {
        calls << QString("openMicrophone:%1").arg(open);
        return openResult;
    }
    Result api_muteMicrophone(bool mute) override
    {
        calls << QString("muteMicrophone:%1").arg(mute);
        return muteResult;
    }
    Result api_muteSpeaker(bool mute) override
    {
        calls << QString("muteSpeaker:%1").arg(mute);
        return muteResult;
    }
    Result api_monitorAudioLevel(bool enable) override
    {
        calls << QString("monitor:%1").arg(enable);
        return 0;
    }
    Result api_setRecordingMicrophone(const DeviceId &id) override
    {
        calls << QString("recording:%1").arg(QString::fromStdString(id));
        return 0;
    }
    Result api_setPlayoutSpeaker(const DeviceId &id) override
    {
        calls << QString("playout:%1").arg(QString::fromStdString(id));
        return 0;
    }
    // Gains are kept as floats in a list of their own. A check on calls therefore says nothing
    // about gain requests; those have to be checked through gains.
    Result api_applyPlayoutGain(float gain) override
    {
        gains << gain;
        return 0;
    }

    // Finds a child widget by object name and type. The result is null when either does not match,
    // and the tests use it unchecked, so renaming a widget in the form makes them crash instead of
    // failing with a message.
    template <typename T> T *w(const char *name) { return findChild<T *>(name); }

    // A new panel starts detached with both results at success. Tests that need something else
    // change these fields before the click concerned.
    bool attached = false;
    Result openResult = 0;
    // Shared by the microphone and the speaker mute, so a test cannot refuse one and accept the
    // other at the same time.
    Result muteResult = 0;
    QStringList calls;
    QVector<float> gains;
};

// Start of each line the panel logs. A logged string stands in quotes and is followed by a space,
// while a number stands bare, so the expected lines spell out the quotes: a status of 2 reads "\"
// 麦克风状态：\" 2" after this prefix.
const QString kAudio = QStringLiteral("\"---- Audio \" ");

} // namespace

// Qt Test runs the private slots in order, and a slot ending in _data supplies the rows for the
// slot named before that ending. The tests that need a panel build a new one, so no recorded call
// or button state passes from one to the next.
class TestAudioPanel : public QObject
{
    Q_OBJECT
private slots:
    void startState();
    void openPushesSelectionCodecAndSwitches();
    void openWithoutSelection();
    void failedOpenRestoresButton();
    void muteButtons_data();
    void muteButtons();
    void detachedClicksChangeNothing();
    void switchesApplyAtOnce_data();
    void switchesApplyAtOnce();
    void speakerSelectionApplies();
    void playoutGainEachClick();
    void attachResetAsksNothing();
    void closingEndsTheMute();
    void detachWhileOpenIsSilent();
    void notifications();
    void widgetHelpersStayOnGuiThread_data();
    void widgetHelpersStayOnGuiThread();
};

// The third codec is listed as "aac " with a trailing space, although the value sent to the room
// is "aac". Building the panel must not send anything to the engine, hence the last check.
void TestAudioPanel::startState()
{
    RecordingAudio audio;
    auto *codecs = audio.w<QComboBox>("cbo_audio_codecs");
    QCOMPARE(codecs->count(), 3);
    QCOMPARE(codecs->itemText(2), QString("aac "));
    QCOMPARE(codecs->currentIndex(), 0);
    QCOMPARE(audio.getCurrentCodec(), QString("isac"));
    QCOMPARE(audio.w<QPushButton>("btn_audio_openMicrophone_un")->text(), QString("发布"));
    QVERIFY(audio.w<QPushButton>("btn_audio_openMicrophone_un")->isEnabled());
    QCOMPARE(audio.w<QDoubleSpinBox>("dpb_audio_playoutGain")->value(), 1.0);
    QCOMPARE(audio.w<QDoubleSpinBox>("dpb_audio_playoutGain")->maximum(), 9.99);
    QVERIFY(audio.calls.isEmpty());
}

void TestAudioPanel::openPushesSelectionCodecAndSwitches()
{
    PaneCapture pane;
    RecordingAudio audio;
    // This has to come before onAttach(): the overridden list updates return early while detached,
    // and row 1 could not be selected below.
    audio.attached = true;
    audio.onAttach();
    audio.w<QCheckBox>("ckb_audio_aec")->setChecked(true);
    audio.w<QCheckBox>("ckb_audio_dae")->setChecked(true);
    audio.w<QCheckBox>("ckb_audio_hpf")->setChecked(true);
    audio.w<QListWidget>("lst_audio_localMicrophones")->setCurrentRow(1);
    audio.w<QComboBox>("cbo_audio_codecs")->setCurrentIndex(2);
    // The three ticks above were sent to the engine at once. Dropping them leaves only what the
    // click on the open button sends.
    audio.calls.clear();

    // One click sends the selected microphone, then the codec, then the switches, and opens last,
    // so the settings are in place when the microphone opens. Row 1 gives me#mic1, codec index 2
    // gives aac, the ticked 18 and 22 go out as 1, and the untouched 20 and 21 as 0.
    audio.w<QPushButton>("btn_audio_openMicrophone_un")->click();

    // The delay-estimate switch (19) is not re-sent.
    QCOMPARE(audio.calls,
             (QStringList{"recording:me#mic1", "room:6=aac", "engine:18=1", "engine:20=0",
                          "engine:21=0", "engine:22=1", "openMicrophone:1"}));
    QCOMPARE(pane.lines(), QStringList{kAudio + "\" 发布音频 \" \"成功\""});
    auto *open = audio.w<QPushButton>("btn_audio_openMicrophone_un");
    QVERIFY(open->isChecked());
    QCOMPARE(open->text(), QString("取消发布"));

    // The second click must send the close and nothing else: device, codec and switches are not
    // pushed again.
    audio.calls.clear();
    pane.clear();
    open->click();
    QCOMPARE(audio.calls, QStringList{"openMicrophone:0"});
    QCOMPARE(pane.lines(), QStringList{kAudio + "\" 取消发布音频 \" \"成功\""});
    QCOMPARE(open->text(), QString("发布"));
}

void TestAudioPanel::openWithoutSelection()
{
    RecordingAudio audio;
    audio.attached = true;
    audio.onAttach();
    // Index -1 means no codec is chosen, and no microphone row is selected either. Both requests
    // are then left out instead of being sent with an empty value, while the four switches and the
    // open still go out.
    audio.w<QComboBox>("cbo_audio_codecs")->setCurrentIndex(-1);
    audio.calls.clear();
    audio.w<QPushButton>("btn_audio_openMicrophone_un")->click();
    QCOMPARE(audio.calls, (QStringList{"engine:18=0", "engine:20=0", "engine:21=0", "engine:22=0",
                                       "openMicrophone:1"}));
}

void TestAudioPanel::failedOpenRestoresButton()
{
    PaneCapture pane;
    RecordingAudio audio;
    audio.attached = true;
    audio.onAttach();
    // The click itself checks the button before the engine answers, so after a refusal the panel
    // has to uncheck it again and put the caption back.
    audio.openResult = 2018;
    auto *open = audio.w<QPushButton>("btn_audio_openMicrophone_un");

    open->click();
    QVERIFY(!open->isChecked());
    QCOMPARE(open->text(), QString("发布"));
    QCOMPARE(pane.lines().last(), kAudio + "\" 发布音频 \" \"failed, ret=2018\"");
    // The switches are recorded as well, so the list is filtered down to the open requests.
    // Exactly one entry shows that unchecking the button did not send a close.
    QCOMPARE(audio.calls.filter("openMicrophone"), QStringList{"openMicrophone:1"});

    // The next click opens again; it is not taken for a close.
    audio.openResult = 0;
    audio.calls.clear();
    open->click();
    QVERIFY(open->isChecked());
    QCOMPARE(audio.calls.filter("openMicrophone"), QStringList{"openMicrophone:1"});
    QCOMPARE(pane.lines().last(), kAudio + "\" 发布音频 \" \"成功\"");
}

// Makes four rows: microphone and speaker, each accepted with 0 and refused with 2009. mutedText
// is the caption the button takes once muted; the caption before that is the same for both buttons
// and is written in the test.
void TestAudioPanel::muteButtons_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("muteMessage");
    QTest::addColumn<QString>("mutedText");
    QTest::addColumn<QString>("unmuteMessage");
    QTest::addColumn<int>("result");

    for (const int result : {0, 2009}) {
        const QByteArray tag = result ? " refused" : "";
        QTest::newRow("microphone" + tag) << "btn_audio_muteLocalMicrophone_un"
                                          << "muteMicrophone"
                                          << " 闭音麦克风 "
                                          << "出流"
                                          << " 取消闭音麦克风 " << result;
        QTest::newRow("speaker" + tag) << "btn_audio_muteLocalSpeaker_un"
                                       << "muteSpeaker"
                                       << " 静音扬声器 "
                                       << "播放"
                                       << " 取消静音扬声器 " << result;
    }
}

void TestAudioPanel::muteButtons()
{
    QFETCH(QString, button);
    QFETCH(QString, call);
    QFETCH(QString, muteMessage);
    QFETCH(QString, mutedText);
    QFETCH(QString, unmuteMessage);
    QFETCH(int, result);

    PaneCapture pane;
    RecordingAudio audio;
    audio.attached = true;
    audio.onAttach();
    audio.calls.clear();
    // Set after attaching, so it decides only the answers to the clicks below.
    audio.muteResult = result;
    auto *btn = audio.findChild<QPushButton *>(button);
    // The result text in the quotes a logged string gets. It is built from the row's result, so
    // the same expectation serves the accepted and the refused rows.
    const QString shown = "\"" + OutputWithRet(result) + "\"";

    btn->click();
    if (result != 0) {
        // Refused: the button still offers to mute, and a second click
        // mutes again.
        QVERIFY(!btn->isChecked());
        QCOMPARE(btn->text(), QString("暂停"));
        btn->click();
        QCOMPARE(audio.calls, (QStringList{call + ":1", call + ":1"}));
        QCOMPARE(pane.lines(), (QStringList{kAudio + "\"" + muteMessage + "\" " + shown,
                                            kAudio + "\"" + muteMessage + "\" " + shown}));
        return;
    }
    QVERIFY(btn->isChecked());
    QCOMPARE(btn->text(), mutedText);
    btn->click();
    QVERIFY(!btn->isChecked());
    QCOMPARE(btn->text(), QString("暂停"));

    // Two accepted clicks give mute and then unmute, for example "muteMicrophone:1" and
    // "muteMicrophone:0", with one log line for each. The unmute has its own message, so mixing up
    // the two directions would show.
    QCOMPARE(audio.calls, (QStringList{call + ":1", call + ":0"}));
    QCOMPARE(pane.lines(), (QStringList{kAudio + "\"" + muteMessage + "\" " + shown,
                                        kAudio + "\"" + unmuteMessage + "\" " + shown}));
}

void TestAudioPanel::detachedClicksChangeNothing()
{
    PaneCapture pane;
    RecordingAudio audio;
    // With no module a toggle click has nothing to act on: the button stays
    // as it was.
    for (const char *name : {"btn_audio_openMicrophone_un", "btn_audio_muteLocalMicrophone_un",
                             "btn_audio_muteLocalSpeaker_un"}) {
        auto *btn = audio.w<QPushButton>(name);
        // Read before the click because the captions differ between the buttons, and each must
        // keep its own.
        const QString text = btn->text();
        btn->click();
        QVERIFY(!btn->isChecked());
        QCOMPARE(btn->text(), text);
    }
    // The remote group has no behaviour at all: its button only flips.
    auto *remote = audio.w<QPushButton>("btn_video_subscribeRemote_un");
    remote->click();
    QVERIFY(remote->isChecked());
    // Level monitoring needs a module too.
    QVERIFY(!audio.on_monitorAudioLevel(true));
    // Covers the whole test: neither the four clicks nor the monitoring request may have reached
    // the engine or the log.
    QVERIFY(audio.calls.isEmpty());
    QVERIFY(pane.lines().isEmpty());
}

// The numbers are the option values expected in the recorded calls. Opening the microphone leaves
// out 19, so for that switch the tick itself has to deliver the value.
void TestAudioPanel::switchesApplyAtOnce_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("option");
    QTest::newRow("aec") << "ckb_audio_aec" << 18;
    QTest::newRow("dae") << "ckb_audio_dae" << 19;
    QTest::newRow("ns") << "ckb_audio_ns" << 20;
    QTest::newRow("agc") << "ckb_audio_agc" << 21;
    QTest::newRow("hpf") << "ckb_audio_hpf" << 22;
}

void TestAudioPanel::switchesApplyAtOnce()
{
    QFETCH(QString, box);
    QFETCH(int, option);
    PaneCapture pane;
    RecordingAudio audio; // not attached: the switches act all the same
    auto *ckb = audio.findChild<QCheckBox *>(box);
    // The box starts unticked, so the first click sends 1 and the second 0. The "aec" row, for
    // instance, expects "engine:18=1" and then "engine:18=0".
    ckb->click();
    ckb->click();
    QCOMPARE(audio.calls,
             (QStringList{QString("engine:%1=1").arg(option), QString("engine:%1=0").arg(option)}));
    QVERIFY(pane.lines().isEmpty());
}

void TestAudioPanel::speakerSelectionApplies()
{
    RecordingAudio audio;
    audio.attached = true;
    audio.onAttach();
    audio.calls.clear();
    audio.w<QListWidget>("lst_audio_localMicrophones")->setCurrentRow(0);
    QVERIFY(audio.calls.isEmpty()); // a microphone is applied only when opening
    // Unlike a microphone, a speaker goes to the engine as soon as its row is selected.
    audio.w<QListWidget>("lst_audio_localSpeakers")->setCurrentRow(0);
    QCOMPARE(audio.calls, QStringList{"playout:me#spk0"});
}

void TestAudioPanel::playoutGainEachClick()
{
    RecordingAudio audio;
    auto *gain = audio.w<QPushButton>("btn_audio_playoutGain");
    gain->click();
    // Changing the number alone sends nothing; the gain goes out with the next click. The list
    // therefore holds exactly two entries, the starting 1.0 and then 2.5, and both are exact as
    // floats.
    audio.w<QDoubleSpinBox>("dpb_audio_playoutGain")->setValue(2.5);
    gain->click();
    QCOMPARE(audio.gains, (QVector<float>{1.0f, 2.5f}));
    // The button does not stay pressed, so each click counts as a new request and not as switching
    // something off.
    QVERIFY(!gain->isChecked());
}

void TestAudioPanel::attachResetAsksNothing()
{
    PaneCapture pane;
    RecordingAudio audio;
    // Clicked before any room: nothing to act on, nothing to undo later.
    audio.w<QPushButton>("btn_audio_openMicrophone_un")->click();
    audio.w<QPushButton>("btn_audio_muteLocalMicrophone_un")->click();
    audio.w<QPushButton>("btn_audio_muteLocalSpeaker_un")->click();
    QVERIFY(audio.calls.isEmpty());

    audio.attached = true;
    audio.onAttach();

    // A fresh room has the microphone closed and nothing muted.
    QVERIFY(audio.calls.isEmpty());
    QVERIFY(pane.lines().isEmpty());
    for (const char *name : {"btn_audio_openMicrophone_un", "btn_audio_muteLocalMicrophone_un",
                             "btn_audio_muteLocalSpeaker_un"}) {
        QVERIFY(!audio.w<QPushButton>(name)->isChecked());
        QVERIFY(audio.w<QPushButton>(name)->isEnabled());
    }
    // Exactly the fake devices are listed: two microphones and one speaker, with no entry doubled
    // or left over from before the room.
    QCOMPARE(audio.w<QListWidget>("lst_audio_localMicrophones")->count(), 2);
    QCOMPARE(audio.w<QListWidget>("lst_audio_localSpeakers")->count(), 1);
}

void TestAudioPanel::closingEndsTheMute()
{
    RecordingAudio audio;
    audio.attached = true;
    audio.onAttach();
    auto *open = audio.w<QPushButton>("btn_audio_openMicrophone_un");
    auto *mute = audio.w<QPushButton>("btn_audio_muteLocalMicrophone_un");
    open->click();
    // Muted only after opening, so the close below finds a mute in force.
    mute->click();
    QCOMPARE(mute->text(), QString("出流"));
    // Without this the open and mute requests from the setup would hide whether the close sent an
    // unmute of its own.
    audio.calls.clear();

    open->click();

    // The engine drops the mute with the microphone; no unmute goes out.
    QCOMPARE(audio.calls, QStringList{"openMicrophone:0"});
    QVERIFY(!mute->isChecked());
    QCOMPARE(mute->text(), QString("暂停"));
}

void TestAudioPanel::detachWhileOpenIsSilent()
{
    PaneCapture pane;
    RecordingAudio audio;
    audio.attached = true;
    audio.onAttach();
    audio.w<QPushButton>("btn_audio_openMicrophone_un")->click();
    audio.w<QPushButton>("btn_audio_muteLocalMicrophone_un")->click();
    audio.calls.clear();
    pane.clear();

    // The module is already gone when onDetach() runs, so the panel has to reset its buttons
    // without asking the engine and without logging that it did.
    audio.attached = false;
    audio.onDetach();

    QVERIFY(audio.calls.isEmpty());
    QVERIFY(pane.lines().isEmpty());
    auto *open = audio.w<QPushButton>("btn_audio_openMicrophone_un");
    QVERIFY(!open->isChecked());
    QCOMPARE(open->text(), QString("发布"));
    QVERIFY(!open->isEnabled());
    QVERIFY(!audio.w<QComboBox>("cbo_audio_codecs")->isEnabled());
}

void TestAudioPanel::notifications()
{
    PaneCapture pane;
    RecordingAudio audio;
    // The notifications are called from a thread other than the GUI one, so the panel has to get
    // its lines to the pane across threads.
    std::thread engine([&audio] {
        audio.onMicrophoneStatusNotify(ds_published, "me");
        audio.onOpenMicrophoneResult(0);
        audio.onCloseMicrophoneResult(2009);
        // The explicit length 7 keeps the whole of "u1\0tail": two characters, the NUL and four
        // more. Without it the string would end at the NUL and equal the first user. The expected
        // lines follow the order given here, and acts is the number of users, so 3 here and 0 for
        // the report without any.
        audio.onAudioLevelMonitorNotify(AudioInfo(
            37, 12,
            RemoteUser2LevelType{{"u1", 80}, {"<b>u\"2</b>", 5}, {std::string("u1\0tail", 7), 9}}));
        audio.onAudioLevelMonitorNotify(AudioInfo(0, 0));
    });
    engine.join();

    const QStringList expected{
        kAudio + "\" 麦克风状态：\" 2",
        kAudio + "\" 本地音频打开：\" \"成功\"",
        kAudio + "\" 本地音频关闭：\" \"failed, ret=2009\"",
        kAudio + "\" 语音能量 in：\" 37 \" out：\" 12 \" acts：\" 3",
        kAudio + "\" user: \" u1 \" - \" 80",
        kAudio + "\" user: \" <b>u\"2</b> \" - \" 5",
        // Not cut at its NUL: it is another user than u1.
        kAudio + "\" user: \" u1\\u0000tail \" - \" 9",
        kAudio + "\" 语音能量 in：\" 0 \" out：\" 0 \" acts：\" 0",
    };
    // Joining the thread only shows that the calls have returned. The lines may still be on their
    // way to the pane, so the test waits for all eight before it compares them.
    QVERIFY(pane.waitForCount(expected.size()));
    QCOMPARE(pane.lines(), expected);
}

void TestAudioPanel::widgetHelpersStayOnGuiThread_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<bool>("offGuiThread");
    // Three helper names, each on and off the GUI thread, make six rows. The suffix " bytes"
    // selects the overload that takes String arguments.
    for (const char *helper : {"ButtonChecked", "QListWidgetAddItem", "QListWidgetAddItem bytes"}) {
        QTest::addRow("%s on the GUI thread", helper) << helper << false;
        QTest::addRow("%s on another thread", helper) << helper << true;
    }
}

// A widget helper reached from an engine thread stops the program at once,
// in every build, naming itself; on the GUI thread it just works. Run in a
// child process, since stopping is the point.
void TestAudioPanel::widgetHelpersStayOnGuiThread()
{
    QFETCH(QString, helper);
    QFETCH(bool, offGuiThread);
    QProcess child;
    // These three arguments and the program name make the four that main() looks for.
    child.start(QCoreApplication::applicationFilePath(),
                {"--call-helper", helper, offGuiThread ? "thread" : "gui"});
    QVERIFY(child.waitForFinished(60000));
    const QString err = QString::fromUtf8(child.readAllStandardError());
    // A signal and a non-zero exit code both count as stopped, since how an abort is reported
    // depends on the platform.
    const bool stopped = child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0;
    QVERIFY2(stopped == offGuiThread, qPrintable(err));
    // Cuts the suffix off, so "QListWidgetAddItem bytes" looks for the same function name in the
    // message as the plain row.
    const QString name = helper.section(' ', 0, 0);
    // Checked in both directions: the message must be there off the GUI thread and absent on it. A
    // child that died for another reason fails here even though it stopped.
    QCOMPARE(err.contains(name + " called off the GUI thread"), offGuiThread);
}

namespace {

// The child side of widgetHelpersStayOnGuiThread: calls one helper on the
// GUI thread or on a thread of its own; exits 0 if it returned.
int callHelper(const QString &helper, bool offGuiThread)
{
    // Both widgets are created on the GUI thread in every case, so only the thread of the call
    // itself varies.
    QPushButton button;
    QListWidget list;
    auto call = [&] {
        if (helper == "ButtonChecked")
            ButtonChecked(&button, true, "x");
        else if (helper == "QListWidgetAddItem")
            QListWidgetAddItem(&list, "name", "id");
        else
            QListWidgetAddItem(&list, String("name"), String("id"));
    };
    // The thread is joined before returning, so exit code 0 means that the helper came back and
    // did not stop the program.
    if (offGuiThread)
        std::thread(call).join();
    else
        call();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Needed before the child branch as well, because callHelper() creates widgets.
    QApplication app(argc, argv);
    // Checked before Qt Test sees the arguments, since it would not know "--call-helper". Any
    // other command line runs the test suite.
    if (argc == 4 && std::strcmp(argv[1], "--call-helper") == 0)
        return callHelper(QString::fromUtf8(argv[2]), std::strcmp(argv[3], "thread") == 0);
    TestAudioPanel test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_audiopanel.moc"
