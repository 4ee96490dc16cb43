/*
 * Runs the audio panel of a room: widget signals become calls to the api_ methods that a subclass
 * implements, and engine callbacks are moved to the GUI thread and logged. Toggle buttons follow
 * the result of a request and not the click, so a refused request puts the button back. onAttach
 * and onDetach bring the controls to their starting state, and requests that need a room are
 * skipped while isAttach() is false. Processing switches and playout gain are sent without that
 * check.
 */
#include "com_audio.h"

#include <QDebug>

#include "deviceid.h"
#include "guithread.h"
#include "log2ui.h"
#include "toggle.h"

using namespace orvo;
using namespace orvo::lyn;

Com_Audio::Com_Audio(QWidget *parent) : QWidget(parent)
{
    // Has to come first, as it creates the widgets used below. Because the signals are connected
    // only afterwards, states set by the form do not reach the slots, which would call pure
    // virtual methods while the subclass is not yet constructed.
    ui.setupUi(this);

    // toggled also fires when code changes the checked state, not just on a click, so the slots
    // below update their buttons through SetToggle instead of calling setChecked.
    connect(ui.btn_audio_openMicrophone_un, &QAbstractButton::toggled, this,
            &Com_Audio::on_opencloseMicrophone);
    connect(ui.btn_audio_muteLocalMicrophone_un, &QAbstractButton::toggled, this,
            &Com_Audio::on_muteMicrophone);
    connect(ui.btn_audio_muteLocalSpeaker_un, &QAbstractButton::toggled, this,
            &Com_Audio::on_muteSpeaker);
    connect(ui.btn_audio_playoutGain, &QAbstractButton::toggled, this,
            &Com_Audio::on_applyPlayoutGain);

    fillCodecs();

    connect(ui.lst_audio_localMicrophones, &QListWidget::itemSelectionChanged, this,
            &Com_Audio::localMicrophones_itemChanged);
    connect(ui.lst_audio_localSpeakers, &QListWidget::itemSelectionChanged, this,
            &Com_Audio::localSpeakers_itemChanged);
    connect(ui.ckb_audio_aec, &QCheckBox::stateChanged, this, &Com_Audio::audio_aec_stateChanged);
    connect(ui.ckb_audio_dae, &QCheckBox::stateChanged, this, &Com_Audio::audio_dae_stateChanged);
    connect(ui.ckb_audio_agc, &QCheckBox::stateChanged, this, &Com_Audio::audio_agc_stateChanged);
    connect(ui.ckb_audio_hpf, &QCheckBox::stateChanged, this, &Com_Audio::audio_hpf_stateChanged);
    connect(ui.ckb_audio_ns, &QCheckBox::stateChanged, this, &Com_Audio::audio_ns_stateChanged);
}

void Com_Audio::onAttach()
{
    // Enables the controls before the lists are refreshed; the list updates are virtual, so a
    // subclass can fill them at this point.
    resetControls(true);
    updateLocalMicrophones();
    updateLocalSpeakers();
    updateRemotePublishedMicrophones();
}

void Com_Audio::onDetach()
{
    resetControls(false);
    updateLocalMicrophones();
    updateLocalSpeakers();
    updateRemotePublishedMicrophones();
}

void Com_Audio::fillCodecs()
{
    // The second argument is the item data that getCurrentCodec reads, so the visible text may
    // differ from the name sent to the room. Items are appended, so a second call would list each
    // codec twice.
    ui.cbo_audio_codecs->addItem(QStringLiteral("isac"), QStringLiteral("isac"));
    ui.cbo_audio_codecs->addItem(QStringLiteral("opus"), QStringLiteral("opus"));
    ui.cbo_audio_codecs->addItem(QStringLiteral("aac "), QStringLiteral("aac"));
    ui.cbo_audio_codecs->setCurrentIndex(0);
}

QString Com_Audio::getCurrentCodec()
{
    return ui.cbo_audio_codecs->currentData().toString();
}

DeviceId Com_Audio::getSelectedDeviceId(QListWidget *listw)
{
    return SelectedDeviceId(listw);
}

void Com_Audio::showMicrophoneOpen(bool open)
{
    // The caption names what the next click does: an open microphone offers to unpublish, a closed
    // one to publish.
    SetToggle(ui.btn_audio_openMicrophone_un, open, QStringLiteral("取消发布"),
              QStringLiteral("发布"));
}

void Com_Audio::resetControls(bool enable)
{
    // A fresh or a left room has the microphone closed and nothing muted:
    // the reset shows that and asks the engine for nothing.
    showMicrophoneOpen(false);
    SetToggle(ui.btn_audio_muteLocalMicrophone_un, false, QStringLiteral("出流"),
              QStringLiteral("暂停"));
    SetToggle(ui.btn_audio_muteLocalSpeaker_un, false, QStringLiteral("播放"),
              QStringLiteral("暂停"));
    // Only these four depend on the room. The processing check boxes and the gain button are left
    // alone, as their slots work without one.
    ui.btn_audio_openMicrophone_un->setEnabled(enable);
    ui.btn_audio_muteLocalMicrophone_un->setEnabled(enable);
    ui.btn_audio_muteLocalSpeaker_un->setEnabled(enable);
    ui.cbo_audio_codecs->setEnabled(enable);
}

void Com_Audio::updateRemotePublishedMicrophones() {}

void Com_Audio::updateLocalMicrophones()
{
    // Only empties the list; a subclass that has devices to show overrides this, and the speaker
    // version below works the same way.
    ui.lst_audio_localMicrophones->clear();
}

void Com_Audio::updateLocalSpeakers()
{
    ui.lst_audio_localSpeakers->clear();
}

bool Com_Audio::on_opencloseMicrophone(bool open)
{
    const bool done = openMicrophone(open);
    // On failure the button goes back to the opposite of what was asked: a refused open (true)
    // shows closed, a refused close (false) shows open. A mute in force is then left as it was.
    showMicrophoneOpen(done ? open : !open);
    // Opening or closing the microphone ends a mute.
    if (done)
        SetToggle(ui.btn_audio_muteLocalMicrophone_un, false, QStringLiteral("出流"),
                  QStringLiteral("暂停"));
    return done;
}

bool Com_Audio::openMicrophone(bool open)
{
    // Reported as a failure, so the caller flips the button back without any request having been
    // made.
    if (!isAttach())
        return false;

    Result ret;
    if (open) {
        // Device, codec and processing switches are all sent before the open request, so that they
        // are set by the time the microphone starts. Their results are not checked; only the open
        // itself decides the outcome.
        const DeviceId selId = getSelectedDeviceId(ui.lst_audio_localMicrophones);
        // With no id selected, no device request is made and the current recording device stays in
        // use.
        if (!selId.empty())
            api_setRecordingMicrophone(selId);

        const QString selcodec = getCurrentCodec();
        if (!selcodec.isEmpty()) {
            // Needs a named variable, because api_roomSetOption takes a non-const reference, which
            // cannot bind to a temporary.
            String codec = selcodec.toUtf8().toStdString();
            api_roomSetOption(ro_audio_option_codec, codec);
        }

        // The delay-estimate echo switch is left as its own handler set it.
        pushSwitch(ui.ckb_audio_aec, eo_audio_aec_Enable);
        // Sent again at each open although the boxes also send on change: a box the user never
        // touched has emitted no signal, so its state would otherwise not be sent.
        pushSwitch(ui.ckb_audio_ns, eo_audio_noiseSuppression_Enable);
        pushSwitch(ui.ckb_audio_agc, eo_audio_autoGainControl_Enable);
        pushSwitch(ui.ckb_audio_hpf, eo_audio_highpassFilter_Enable);

        ret = api_openMicrophone(true);
        qDebug() << QStringLiteral("---- Audio ") << QStringLiteral(" 发布音频 ")
                 << OutputWithRet(ret);
    } else {
        ret = api_openMicrophone(false);
        qDebug() << QStringLiteral("---- Audio ") << QStringLiteral(" 取消发布音频 ")
                 << OutputWithRet(ret);
    }

    // Zero means the request was accepted; onOpenMicrophoneResult or onCloseMicrophoneResult can
    // still report a failure and correct the button.
    return ret == 0;
}

bool Com_Audio::on_muteMicrophone(bool mute)
{
    return muteToggle(ui.btn_audio_muteLocalMicrophone_un, mute, &Com_Audio::api_muteMicrophone,
                      QStringLiteral(" 闭音麦克风 "), QStringLiteral(" 取消闭音麦克风 "),
                      QStringLiteral("出流"));
}

bool Com_Audio::on_muteSpeaker(bool mute)
{
    return muteToggle(ui.btn_audio_muteLocalSpeaker_un, mute, &Com_Audio::api_muteSpeaker,
                      QStringLiteral(" 静音扬声器 "), QStringLiteral(" 取消静音扬声器 "),
                      QStringLiteral("播放"));
}

bool Com_Audio::muteToggle(QAbstractButton *btn, bool mute, Result (Com_Audio::*request)(bool),
                           const QString &muteText, const QString &unmuteText,
                           const QString &mutedCaption)
{
    // Stays false when no room is attached, so that case ends like a refused request.
    bool done = false;
    if (isAttach()) {
        // The pointer names a virtual method, so this call reaches the subclass's implementation.
        const Result ret = (this->*request)(mute);
        qDebug() << QStringLiteral("---- Audio ") << (mute ? muteText : unmuteText)
                 << OutputWithRet(ret);
        done = ret == 0;
    }
    // With mute true and a non-zero result this passes false, so the button returns to unmuted; a
    // refused unmute returns it to muted in the same way.
    SetToggle(btn, done ? mute : !mute, mutedCaption, QStringLiteral("暂停"));
    return done;
}

bool Com_Audio::on_monitorAudioLevel(bool enable)
{
    // Starts or stops the reports that arrive in onAudioLevelMonitorNotify; without a room it
    // returns false and asks for nothing.
    if (!isAttach())
        return false;
    return api_monitorAudioLevel(enable) == 0;
}

// Selecting a microphone sends nothing at once; openMicrophone reads the selection at the next
// open. A speaker selection, below, is applied immediately.
void Com_Audio::localMicrophones_itemChanged() {}

void Com_Audio::localSpeakers_itemChanged()
{
    if (!isAttach())
        return;
    const DeviceId selId = getSelectedDeviceId(ui.lst_audio_localSpeakers);
    // The signal also fires when a selection is removed, and an empty id must not be sent as a
    // device.
    if (!selId.empty())
        api_setPlayoutSpeaker(selId);
}

void Com_Audio::on_applyPlayoutGain(bool)
{
    // The toggle state is ignored, so switching the button either way applies the value now in the
    // box.
    const float playoutGain = static_cast<float>(ui.dpb_audio_playoutGain->value());
    api_applyPlayoutGain(playoutGain);
}

void Com_Audio::pushSwitch(QCheckBox *box, EngineOption option)
{
    // A local is enough, as setOption needs the value only during the call. It has to be a bool:
    // the void pointer hides the type, so the compiler would not catch a mismatch.
    bool value = box->isChecked();
    api_engineSetOption(option, &value);
}

void Com_Audio::audio_aec_stateChanged(int)
{
    pushSwitch(ui.ckb_audio_aec, eo_audio_aec_Enable);
}

void Com_Audio::audio_dae_stateChanged(int)
{
    pushSwitch(ui.ckb_audio_dae, eo_audio_aec_DAEcho_Enable);
}

void Com_Audio::audio_agc_stateChanged(int)
{
    pushSwitch(ui.ckb_audio_agc, eo_audio_autoGainControl_Enable);
}

void Com_Audio::audio_hpf_stateChanged(int)
{
    pushSwitch(ui.ckb_audio_hpf, eo_audio_highpassFilter_Enable);
}

void Com_Audio::audio_ns_stateChanged(int)
{
    pushSwitch(ui.ckb_audio_ns, eo_audio_noiseSuppression_Enable);
}

// Every callback moves whole to the GUI thread, its message included, so
// that it can touch the widgets and its line keeps its place in the pane.

void Com_Audio::onMicrophoneStatusNotify(MicrophoneStatus status, const UserId &)
{
    // Captures only the status, a plain value, so nothing refers back to the engine's arguments
    // when the body runs.
    onGuiThread(this, [status] {
        qDebug() << QStringLiteral("---- Audio ") << QStringLiteral(" 麦克风状态：")
                 << static_cast<int>(status);
    });
}

void Com_Audio::onAudioLevelMonitorNotify(const AudioInfo &info)
{
    // Copies info, stream list included, because the reference belongs to the caller and may be
    // gone when the body runs on the GUI thread.
    onGuiThread(this, [info] {
        qDebug() << QStringLiteral("---- Audio ") << QStringLiteral(" 语音能量 in：")
                 << info.input_level << QStringLiteral(" out：") << info.output_level
                 << QStringLiteral(" acts：") << static_cast<int>(info.active_streams.size());
        for (const auto &stream : info.active_streams)
            qDebug() << QStringLiteral("---- Audio ") << QStringLiteral(" user: ")
                     << bareText(stream.first) << QStringLiteral(" - ") << stream.second;
    });
}

void Com_Audio::onOpenMicrophoneResult(Result result)
{
    // isAttach() is checked inside the body, so it reflects the room at the time the body runs.
    // After a detach, resetControls has already set the button.
    onGuiThread(this, [this, result] {
        qDebug() << QStringLiteral("---- Audio ") << QStringLiteral(" 本地音频打开：")
                 << OutputWithRet(result);
        // The open failed after all: the microphone is closed.
        if (result != 0 && isAttach())
            showMicrophoneOpen(false);
    });
}

void Com_Audio::onCloseMicrophoneResult(Result result)
{
    onGuiThread(this, [this, result] {
        qDebug() << QStringLiteral("---- Audio ") << QStringLiteral(" 本地音频关闭：")
                 << OutputWithRet(result);
        // A failed close means the microphone is still open, so the button goes back to showing
        // that.
        if (result != 0 && isAttach())
            showMicrophoneOpen(true);
    });
}
