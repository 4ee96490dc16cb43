/*
 * Declares the audio side of a room as abstract interfaces: a module obtained from an IRoom, a
 * device selector reached through that module, and a listener. Requests return a Result at once,
 * and opening or closing the microphone also has a listener callback that carries a Result of its
 * own.
 */
#ifndef ORVO_LYN_AUDIO_H
#define ORVO_LYN_AUDIO_H

#include "lyn_room.h"

namespace orvo {
namespace lyn {

class IAudioDevice
{
public:
    virtual Result getMicrophones(MicrophonesType &microphones) = 0;
    virtual Result getSpeakers(SpeakersType &speakers) = 0;
    virtual Result setRecordingMicrophone(const DeviceId &deviceId) = 0;
    virtual Result setPlayoutSpeaker(const DeviceId &deviceId) = 0;

protected:
    // Protected, so code that gets the pointer from IMAudio::getAudioDevice cannot delete it.
    virtual ~IAudioDevice() {}
};

class IMAudio : public IModule
{
public:
    class IListener
    {
    public:
        virtual ~IListener() {}
        virtual void onMicrophoneStatusNotify(MicrophoneStatus status,
                                              const UserId &fromUserId) = 0;
        virtual void onAudioLevelMonitorNotify(const AudioInfo &info) = 0;
        virtual void onOpenMicrophoneResult(Result result) = 0;
        virtual void onCloseMicrophoneResult(Result result) = 0;
        // From here on the callbacks have empty bodies, so a listener such as Com_Audio may leave
        // them out; the four above are pure and must be implemented.
        virtual void onSubscribeResult(Result, const UserId &) {}
        virtual void onUnsubscribeResult(Result, const UserId &) {}
        virtual void onMediaPlayNotify(MediaPlayEvents) {}
        virtual void onMediaPlayProgressNotify(int64 /*position*/, int64 /*duration*/) {}
    };

    static IMAudio *getAudio(IRoom *room);

    virtual Result setListener(IListener *listener) = 0;
    virtual IAudioDevice *getAudioDevice() = 0;
    virtual Result openMicrophone() = 0;
    virtual Result closeMicrophone() = 0;
    virtual Result muteMicrophone() = 0;
    virtual Result unmuteMicrophone() = 0;
    virtual Result muteSpeaker() = 0;
    virtual Result unmuteSpeaker() = 0;
    virtual Result monitorAudioLevel() = 0;
    virtual Result unmonitorAudioLevel() = 0;
};

} // namespace lyn
} // namespace orvo

#endif
