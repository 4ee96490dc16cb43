/*
 * Runs a room's sound: the local microphone, the speaker's playout with the members mixed into it,
 * and the periodic level reports. Public calls take the engine's mutex, check the room, change the
 * state and answer the listener through slot; methods ending in Locked expect that mutex to be
 * held already. The microphone's media is opened against the current playout, so a change of
 * speaker rebuilds both. On a room server the microphone feeds a relay that is published as
 * "mic1"; in the embedded room members are tones. Work that finishes later carries a counter
 * value, so that it can tell whether its opening or monitoring is still the current one.
 */
#include <algorithm>
#include <cmath>

#include "room.h"

using namespace orvo;
using namespace orvo::lyn;

namespace standin {

namespace {

const int kMonitorPeriodMs = 250;
// The playout's key for the echoed microphone. plainUserId refuses this word, so no member's id
// that passed it can take the key.
const char *const kLoopback = "loopback";
// Divisor that turns loudness figures on a 0 to 32767 scale into fractions of full scale.
const int kMaxLevel = 32767;
const int kNetworkAudioBitrate = 32000; // the Opus target of a microphone sent to the room server

// A synthetic device: the suffix is what the room's device ids are built from and what the
// selection stores, the name is what lists show.
struct AudioDeviceInfo {
    const char *suffix;
    const char *name;
};
// The first entry is also the fallback when the selected machine microphone is unplugged, so the
// order matters.
const AudioDeviceInfo kMicrophones[] = {
    {"mic-tone", "Test tone microphone"},
    {"mic-silent", "Silent microphone"},
};
// As with the microphones, the first entry takes over when the selected machine speaker goes away.
const AudioDeviceInfo kSpeakers[] = {
    {"spk-null", "Null speaker"},
    {"spk-null2", "Second null speaker"},
};

template <size_t N> bool knownSuffix(const AudioDeviceInfo (&list)[N], const std::string &suffix)
{
    for (const auto &d : list) {
        if (suffix == d.suffix)
            return true;
    }
    return false;
}

// The machine's microphones and speakers: "dev:" and the device's stable name.
const char kHostPrefix[] = "dev:";

// Looks the device up in the present list each time, so one that was selected and has since gone
// is not found. Pass a null `out` to ask only whether it exists.
bool findHost(HostDevice::Kind kind, const std::string &suffix, HostDevice *out)
{
    // sizeof counts the closing NUL, hence the minus one: four characters are compared.
    if (suffix.compare(0, sizeof kHostPrefix - 1, kHostPrefix) != 0)
        return false;
    for (HostDevice &d : hostDevices(kind)) {
        if (kHostPrefix + d.key == suffix) {
            if (out)
                *out = std::move(d);
            return true;
        }
    }
    return false;
}

} // namespace

AudioImpl::AudioImpl(RoomImpl &room) : ModuleBase(room) {}

IAudioDevice *AudioImpl::getAudioDevice()
{
    return this;
}

// Has a side effect: it numbers a new opening. Call it once for each media opened, since a handler
// acts only while its own number is the latest.
SourceFailure AudioImpl::failureHandlerLocked()
{
    // If the first opening has number 1 and the microphone is closed and opened again as 2, a late
    // failure from 1 no longer matches and leaves the new microphone alone.
    const uint64_t opening = ++micOpenings;
    // A microphone that fails while open (unplugged) is closed on the
    // engine's thread, never on the media thread that noticed.
    return reportToRoom(room_.weak_from_this(), kDeviceFailureGraceMs,
                        [opening](RoomImpl &room, const std::string &why) {
                            AudioImpl &self = room.audio;
                            if (!self.micOpen || self.micOpenings != opening)
                                return;
                            self.closeFailedMicrophoneLocked(ds_ready);
                            logLine("room %s: microphone failed and was closed (%d): %s",
                                    cstr(room.id), int(kErrDeviceUnavailable), why.c_str());
                        });
}

// Failures found at once are the return value. After kOk the outcome arrives through
// onOpenMicrophoneResult, which on a room server waits for the answer to the publish request.
Result AudioImpl::openMicrophone()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, true, __func__))
        return r;
    if (micOpen)
        return kErrAlreadyActive;
    const FaultPlan fault = takeFaultLocked(control::Op::OpenMicrophone);
    // A planned fault is either returned here or, with inResult set, reported to the listener
    // after the call itself has returned kOk. Neither case touches the device.
    if (fault.code && !fault.inResult)
        return fault.code;
    if (fault.code) {
        const Result code = fault.code;
        slot->notify(kDelays.microphoneResultMs,
                     [code](IListener *l) { l->onOpenMicrophoneResult(code); });
        return kOk;
    }
    const std::string codec = roomCodecLocked();
    const SourceFailure onFailure = failureHandlerLocked();
    // The playout comes first because the microphone's media is opened against it. It may be null
    // when the playout could not be opened.
    PlayoutMedia *played = ensurePlayoutLocked();
    HostDevice device;
    if (findHost(HostDevice::Microphone, microphone, &device)) {
        if (const Result r =
                openDeviceMicrophoneMedia(device.element, codec, played, &micMedia, onFailure))
            return r;
    } else if (knownSuffix(kMicrophones, microphone)) {
        if (const Result r =
                openMicrophoneMedia(microphone == "mic-tone", codec, played, &micMedia, onFailure))
            return r;
    } else {
        // The selection was valid when it was made, but a machine device can vanish before it is
        // opened.
        logLine("room %s: microphone %s is no longer there", cstr(room_.id), cstr(microphone));
        return kErrDeviceUnavailable;
    }
    // Set only once the media has opened, so the error returns above leave the microphone closed.
    // copyMicrophoneLocked reads both flags and has to follow them.
    micOpen = true;
    micMuted = false;
    copyMicrophoneLocked();
    const std::string self = room_.localUserId;
    // What an open that holds tells: at once in the embedded room, on a room
    // server once the server has the microphone's stream.
    auto announce = [self](AudioImpl &a, int delayMs) {
        a.slot->notify(delayMs, [](IListener *l) { l->onOpenMicrophoneResult(kOk); });
        a.slot->notify(0,
                       [self](IListener *l) { l->onMicrophoneStatusNotify(ds_published, self); });
    };
    if (core().network) {
        // What the path encodes is what its publisher sends.
        micRelay = makeAudioRelay();
        // The relay is connected before publishing, so the publisher is handed one that already
        // has its source.
        micMedia->sendTo(micRelay);
        // The capture of micOpenings holds the number failureHandlerLocked has just given this
        // opening. The name "mic1" must be the same wherever the stream is unpublished.
        room_.networkPublishLocked(
            "mic1", microphone, 0, 0, 0, kNetworkAudioBitrate, nullptr, codec_vp8, micRelay,
            [announce, opening = micOpenings](RoomImpl &r, Result code) {
                // The answer can come after the microphone was closed or opened again; the opening
                // number keeps a late refusal from closing a newer one. The listener gets the code
                // in either case.
                AudioImpl &a = r.audio;
                if (code == kOk) {
                    announce(a, 0);
                    return;
                }
                // Not sent after all: the microphone is closed again.
                if (code != kErrNotPublished && a.micOpen && a.micOpenings == opening)
                    a.withdrawMicrophoneLocked();
                a.slot->notify(0, [code](IListener *l) { l->onOpenMicrophoneResult(code); });
            });
    } else {
        announce(*this, kDelays.microphoneResultMs);
    }
    logLine("room %s: microphone %s opened", cstr(room_.id), cstr(microphone));
    return kOk;
}

// Ends capture, loopback and the published stream, then reports the result and the ready status.
// Planned faults leave the microphone open.
Result AudioImpl::closeMicrophone()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, true, __func__))
        return r;
    if (!micOpen)
        return kErrNotOpen;
    const FaultPlan fault = takeFaultLocked(control::Op::CloseMicrophone);
    if (fault.code && !fault.inResult)
        return fault.code;
    if (fault.code) {
        const Result code = fault.code;
        slot->notify(kDelays.microphoneResultMs,
                     [code](IListener *l) { l->onCloseMicrophoneResult(code); });
        return kOk;
    }
    // The flags go first: copyMicrophoneLocked sees them cleared and takes the loopback out of the
    // playout before the media behind it is released.
    micOpen = false;
    micMuted = false;
    copyMicrophoneLocked();
    micMedia.reset();
    micRelay.reset();
    room_.networkUnpublishLocked("mic1");
    const std::string self = room_.localUserId;
    slot->notify(kDelays.microphoneResultMs, [](IListener *l) { l->onCloseMicrophoneResult(kOk); });
    slot->notify(0, [self](IListener *l) { l->onMicrophoneStatusNotify(ds_ready, self); });
    logLine("room %s: microphone closed", cstr(room_.id));
    return kOk;
}

// The device stays open and its stream published; only the sound is replaced. Muting twice returns
// kOk but notifies the listener once.
Result AudioImpl::muteMicrophone()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, true, __func__))
        return r;
    if (!micOpen)
        return kErrNotOpen;
    if (!micMuted) {
        micMuted = true;
        copyMicrophoneLocked();
        const std::string self = room_.localUserId;
        slot->notify(kDelays.statusMs,
                     [self](IListener *l) { l->onMicrophoneStatusNotify(ds_muted, self); });
        logLine("room %s: microphone muted", cstr(room_.id));
    }
    return kOk;
}

// Mirrors muteMicrophone: the loopback is added again if that member is present, and the status
// goes back to published.
Result AudioImpl::unmuteMicrophone()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, true, __func__))
        return r;
    if (!micOpen)
        return kErrNotOpen;
    if (micMuted) {
        micMuted = false;
        copyMicrophoneLocked();
        const std::string self = room_.localUserId;
        slot->notify(kDelays.statusMs,
                     [self](IListener *l) { l->onMicrophoneStatusNotify(ds_published, self); });
        logLine("room %s: microphone unmuted", cstr(room_.id));
    }
    return kOk;
}

Result AudioImpl::muteSpeaker()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, false, __func__))
        return r;
    // Remembered even without a playout, because ensurePlayoutLocked applies it to one opened
    // later.
    speakerMuted = true;
    if (playout)
        playout->setMuted(true);
    logLine("room %s: speaker muted", cstr(room_.id));
    return kOk;
}

Result AudioImpl::unmuteSpeaker()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, false, __func__))
        return r;
    speakerMuted = false;
    if (playout)
        playout->setMuted(false);
    logLine("room %s: speaker unmuted", cstr(room_.id));
    return kOk;
}

// Starts a chain of ticks, each posting the next; the first report comes after one period. A
// repeated call keeps the running chain instead of adding a second.
Result AudioImpl::monitorAudioLevel()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, true, __func__))
        return r;
    if (monitoring)
        return kOk;
    monitoring = true;
    // Switching on, off and on again within 250 ms leaves the first tick still queued. It carries
    // generation 1 while the counter is at 3, so it stops instead of doubling the reports.
    const uint64_t generation = ++monitorGeneration;
    // A queued tick holds the room weakly, so monitoring does not keep a released room alive.
    std::weak_ptr<RoomImpl> weak = room_.weak_from_this();
    Dispatcher::instance().post(Clock::now() + std::chrono::milliseconds(kMonitorPeriodMs),
                                [weak, generation] {
                                    if (auto room = weak.lock())
                                        room->audio.tick(generation);
                                });
    logLine("room %s: audio level monitoring on", cstr(room_.id));
    return kOk;
}

Result AudioImpl::unmonitorAudioLevel()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, false, __func__))
        return r;
    if (monitoring) {
        monitoring = false;
        // Makes the tick already queued stale; there is no need to remove it from the dispatcher.
        ++monitorGeneration;
        logLine("room %s: audio level monitoring off", cstr(room_.id));
    }
    return kOk;
}

// Besides reading the level it sets the tone's loudness, so the swell advances only when a tick
// asks. Closed or muted, the level is 0.
int AudioImpl::inputLevelLocked(double t) const
{
    if (!micOpen || micMuted || !micMedia)
        return 0;
    // The test tone swells and fades slowly; what is reported is what the
    // level meter measured after the processing.
    micMedia->setLoudness((1500 + 1500 * (0.5 + 0.5 * std::sin(t * 2 * M_PI * 0.7))) / kMaxLevel);
    return micMedia->level();
}

// Builds one report under the lock and posts the next tick. Returning early posts nothing, which
// is how a chain ends.
void AudioImpl::tick(uint64_t generation)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (!monitoring || generation != monitorGeneration || room_.closed ||
        room_.joinState != RoomImpl::Joined)
        return;
    const double t = room_.secondsSinceStart();
    AudioInfo info;
    info.input_level = inputLevelLocked(t);
    // Measured from the decoded audio (from a room server as it arrived)
    // and from what is played.
    for (const auto &kv : room_.members) {
        // A member with an open microphone is listed even when there is no playout to measure it,
        // with level 0.
        if (kv.second.micOpen)
            info.active_streams.push_back(
                std::make_pair(kv.first, playout ? playout->memberLevel(kv.first) : 0));
    }
    // The loopback is not taken from the member list; it counts while the playout holds the echoed
    // microphone.
    if (playout && playout->has(kLoopback))
        info.active_streams.push_back(std::make_pair(kLoopback, playout->memberLevel(kLoopback)));
    info.output_level = playout ? playout->outputLevel() : 0;
    slot->notify(0, [info](IListener *l) { l->onAudioLevelMonitorNotify(info); });

    std::weak_ptr<RoomImpl> weak = room_.weak_from_this();
    // Timed from now and not from the previous due time, so a late tick delays the following ones
    // instead of bunching them.
    Dispatcher::instance().post(Clock::now() + std::chrono::milliseconds(kMonitorPeriodMs),
                                [weak, generation] {
                                    if (auto room = weak.lock())
                                        room->audio.tick(generation);
                                });
}

// If the option was given more than once, the last record wins; without it the codec is "opus".
std::string AudioImpl::roomCodecLocked() const
{
    std::string codec = "opus";
    for (const control::OptionRecord &o : room_.roomOptions) {
        if (o.option == ro_audio_option_codec)
            codec = o.value;
    }
    return codec;
}

std::string AudioImpl::speakerSinkLocked() const
{
    // The synthetic speakers discard what they are given, in real time.
    const std::string element = playoutElementLocked();
    // The element is also empty when the selected machine speaker is no longer listed, so playout
    // then falls back to the discarding sink too.
    return element.empty() ? "fakesink sync=true" : element;
}

// Opens the playout on first need, and only while the room is joined. Callers must expect null,
// both before the join and when opening fails.
PlayoutMedia *AudioImpl::ensurePlayoutLocked()
{
    if (playout || room_.joinState != RoomImpl::Joined)
        return playout.get();
    if (openPlayoutMedia(speakerSinkLocked(), roomCodecLocked(), &playout) != kOk)
        return nullptr;
    playout->setMuted(speakerMuted);
    return playout.get();
}

// Brings the media's mute and the loopback in line with the current state. It can be repeated
// without harm, and must run after a change to micOpen, micMuted or micMedia.
void AudioImpl::copyMicrophoneLocked()
{
    // Muted, the microphone sends silence (to a room server), and the
    // loopback member has nothing to send back.
    if (micMedia)
        micMedia->setMuted(micMuted);
    const bool sending = micOpen && !micMuted && micMedia && room_.loopbackPresent;
    if (!sending) {
        if (playout)
            playout->remove(kLoopback);
        return;
    }
    // The has() test keeps a second call from adding the loopback twice.
    if (ensurePlayoutLocked() && !playout->has(kLoopback))
        micMedia->copyTo(*playout, kLoopback);
}

namespace {
// Each member's tone has a pitch and loudness of its own.
double toneFrequency(const Member &m)
{
    // Gives one of five pitches from 330 to 770 in steps of 110. A phase of 0.125 becomes 12,
    // leaves 2 after the modulo and yields 550.
    return 330 + 110 * (int(m.phase * 100) % 5);
}
double toneAmplitude(const Member &m)
{
    // Ranges from 800 to 2000 of 32767, about 0.024 to 0.061. A phase of 0 gives 1400, about
    // 0.043.
    return (800 + 1200 * (0.5 + 0.5 * std::sin(m.phase))) / kMaxLevel;
}
} // namespace

// Adds a member to the playout or takes it out. Stopping never opens a playout, while starting may
// open the room's first.
void AudioImpl::memberAudioLocked(const Member &m, bool sending)
{
    if (!sending) {
        if (playout)
            playout->remove(m.id);
        return;
    }
    if (!ensurePlayoutLocked())
        return;
    // A member on a room server is heard as it arrives from there.
    if (core().network) {
        // There may be no relay for this member; nothing is added then.
        if (const AudioRelay relay = room_.networkAudioLocked(m.id))
            playout->addRelayed(m.id, relay);
        return;
    }
    playout->addTone(m.id, toneFrequency(m), toneAmplitude(m));
    room_.embeddedConditionsLocked();
}

// The loopback is refused because its sound is the microphone and not a generated tone. False also
// means the member is not in the playout at present.
bool AudioImpl::setMemberToneLocked(const std::string &memberId, double amplitude)
{
    if (!playout || !playout->has(memberId) || memberId == kLoopback)
        return false;
    playout->setToneAmplitude(memberId, amplitude);
    return true;
}

// Moves all sound to a playout on the speaker now selected, so `speaker` must be set before the
// call. The members are added again from the room's list, as the new playout starts empty.
void AudioImpl::rebuildPlayoutLocked()
{
    // With nothing playing, the selection is enough: the next ensurePlayoutLocked reads it.
    if (!playout)
        return;
    // The microphone's canceller holds the old playout's probe: it is
    // opened again on the new one.
    const bool reopen = micOpen && micMedia;
    // The microphone is released before the playout it was opened against, and both before the new
    // playout opens.
    micMedia.reset();
    playout.reset();
    ensurePlayoutLocked();
    for (const auto &kv : room_.members) {
        if (kv.second.micOpen)
            memberAudioLocked(kv.second, true);
    }
    if (reopen) {
        HostDevice device;
        // Only the chosen branch runs, so failureHandlerLocked numbers this opening once, and
        // failures reported by the old media become stale.
        const Result r =
            findHost(HostDevice::Microphone, microphone, &device)
                ? openDeviceMicrophoneMedia(device.element, roomCodecLocked(), playout.get(),
                                            &micMedia, failureHandlerLocked())
                : openMicrophoneMedia(microphone == "mic-tone", roomCodecLocked(), playout.get(),
                                      &micMedia, failureHandlerLocked());
        if (r != kOk) {
            logLine("room %s: the microphone could not follow the speaker", cstr(room_.id));
            closeFailedMicrophoneLocked(ds_ready);
            return;
        }
        // The relay outlives the old media. Feeding the same one from the new media keeps the
        // published stream going without publishing again.
        if (micRelay)
            micMedia->sendTo(micRelay);
    }
    // The new media knows nothing of the mute state, and the new playout has no loopback; this
    // restores both.
    copyMicrophoneLocked();
}

// Undoes an opening the room server refused. It tells the listener nothing, since the publish
// callback that calls it reports the code as the result of the opening.
void AudioImpl::withdrawMicrophoneLocked()
{
    micOpen = false;
    micMuted = false;
    copyMicrophoneLocked();
    micMedia.reset();
    micRelay.reset();
    room_.networkUnpublishLocked("mic1");
    logLine("room %s: microphone not opened: the room server did not take its stream",
            cstr(room_.id));
}

// Closes a microphone nobody asked to close, so the listener gets a close result with
// kErrDeviceUnavailable. The status tells the cases apart: ds_none when the device was removed,
// ds_ready for other failures.
void AudioImpl::closeFailedMicrophoneLocked(DeviceStatus status)
{
    micOpen = false;
    micMuted = false;
    copyMicrophoneLocked();
    micMedia.reset();
    micRelay.reset();
    room_.networkUnpublishLocked("mic1");
    const std::string self = room_.localUserId;
    slot->notify(0, [](IListener *l) { l->onCloseMicrophoneResult(kErrDeviceUnavailable); });
    slot->notify(0, [self, status](IListener *l) { l->onMicrophoneStatusNotify(status, self); });
}

// Acts only on the removal of a selected device. True means that playout was moved or an open
// microphone closed; a mere change of the stored microphone returns false.
bool AudioImpl::hostDeviceChangedLocked(const HostDevice &device, bool added)
{
    if (added)
        return false;
    const std::string suffix = kHostPrefix + device.key;
    if (device.kind == HostDevice::Speaker) {
        // Playout goes on to the null speaker.
        if (speaker != suffix)
            return false;
        // Must precede the rebuild, which opens whatever `speaker` names.
        speaker = kSpeakers[0].suffix;
        rebuildPlayoutLocked();
        return true;
    }
    if (microphone != suffix)
        return false;
    // Recording goes on from the test tone the next time it is opened.
    microphone = kMicrophones[0].suffix;
    if (!micOpen)
        return false;
    closeFailedMicrophoneLocked(ds_none);
    return true;
}

// Empty for the synthetic speakers and for a machine speaker that has gone; speakerSinkLocked
// supplies the sink then.
std::string AudioImpl::playoutElementLocked() const
{
    HostDevice device;
    return findHost(HostDevice::Speaker, speaker, &device) ? device.element : std::string();
}

// Drops the media without notifying the listener. The microphone goes before the playout it was
// opened against, and the raised generation makes a queued tick stale.
void AudioImpl::stopLocked()
{
    micOpen = false;
    micMuted = false;
    micMedia.reset();
    playout.reset();
    monitoring = false;
    ++monitorGeneration;
}

// Appends to the caller's list without clearing it. Indexes run on from the machine's devices into
// the synthetic ones.
Result AudioImpl::getMicrophones(MicrophonesType &microphones)
{
    // The machine's microphones first; their first listing is waited for
    // (briefly, and not under the engine's lock).
    const std::vector<HostDevice> host = hostDevices(HostDevice::Microphone, kHostListWaitMs);
    std::lock_guard<std::mutex> lock(core().mutex);
    int index = 0;
    for (const HostDevice &d : host) {
        Microphone m;
        const std::string suffix = kHostPrefix + d.key;
        m.id = room_.ownId(suffix);
        // realid is the bare key, while the id and the stored selection carry the "dev:" prefix.
        m.realid = d.key;
        m.name = d.name;
        // Only the selected microphone can show as published or muted, and only while open; the
        // others are ready.
        m.status =
            micOpen && microphone == suffix ? (micMuted ? ds_muted : ds_published) : ds_ready;
        m.index = index++;
        microphones.push_back(m);
    }
    for (const auto &d : kMicrophones) {
        Microphone m;
        m.id = room_.ownId(d.suffix);
        m.realid = d.suffix;
        m.name = d.name;
        m.status =
            micOpen && microphone == d.suffix ? (micMuted ? ds_muted : ds_published) : ds_ready;
        m.index = index++;
        microphones.push_back(m);
    }
    return kOk;
}

Result AudioImpl::getSpeakers(SpeakersType &speakers)
{
    // Listed before the lock is taken, because the listing may wait.
    const std::vector<HostDevice> host = hostDevices(HostDevice::Speaker, kHostListWaitMs);
    std::lock_guard<std::mutex> lock(core().mutex);
    int index = 0;
    for (const HostDevice &d : host) {
        Speaker s;
        s.id = room_.ownId(kHostPrefix + d.key);
        s.realid = d.key;
        s.name = d.name;
        // Speakers are reported as ready whether selected or not.
        s.status = ds_ready;
        s.index = index++;
        speakers.push_back(s);
    }
    for (const auto &d : kSpeakers) {
        Speaker s;
        s.id = room_.ownId(d.suffix);
        s.realid = d.suffix;
        s.name = d.name;
        s.status = ds_ready;
        s.index = index++;
        speakers.push_back(s);
    }
    return kOk;
}

// Stores the choice without touching a microphone that is open. It is used at the next opening,
// including the one rebuildPlayoutLocked makes when the speaker changes.
Result AudioImpl::setRecordingMicrophone(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, false, __func__))
        return r;
    const std::string suffix = ownSuffixLocked(room_, deviceId);
    if (!knownSuffix(kMicrophones, suffix) && !findHost(HostDevice::Microphone, suffix, nullptr))
        return kErrUnknownDevice;
    microphone = suffix;
    logLine("room %s: recording microphone %s", cstr(room_.id), cstr(suffix));
    return kOk;
}

// Unlike the microphone's, this choice applies at once, by rebuilding a running playout. Choosing
// the same speaker again skips the rebuild and so causes no break in the sound.
Result AudioImpl::setPlayoutSpeaker(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, false, __func__))
        return r;
    const std::string suffix = ownSuffixLocked(room_, deviceId);
    if (!knownSuffix(kSpeakers, suffix) && !findHost(HostDevice::Speaker, suffix, nullptr))
        return kErrUnknownDevice;
    const bool changed = speaker != suffix;
    speaker = suffix;
    if (changed)
        rebuildPlayoutLocked();
    logLine("room %s: playout speaker %s", cstr(room_.id), cstr(suffix));
    return kOk;
}

} // namespace standin

namespace orvo {
namespace lyn {
// Null when the room is not found. The result is a part of the room object, so it must not be used
// after the room is gone.
IMAudio *IMAudio::getAudio(IRoom *room)
{
    std::lock_guard<std::mutex> lock(standin::core().mutex);
    standin::RoomImpl *r = standin::findRoomLocked(room);
    return r ? &r->audio : nullptr;
}
} // namespace lyn
} // namespace orvo
