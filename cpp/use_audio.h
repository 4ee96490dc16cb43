/*
 * Declares the audio panel that implements the Com_Audio hooks on an engine audio module. onAttach
 * has to supply a room before the room-bound hooks can do anything, and onDetach returns them to
 * refusing. The engine-wide option and the playout gain do not depend on that.
 */
#ifndef USE_AUDIO_H
#define USE_AUDIO_H

#include "com_audio.h"
#include "listenerregistration.h"

class Use_Audio : public Com_Audio
{
    Q_OBJECT
public:
    explicit Use_Audio(QWidget *parent);
    ~Use_Audio() override;

    void onAttach(orvo::lyn::IRoom *room);
    void onDetach();

    void updateLocalMicrophones() override;
    void updateLocalSpeakers() override;
    // True exactly while module_ holds a module; the device list updates test it before touching
    // the engine.
    bool isAttach() const override;
    bool api_engineSetOption(orvo::lyn::EngineOption option, void *value) override;
    bool api_roomSetOption(orvo::lyn::RoomOption option, orvo::String &value) override;
    Result api_openMicrophone(bool open) override;
    Result api_muteMicrophone(bool mute) override;
    Result api_muteSpeaker(bool mute) override;
    Result api_monitorAudioLevel(bool enable) override;
    Result api_setRecordingMicrophone(const orvo::DeviceId &curId) override;
    Result api_setPlayoutSpeaker(const orvo::DeviceId &curId) override;
    Result api_applyPlayoutGain(float gain) override;

private:
    // The audio module of the attached room, with this panel registered.
    ListenerRegistration<orvo::lyn::IMAudio, orvo::lyn::IMAudio::IListener> module_;
};

#endif
