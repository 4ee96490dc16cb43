#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QListWidget>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <memory>

#include "listener_stubs.h"
#include "room_session.h"
#include "use_audio.h"

using namespace orvo;
using namespace orvo::lyn;
using namespace roomtest;
namespace control = standin::control;

namespace {

// A room joined by the test itself, so that the audio binding is driven
// alone. Declare it before the panel: the panel lets go of the module
// first, then the room is handed back.
class JoinedRoom : public enginetest::RoomRec
{
public:
    explicit JoinedRoom(const std::string &id) : id_(id)
    {
        room_ = IRoom::obtain(id);
        if (!room_)
            return;
        room_->setListener(this);
        User user;
        user.userId = "htd7";
        user.userName = "audio test";
        if (room_->join(user, String(), nullptr) == 0)
            (void)QTest::qWaitFor([this] { return joinResult_ != -1; }, 10000);
    }
    ~JoinedRoom() override
    {
        if (room_) {
            room_->setListener(nullptr);
            room_->leave(0);
            room_->release();
        }
    }
    bool joined() const { return room_ && joinResult_ == 0; }
    IRoom *room() const { return room_; }
    IMAudio *module() const { return IMAudio::getAudio(room_); }
    control::RoomState state() const { return control::roomState(id_); }

    void onJoinResult(Result result) override { joinResult_ = result; }

private:
    std::string id_;
    IRoom *room_ = nullptr;
    std::atomic<int> joinResult_{-1};
};

template <typename T> T *w(QWidget &panel, const char *name)
{
    return panel.findChild<T *>(name);
}

QPushButton *openButton(QWidget &panel)
{
    return w<QPushButton>(panel, "btn_audio_openMicrophone_un");
}

// Clicks the open button with the audio codec `codec` chosen (the panel's
// first, "isac", has no encoder: Opus is sent in its place).
void openWith(QWidget &panel, const char *codec = "opus")
{
    auto *codecs = w<QComboBox>(panel, "cbo_audio_codecs");
    codecs->setCurrentIndex(codecs->findData(QString(codec)));
    QVERIFY(codecs->currentIndex() >= 0);
    openButton(panel)->click();
}

} // namespace

class TestAudioBinding : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void deviceLists();
    void openSetsCodecAndSwitches();
    void failedOpenRestoresButton();
    void defaultCodecSendsOpus();
    void levelReportWithTwoStreams();
    void attachAsksNothing();
    void detachStopsCallbacks();
    void speakerAndGain();
};

void TestAudioBinding::initTestCase()
{
    // The engine's own log tells what it did in the codec's place.
    QCOMPARE(ILYNEngine::setLogParams("", "logs/audiobinding-engine.log"), 0);
    QVERIFY(initEngine());
}

void TestAudioBinding::init()
{
    control::reset();
    QVERIFY(control::loadScenario(R"({"members": [], "loopback": false})"));
}

void TestAudioBinding::cleanup()
{
    QCOMPARE(control::roomsOpen(), 0);
}

void TestAudioBinding::cleanupTestCase()
{
    QVERIFY(uninitEngine());
}

void TestAudioBinding::deviceLists()
{
    JoinedRoom joined("a-devices");
    QVERIFY(joined.joined());
    Use_Audio audio(nullptr);
    QVERIFY(!audio.isAttach());
    audio.onAttach(joined.room());
    QVERIFY(audio.isAttach());

    MicrophonesType mics;
    joined.module()->getAudioDevice()->getMicrophones(mics);
    SpeakersType speakers;
    joined.module()->getAudioDevice()->getSpeakers(speakers);
    QVERIFY(mics.size() >= 2);

    auto *micList = w<QListWidget>(audio, "lst_audio_localMicrophones");
    QCOMPARE(micList->count(), int(mics.size()));
    for (int i = 0; i < micList->count(); ++i) {
        QCOMPARE(micList->item(i)->text(), QString::fromStdString(mics[i].name));
        QCOMPARE(micList->item(i)->data(Qt::UserRole).toString(),
                 QString::fromStdString(mics[i].id));
    }
    auto *speakerList = w<QListWidget>(audio, "lst_audio_localSpeakers");
    QCOMPARE(speakerList->count(), int(speakers.size()));
    for (int i = 0; i < speakerList->count(); ++i)
        QCOMPARE(speakerList->item(i)->data(Qt::UserRole).toString(),
                 QString::fromStdString(speakers[i].id));

    // Filled once per attachment: a second attach does not duplicate.
    audio.onAttach(joined.room());
    QCOMPARE(micList->count(), int(mics.size()));

    audio.onDetach();
    QVERIFY(!audio.isAttach());
    QCOMPARE(micList->count(), 0);
    QCOMPARE(speakerList->count(), 0);
    // Detached, the binding leaves the lists alone.
    audio.updateLocalMicrophones();
    QCOMPARE(micList->count(), 0);
}

void TestAudioBinding::openSetsCodecAndSwitches()
{
    JoinedRoom joined("a-open");
    QVERIFY(joined.joined());
    PaneCapture pane;
    Use_Audio audio(nullptr);
    audio.onAttach(joined.room());
    w<QCheckBox>(audio, "ckb_audio_aec")->setChecked(true);
    w<QCheckBox>(audio, "ckb_audio_dae")->setChecked(true);
    w<QCheckBox>(audio, "ckb_audio_hpf")->setChecked(true);
    w<QComboBox>(audio, "cbo_audio_codecs")->setCurrentIndex(2);
    auto *micList = w<QListWidget>(audio, "lst_audio_localMicrophones");
    micList->setCurrentRow(1);
    const QString micId = micList->item(1)->data(Qt::UserRole).toString();
    const size_t optionsBefore = control::engineOptions().size();

    openButton(audio)->click();

    QCOMPARE(pane.lines(), QStringList{audioLine("\" 发布音频 \" \"成功\"")});
    QVERIFY(openButton(audio)->isChecked());
    QCOMPARE(openButton(audio)->text(), QString("取消发布"));

    const std::vector<control::OptionRecord> rooms = control::roomOptions("a-open");
    QCOMPARE(int(rooms.size()), 1);
    QCOMPARE(rooms[0].option, int(ro_audio_option_codec));
    QCOMPARE(QString::fromStdString(rooms[0].value), QString("aac"));

    // Re-sent in this order on open; the delay-estimate switch is not.
    std::vector<control::OptionRecord> options = control::engineOptions();
    QStringList pushed;
    for (size_t i = optionsBefore; i < options.size(); ++i)
        pushed << QString("%1=%2").arg(options[i].option).arg(options[i].value.c_str());
    QCOMPARE(pushed, (QStringList{"18=true", "20=false", "21=false", "22=true"}));

    QVERIFY(micId.endsWith(QString::fromStdString(joined.state().recordingMicrophone)));
    QVERIFY(pane.waitFor(audioLine("\" 本地音频打开：\" \"成功\"")));
    QVERIFY(joined.state().microphoneOpen);

    openButton(audio)->click();
    QCOMPARE(pane.lines().last(), audioLine("\" 取消发布音频 \" \"成功\""));
    QVERIFY(pane.waitFor(audioLine("\" 本地音频关闭：\" \"成功\"")));
    QVERIFY(!joined.state().microphoneOpen);
}

void TestAudioBinding::failedOpenRestoresButton()
{
    QVERIFY(control::loadScenario(
        R"({"members": [], "faults": {"open_microphone": {"code": 2018, "times": 1}}})"));
    JoinedRoom joined("a-fail");
    QVERIFY(joined.joined());
    PaneCapture pane;
    Use_Audio audio(nullptr);
    audio.onAttach(joined.room());
    pane.clear();

    openWith(audio);
    QCOMPARE(pane.lines(), QStringList{audioLine("\" 发布音频 \" \"failed, ret=2018\"")});
    QVERIFY(!openButton(audio)->isChecked());
    QCOMPARE(openButton(audio)->text(), QString("发布"));
    QVERIFY(!joined.state().microphoneOpen);

    // The next click opens: the fault was for one call only.
    openWith(audio);
    QVERIFY(openButton(audio)->isChecked());
    QCOMPARE(pane.lines().value(1), audioLine("\" 发布音频 \" \"成功\""));
    QVERIFY(pane.waitFor(audioLine("\" 本地音频打开：\" \"成功\"")));
    QVERIFY(joined.state().microphoneOpen);
}

void TestAudioBinding::defaultCodecSendsOpus()
{
    JoinedRoom joined("a-isac");
    QVERIFY(joined.joined());
    PaneCapture pane;
    Use_Audio audio(nullptr);
    audio.onAttach(joined.room());
    pane.clear();
    // The panel's first codec, as it starts, has no GStreamer encoder: the
    // first press opens the microphone all the same, sending Opus, and the
    // engine's log says so.
    QCOMPARE(w<QComboBox>(audio, "cbo_audio_codecs")->currentData().toString(), QString("isac"));
    openButton(audio)->click();
    QCOMPARE(pane.lines().value(0), audioLine("\" 发布音频 \" \"成功\""));
    QVERIFY(openButton(audio)->isChecked());
    QVERIFY(pane.waitFor(audioLine("\" 本地音频打开：\" \"成功\"")));
    QVERIFY(joined.state().microphoneOpen);
    QFile log(QString::fromStdString(control::logFilePath()));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QCOMPARE(text.count("no GStreamer encoder for audio codec \"isac\"; the microphone sends opus "
                        "in its place"),
             1);
    QVERIFY(text.contains("microphone open, opus encoder"));
}

void TestAudioBinding::levelReportWithTwoStreams()
{
    QVERIFY(control::loadScenario(R"({"loopback": false, "members": [
        {"id": "m1", "join_ms": 0, "mic_ms": 0}, {"id": "m2", "join_ms": 0, "mic_ms": 0}]})"));
    JoinedRoom joined("a-levels");
    QVERIFY(joined.joined());
    QTRY_COMPARE(int(control::members("a-levels").size()), 2);
    PaneCapture pane;
    Use_Audio audio(nullptr);
    audio.onAttach(joined.room());
    openWith(audio);

    QVERIFY(audio.on_monitorAudioLevel(true));
    const QRegularExpression report(
        "^\"---- Audio \" \" 语音能量 in：\" \\d+ \" out：\" \\d+ \" acts：\" 2$");
    int at = -1;
    QVERIFY(QTest::qWaitFor(
        [&] {
            at = pane.lines().indexOf(report);
            return at >= 0 && pane.lines().size() >= at + 3;
        },
        10000));
    QVERIFY2(QRegularExpression("^\"---- Audio \" \" user: \" m1 \" - \" \\d+$")
                 .match(pane.lines()[at + 1])
                 .hasMatch(),
             qPrintable(pane.lines()[at + 1]));
    QVERIFY2(QRegularExpression("^\"---- Audio \" \" user: \" m2 \" - \" \\d+$")
                 .match(pane.lines()[at + 2])
                 .hasMatch(),
             qPrintable(pane.lines()[at + 2]));
    QVERIFY(joined.state().monitoring);
    QVERIFY(audio.on_monitorAudioLevel(false));
    QVERIFY(!joined.state().monitoring);
}

void TestAudioBinding::attachAsksNothing()
{
    JoinedRoom joined("a-reset");
    QVERIFY(joined.joined());
    PaneCapture pane;
    Use_Audio audio(nullptr);
    // Clicked before any room: there is nothing to act on.
    openButton(audio)->click();
    w<QPushButton>(audio, "btn_audio_muteLocalMicrophone_un")->click();
    w<QPushButton>(audio, "btn_audio_muteLocalSpeaker_un")->click();
    QVERIFY(pane.lines().isEmpty());

    audio.onAttach(joined.room());

    // The room's microphone is closed and nothing is muted; attaching shows
    // that and asks the engine for nothing.
    QVERIFY(control::drain());
    QCoreApplication::sendPostedEvents();
    QCOMPARE(pane.lines(), QStringList());
    QVERIFY(!joined.state().speakerMuted);
    for (const char *name : {"btn_audio_openMicrophone_un", "btn_audio_muteLocalMicrophone_un",
                             "btn_audio_muteLocalSpeaker_un"}) {
        QVERIFY(!w<QPushButton>(audio, name)->isChecked());
        QVERIFY(w<QPushButton>(audio, name)->isEnabled());
    }

    // Muting now reaches the engine.
    w<QPushButton>(audio, "btn_audio_muteLocalSpeaker_un")->click();
    QVERIFY(joined.state().speakerMuted);
    QCOMPARE(w<QPushButton>(audio, "btn_audio_muteLocalSpeaker_un")->text(), QString("播放"));
}

void TestAudioBinding::detachStopsCallbacks()
{
    QVERIFY(
        control::loadScenario(R"({"loopback": false, "members": [{"id": "m1", "join_ms": 0}]})"));
    JoinedRoom joined("a-detach");
    QVERIFY(joined.joined());
    QTRY_COMPARE(int(control::members("a-detach").size()), 1);
    PaneCapture pane;
    Use_Audio audio(nullptr);
    audio.onAttach(joined.room());
    openWith(audio);
    w<QPushButton>(audio, "btn_audio_muteLocalMicrophone_un")->click();
    QVERIFY(audio.on_monitorAudioLevel(true));
    QVERIFY(pane.waitForPrefix(audioLine("\" 语音能量 in：\"")));

    audio.onDetach();
    QVERIFY(control::drain());
    QCoreApplication::processEvents();
    pane.clear();
    // Would be reported to a registered listener.
    QVERIFY(control::memberMicrophone("a-detach", "m1", true));
    QVERIFY(control::drain());
    QCoreApplication::processEvents();
    QVERIFY2(pane.lines().isEmpty(), qPrintable(pane.lines().join('\n')));

    // Reset and disabled, with no engine call: the microphone stays open.
    QVERIFY(!openButton(audio)->isChecked());
    QVERIFY(!openButton(audio)->isEnabled());
    QVERIFY(!w<QComboBox>(audio, "cbo_audio_codecs")->isEnabled());
    QVERIFY(joined.state().microphoneOpen);
    QVERIFY(joined.state().microphoneMuted);
}

void TestAudioBinding::speakerAndGain()
{
    JoinedRoom joined("a-speaker");
    QVERIFY(joined.joined());
    Use_Audio audio(nullptr);
    audio.onAttach(joined.room());
    auto *speakers = w<QListWidget>(audio, "lst_audio_localSpeakers");
    speakers->setCurrentRow(1);
    QVERIFY(speakers->item(1)
                ->data(Qt::UserRole)
                .toString()
                .endsWith(QString::fromStdString(joined.state().playoutSpeaker)));
    QVERIFY(!joined.state().playoutSpeaker.empty());

    auto *gain = w<QPushButton>(audio, "btn_audio_playoutGain");
    gain->click();
    QCOMPARE(QString::fromStdString(control::engineOption(eo_audio_agc_PlayoutGainMultipleValue)),
             QString("1"));
    w<QDoubleSpinBox>(audio, "dpb_audio_playoutGain")->setValue(2.5);
    gain->click(); // unchecking applies too
    QCOMPARE(QString::fromStdString(control::engineOption(eo_audio_agc_PlayoutGainMultipleValue)),
             QString("2.5"));

    // The switches act with or without a room.
    audio.onDetach();
    w<QCheckBox>(audio, "ckb_audio_ns")->setChecked(true);
    QCOMPARE(QString::fromStdString(control::engineOption(eo_audio_noiseSuppression_Enable)),
             QString("true"));
}

QTEST_MAIN(TestAudioBinding)
#include "tst_audiobinding.moc"
