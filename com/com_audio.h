/*
 * Declares the audio panel as an abstract widget that is also the listener for a room's audio
 * module. The class handles buttons, lists, captions and logging, while a subclass supplies
 * isAttach() and the api_ methods that reach the engine. The subclass calls onAttach and onDetach
 * as a room comes and goes.
 */
#ifndef COM_AUDIO_H
#define COM_AUDIO_H

#include <QWidget>

#include "lyn_audio.h"
#include "lyn_engine.h"
#include "ui_use_audio.h"

class QAbstractButton;
class QListWidget;

class Com_Audio : public QWidget, public orvo::lyn::IMAudio::IListener
{
    Q_OBJECT
public:
    // The api_ methods are still pure while this runs, so nothing in it may call them.
    explicit Com_Audio(QWidget *parent);

    void onAttach();
    void onDetach();

    void fillCodecs();
    QString getCurrentCodec();
    orvo::DeviceId getSelectedDeviceId(QListWidget *listw);
    void resetControls(bool enable);
    void updateRemotePublishedMicrophones();

    virtual void updateLocalMicrophones();
    virtual void updateLocalSpeakers();
    // Guards the requests that need a room and is asked again inside the callbacks, so it should
    // be cheap and current.
    virtual bool isAttach() const = 0;
    // This and the room option return bool where the others return Result, so here true, not 0,
    // would be success. Com_Audio ignores both.
    virtual bool api_engineSetOption(orvo::lyn::EngineOption option, void *value) = 0;
    virtual bool api_roomSetOption(orvo::lyn::RoomOption option, orvo::String &value) = 0;
    virtual Result api_openMicrophone(bool open) = 0;
    virtual Result api_muteMicrophone(bool mute) = 0;
    virtual Result api_muteSpeaker(bool mute) = 0;
    virtual Result api_monitorAudioLevel(bool enable) = 0;
    virtual Result api_setRecordingMicrophone(const orvo::DeviceId &curId) = 0;
    virtual Result api_setPlayoutSpeaker(const orvo::DeviceId &curId) = 0;
    virtual Result api_applyPlayoutGain(float gain) = 0;

    // Engine callbacks. They arrive on an engine thread; each body runs on
    // the GUI thread.
    void onMicrophoneStatusNotify(orvo::lyn::MicrophoneStatus status,
                                  const orvo::UserId &fromUserId) override;
    void onAudioLevelMonitorNotify(const orvo::lyn::AudioInfo &info) override;
    void onOpenMicrophoneResult(Result result) override;
    void onCloseMicrophoneResult(Result result) override;

public slots:
    // The bool is true when the engine accepted the request. Signal connections drop it, so it
    // matters only to code calling the slot directly.
    bool on_opencloseMicrophone(bool open);
    bool on_muteMicrophone(bool mute);
    bool on_muteSpeaker(bool mute);
    bool on_monitorAudioLevel(bool enable);
    void localMicrophones_itemChanged();
    void localSpeakers_itemChanged();
    void on_applyPlayoutGain(bool);
    void audio_aec_stateChanged(int checked);
    void audio_dae_stateChanged(int checked);
    void audio_agc_stateChanged(int checked);
    void audio_hpf_stateChanged(int checked);
    void audio_ns_stateChanged(int checked);

protected:
    // Protected so that a subclass can fill the device lists itself.
    Ui::Use_Audio ui;

private:
    // Sends the settings and the request but leaves the buttons alone; on_opencloseMicrophone
    // updates those from the result.
    bool openMicrophone(bool open);
    // A mute toggle: the request, its line with the engine's result, and the
    // button showing what the engine then has.
    bool muteToggle(QAbstractButton *btn, bool mute, Result (Com_Audio::*request)(bool),
                    const QString &muteText, const QString &unmuteText,
                    const QString &mutedCaption);
    void showMicrophoneOpen(bool open);
    void pushSwitch(QCheckBox *box, orvo::lyn::EngineOption option);
};

#endif
