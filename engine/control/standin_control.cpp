/*
 * Lets in-process tests drive the engine and look into its state. The member calls go through
 * withRoom, which takes the engine lock, finds an open room and hands it to a method ending in
 * Locked, one that relies on the lock being held already. Option lists and room states are
 * returned as copies, so they stay valid after the lock is released. The dispatcher's counters and
 * drain are reached without taking that lock here.
 */
#include "standin_control.h"

#include <algorithm>

#include "rooms/room.h"

using namespace orvo;
using namespace orvo::lyn;

namespace standin {
namespace control {

namespace {

// Runs f on the room obtained for roomId, under the engine lock.
template <typename T, typename F> T withRoom(const std::string &roomId, T fallback, F f)
{
    // The lock is held until f has returned, so f must keep to the Locked methods: calling a
    // control function that locks again would deadlock, as std::mutex is not recursive. An unknown
    // or closed room gives the fallback, whose type also fixes the return type T.
    std::lock_guard<std::mutex> lock(core().mutex);
    auto room = findRoomLocked(roomId);
    if (!room || room->closed)
        return fallback;
    return f(*room);
}

} // namespace

void reset()
{
    Core &c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.scenario = defaultScenario();
    c.faults.clear();
    clearSwallowsLocked();
    c.options.clear();
    c.defaultCapability = CameraCapability(640, 480, 30);
    c.playoutGain = 1.0f;
    c.lastSite.clear();
    c.keyHash = 0;
    c.haveKeys = false;
    // The qualifier picks the engine's function. Without it the name would resolve to the one in
    // this namespace, which locks the mutex already held here.
    standin::setAudioDelayOffset(0);
}

void setAudioDelayOffset(int milliseconds)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    standin::setAudioDelayOffset(milliseconds);
    logLine("audio processing: delay offset %d ms", std::max(0, milliseconds));
}

bool loadScenario(const std::string &json, std::string *error)
{
    Scenario s;
    // Parsing comes before the lock and goes into a local, so the engine is not held up by it and
    // a text with an error never touches the active scenario.
    if (!parseScenario(json, &s, error))
        return false;
    Core &c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.scenario = s;
    // Replaces the whole live table, including faults set by injectFault. The table is separate
    // from the scenario, so clearFaults can empty it and leave the scenario's own list alone.
    c.faults = s.faults;
    logLine("scenario loaded by a test: %zu member(s), loopback %s", s.members.size(),
            s.loopback ? "on" : "off");
    return true;
}

void injectFault(Op op, int code, bool inResult, int times)
{
    Core &c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    FaultPlan f;
    f.code = code;
    f.inResult = inResult;
    f.times = times;
    // Overwrites an earlier fault for the same operation, together with whatever was left of its
    // count.
    c.faults[op] = f;
}

void clearFaults()
{
    Core &c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.faults.clear();
    clearSwallowsLocked();
}

bool memberJoin(const std::string &roomId, const std::string &userId, const std::string &userName)
{
    return withRoom(roomId, false,
                    [&](RoomImpl &r) { return r.memberJoinLocked(userId, userName); });
}

bool memberLeave(const std::string &roomId, const std::string &userId)
{
    return withRoom(roomId, false, [&](RoomImpl &r) { return r.memberLeaveLocked(userId); });
}

bool memberMicrophone(const std::string &roomId, const std::string &userId, bool open)
{
    return withRoom(roomId, false, [&](RoomImpl &r) { return r.memberMicLocked(userId, open); });
}

bool memberToneAmplitude(const std::string &roomId, const std::string &userId, double amplitude)
{
    return withRoom(roomId, false,
                    [&](RoomImpl &r) { return r.audio.setMemberToneLocked(userId, amplitude); });
}

std::string memberPublishCamera(const std::string &roomId, const std::string &userId, int width,
                                int height, int fps, int bitrate)
{
    return withRoom(roomId, std::string(), [&](RoomImpl &r) {
        // The second argument picks the kind of stream: false for a camera, true in
        // memberPublishScreen.
        return r.memberPublishLocked(userId, false, std::string(), width, height, fps, bitrate);
    });
}

std::string memberPublishScreen(const std::string &roomId, const std::string &userId, int width,
                                int height, int fps, int bitrate)
{
    return withRoom(roomId, std::string(), [&](RoomImpl &r) {
        return r.memberPublishLocked(userId, true, std::string(), width, height, fps, bitrate);
    });
}

bool memberUnpublish(const std::string &roomId, const std::string &deviceId)
{
    return withRoom(roomId, false, [&](RoomImpl &r) { return r.memberUnpublishLocked(deviceId); });
}

std::vector<std::string> members(const std::string &roomId)
{
    return withRoom(roomId, std::vector<std::string>(), [](RoomImpl &r) {
        std::vector<std::string> ids;
        // The loopback member is a flag on the room, not an entry in its member map, so it is
        // added by hand and comes first.
        if (r.loopbackPresent)
            ids.push_back("loopback");
        for (const auto &kv : r.members)
            ids.push_back(kv.first);
        return ids;
    });
}

std::vector<OptionRecord> engineOptions()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    return core().options;
}

std::string engineOption(int option)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    const auto &opts = core().options;
    // Settings are recorded in order, repeats included, so the search runs backwards to meet the
    // latest first: an option set to 1 and then to 2 gives "2".
    for (auto it = opts.rbegin(); it != opts.rend(); ++it) {
        if (it->option == option)
            return it->value;
    }
    return std::string();
}

std::vector<OptionRecord> roomOptions(const std::string &roomId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    auto room = findRoomLocked(roomId);
    // Unlike withRoom this does not test closed, so a closed room that can still be found reports
    // its options.
    return room ? room->roomOptions : std::vector<OptionRecord>();
}

std::string lastInitSite()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    return core().lastSite;
}

bool lastInitHadKeys(const std::string &accessKey, const std::string &secretKey)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    const Core &c = core();
    // The given keys are hashed with the stored salt and the hashes compared. haveKeys is tested
    // first, so after reset() the answer is false whatever keys are asked about.
    return c.haveKeys && hashInitKeys(c.keySalt, accessKey, secretKey) == c.keyHash;
}

int callbacksInFlight()
{
    return Dispatcher::instance().callbacksInFlight.load();
}

unsigned long long callbacksDelivered()
{
    return Dispatcher::instance().callbacksDelivered.load();
}

bool drain(int timeoutMs)
{
    // The engine lock must not be held around this wait: a callback that calls a locking function
    // here would block on it, and the wait could only time out.
    return Dispatcher::instance().drain(timeoutMs);
}

std::string logFilePath()
{
    return logPath();
}

int roomsOpen()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    return int(core().rooms.size() + core().orphans.size());
}

RoomState roomState(const std::string &roomId)
{
    // The whole snapshot is taken under one hold of the lock, so its fields belong to the same
    // moment. An unknown or closed room gives the default RoomState, with exists false.
    return withRoom(roomId, RoomState(), [](RoomImpl &r) {
        RoomState s;
        s.exists = true;
        s.joined = r.joinState == RoomImpl::Joined;
        s.localUserId = r.localUserId;
        s.statsEnabled = r.statsEnabled;
        s.microphoneOpen = r.audio.micOpen;
        s.microphoneMuted = r.audio.micMuted;
        s.speakerMuted = r.audio.speakerMuted;
        s.monitoring = r.audio.monitoring;
        s.recordingMicrophone = r.ownId(r.audio.microphone);
        s.playoutSpeaker = r.ownId(r.audio.speaker);
        s.defaultCamera = r.ownId(r.video.defaultCamera);
        if (!r.video.previewing.empty())
            s.previewCamera = r.ownId(r.video.previewing);
        if (!r.video.published.empty()) {
            s.publishedCamera = r.ownId(r.video.published);
            // Bitrates are kept per device as a pair, minimum first. A published camera without an
            // entry leaves both figures at 0.
            const auto br = r.video.bitrates.find(r.video.published);
            if (br != r.video.bitrates.end()) {
                s.cameraMinBitrate = br->second.first;
                s.cameraMaxBitrate = br->second.second;
            }
        }
        s.cameraMuted = r.video.muted;
        s.publishedScreen = r.screen.published;
        const auto sbr = r.screen.bitrates.find(r.screen.published);
        if (sbr != r.screen.bitrates.end()) {
            s.screenMinBitrate = sbr->second.first;
            s.screenMaxBitrate = sbr->second.second;
        }
        // Subscriptions that ended with their publication are not counted.
        for (const auto &kv : r.video.subscriptions)
            if (!kv.second)
                s.subscribedCameras.push_back(kv.first);
        for (const auto &kv : r.screen.subscriptions)
            if (!kv.second)
                s.subscribedScreens.push_back(kv.first);
        return s;
    });
}

std::string renderedDevice(IVideoRender *render)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    // Asks the rooms in turn and stops at the first that routes a stream into the render. Orphaned
    // rooms, which roomsOpen does count, are not searched.
    for (const auto &kv : core().rooms) {
        std::string d = kv.second->routedDeviceLocked(render);
        if (!d.empty())
            return d;
    }
    return std::string();
}

uint64_t framesDrawn(IVideoRender *render)
{
    // Without the qualifier this would call itself without end.
    return standin::framesDrawn(render);
}

int renderedFps(IVideoRender *render)
{
    const auto source = sourceOf(render);
    return source ? source->fps() : 0;
}

bool rendersCodecCopyOf(IVideoRender *copy, IVideoRender *original)
{
    const auto shown = sourceOf(original);
    // shown is tested first because two nulls would compare equal, and a match would be reported
    // where nothing is shown.
    return shown && codecCopyOf(sourceOf(copy)) == shown;
}

VideoCodec streamCodec(const PublishVideoOptions &options, StreamType type)
{
    return standin::streamCodec(options.optionset, type);
}

} // namespace control
} // namespace standin
