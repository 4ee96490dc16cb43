/*
 * Connects the audio panel to the engine. While a room is attached, module_ holds its audio
 * module, and the room-bound hooks forward to that module or to its device object. With no module
 * they make no engine call: they answer kNoRoomObject or false, or leave the lists alone.
 * Engine-wide options bypass the module and go to the engine singleton.
 */
#include "use_audio.h"

#include "log2ui.h"

using namespace orvo;
using namespace orvo::lyn;

Use_Audio::Use_Audio(QWidget *parent) : Com_Audio(parent) {}

// The registration unregisters the panel: no callback reaches it once gone.
Use_Audio::~Use_Audio() = default;

void Use_Audio::onAttach(IRoom *room)
{
    // A null room yields a null module, which leaves the panel unregistered. Attaching precedes
    // the base step so that a hook reached from there already finds the module.
    module_.attach(room ? IMAudio::getAudio(room) : nullptr, this);
    Com_Audio::onAttach();
}

void Use_Audio::onDetach()
{
    // Reset before the base step, so a hook reached from there is refused instead of acting on the
    // room being left.
    module_.reset();
    Com_Audio::onDetach();
    ui.lst_audio_localMicrophones->clear();
    ui.lst_audio_localSpeakers->clear();
}

void Use_Audio::updateLocalMicrophones()
{
    if (!isAttach())
        return;
    Com_Audio::updateLocalMicrophones();
    MicrophonesType microphones;
    module_->getAudioDevice()->getMicrophones(microphones);
    // The id is stored with the row, so a selection is later resolved by id and two devices
    // sharing a name stay distinct.
    for (const Microphone &mic : microphones)
        QListWidgetAddItem(ui.lst_audio_localMicrophones, mic.name, mic.id);
}

void Use_Audio::updateLocalSpeakers()
{
    if (!isAttach())
        return;
    Com_Audio::updateLocalSpeakers();
    SpeakersType speakers;
    module_->getAudioDevice()->getSpeakers(speakers);
    for (const Speaker &speaker : speakers)
        QListWidgetAddItem(ui.lst_audio_localSpeakers, speaker.name, speaker.id);
}

bool Use_Audio::isAttach() const
{
    return bool(module_);
}

bool Use_Audio::api_engineSetOption(EngineOption option, void *value)
{
    ILYNEngine::Instance()->setOption(option, value);
    return true;
}

// The answer tells only whether there was a module to pass the option to.
bool Use_Audio::api_roomSetOption(RoomOption option, String &value)
{
    if (!module_)
        return false;
    module_->getRoom()->setOption(option, &value);
    return true;
}

Result Use_Audio::api_openMicrophone(bool open)
{
    if (!module_)
        return kNoRoomObject;
    return open ? module_->openMicrophone() : module_->closeMicrophone();
}

Result Use_Audio::api_muteMicrophone(bool mute)
{
    if (!module_)
        return kNoRoomObject;
    return mute ? module_->muteMicrophone() : module_->unmuteMicrophone();
}

Result Use_Audio::api_muteSpeaker(bool mute)
{
    if (!module_)
        return kNoRoomObject;
    return mute ? module_->muteSpeaker() : module_->unmuteSpeaker();
}

Result Use_Audio::api_monitorAudioLevel(bool enable)
{
    if (!module_)
        return kNoRoomObject;
    return enable ? module_->monitorAudioLevel() : module_->unmonitorAudioLevel();
}

Result Use_Audio::api_setRecordingMicrophone(const DeviceId &curId)
{
    if (!module_)
        return kNoRoomObject;
    return module_->getAudioDevice()->setRecordingMicrophone(curId);
}

Result Use_Audio::api_setPlayoutSpeaker(const DeviceId &curId)
{
    if (!module_)
        return kNoRoomObject;
    return module_->getAudioDevice()->setPlayoutSpeaker(curId);
}

// Needs no module, so a gain can be applied with no room attached.
Result Use_Audio::api_applyPlayoutGain(float gain)
{
    return ILYNEngine::Instance()->setOption(eo_audio_agc_PlayoutGainMultipleValue, &gain);
}
