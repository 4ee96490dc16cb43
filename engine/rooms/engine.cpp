/*
 * Keeps the engine's process-wide state and the entry points that drive it from starting up to
 * shutting down. Starting checks the site, loads an optional scenario and posts its outcome to the
 * listener; once that outcome is a success, rooms can be obtained, and shutting down closes them
 * and detaches the listener. The state, the rooms, the injected faults and the random source live
 * in one shared core behind one mutex, and functions with Locked in their names expect the caller
 * to hold it. A generation number, raised by each accepted start and stop, lets a late task see
 * that it has been overtaken. Smaller helpers clamp video formats, pack codecs into option bits
 * and find rooms by pointer or id.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "core/one_shot.h"
#include "engine_state.h"
#include "media/runtime.h"
#include "media/webrtc_peer.h"
#include "net/net.h"
#include "room.h"

using namespace orvo;
using namespace orvo::lyn;

namespace standin {

Core &core()
{
    // Never destroyed: engine tasks may still run while the process exits.
    static Core *c = new Core;
    return *c;
}

namespace {
// Guarded by the engine's lock.
std::map<control::Op, int> &swallows()
{
    // Counts stay above zero: an entry is erased when its count runs out, and setting zero or less
    // erases it too.
    static std::map<control::Op, int> *m = new std::map<control::Op, int>;
    return *m;
}
} // namespace

// Uses up one pending swallow of op. With a count of 2 set, the first two calls return true, the
// second also erases the entry, and the third returns false.
bool takeSwallowLocked(control::Op op)
{
    auto it = swallows().find(op);
    if (it == swallows().end() || it->second == 0)
        return false;
    if (--it->second == 0)
        swallows().erase(it);
    return true;
}

void clearSwallowsLocked()
{
    swallows().clear();
}

void setSwallowLocked(control::Op op, int times)
{
    if (times <= 0)
        swallows().erase(op);
    else
        swallows()[op] = times;
}

// Called once per operation, as each call uses up a swallow or a fault. A swallow is looked at
// first and leaves the configured fault's count untouched. A default FaultPlan means that nothing
// is injected.
FaultPlan takeFaultLocked(control::Op op)
{
    // Takes back the request an earlier operation may have left, so that only the operation being
    // swallowed now loses its notification.
    swallowNextNotify(false);
    if (takeSwallowLocked(op)) {
        // The call succeeds and its result, posted right after, never comes.
        swallowNextNotify(true);
        logLine("fault injected: %s result swallowed", opName(op));
        FaultPlan swallowed;
        // The plan carries an error marked as in the result, so the call itself is not what fails;
        // the notification that would carry the error is the one suppressed above.
        swallowed.code = kErrInjected;
        swallowed.inResult = true;
        return swallowed;
    }
    Core &c = core();
    const auto it = c.faults.find(op);
    if (it == c.faults.end() || it->second.code == 0 || it->second.times == 0)
        return FaultPlan();
    // Copied before the count drops, so the caller gets the plan as it stood. A positive count
    // runs down: with 2, two operations fail and the third passes. A negative count is never
    // lowered and so fails without end.
    FaultPlan f = it->second;
    if (it->second.times > 0)
        --it->second.times;
    logLine("fault injected: %s fails with %d%s", opName(op), f.code,
            f.inResult ? " (in its result)" : "");
    return f;
}

// A zero width, height or rate means "not given" and takes the fallback's value; whatever results
// is then held within kLimits. A fallback side of zero or less ends up as minSide, and a fallback
// rate of zero or less as defaultFps.
StreamFormat clampFormat(uint32 width, uint32 height, uint32 fps, StreamFormat fallback)
{
    auto clamp = [](uint32 v, uint32 lo, uint32 hi) { return std::min(std::max(v, lo), hi); };
    StreamFormat f;
    f.width = int(clamp(width ? width : uint32(std::max(fallback.width, 0)), kLimits.minSide,
                        kLimits.maxWidth));
    f.height = int(clamp(height ? height : uint32(std::max(fallback.height, 0)), kLimits.minSide,
                         kLimits.maxHeight));
    const uint32 rate = fps ? fps : (fallback.fps > 0 ? uint32(fallback.fps) : kLimits.defaultFps);
    f.fps = int(clamp(rate, kLimits.minFps, kLimits.maxFps));
    return f;
}

StreamFormat clampFormat(int width, int height, int fps, StreamFormat fallback)
{
    // Negative values become 0, that is "not given". A plain cast would turn -1 into 4294967295,
    // which would be clamped to the maximum instead of taking the fallback.
    auto positive = [](int v) { return v > 0 ? uint32(v) : 0u; };
    return clampFormat(positive(width), positive(height), positive(fps), fallback);
}

// Packs two things for each stream type: a presence bit at the type's own value, and a four-bit
// codec field starting at bit 8 + 4 * type. For a type of value 1 and a codec of value 2 the shift
// is 12, so an empty set becomes 0x2002. The old field is cleared first, so setting a type again
// replaces its codec. In 32 bits there is room for type values 0 to 5.
uint32 withStreamCodec(uint32 optionset, StreamType type, VideoCodec codec)
{
    const unsigned shift = 8 + 4 * unsigned(type);
    return (optionset & ~(0xFu << shift)) | (1u << unsigned(type)) |
           ((uint32(codec) & 0xFu) << shift);
}

VideoCodec streamCodec(uint32 optionset, StreamType type)
{
    // The presence bit tells a type that was never set from one set to the codec of value 0, as
    // both leave the field at zero.
    if (!(optionset & (1u << unsigned(type))))
        return codec_default;
    return VideoCodec((optionset >> (8 + 4 * unsigned(type))) & 0xFu);
}

// Both ends are included. The distribution requires lo <= hi, so an empty or reversed range gives
// lo and draws nothing from the shared generator.
int randomLocked(int lo, int hi)
{
    if (hi <= lo)
        return lo;
    return std::uniform_int_distribution<int>(lo, hi)(core().rng);
}

// Compares addresses only and never dereferences room, so a pointer that matches no held room
// gives null. The result is a plain pointer that keeps nothing alive; the core's shared pointers
// do that. Orphans are searched too, since callers may still hold rooms that an uninit took out of
// the map.
RoomImpl *findRoomLocked(const IRoom *room)
{
    if (!room)
        return nullptr;
    Core &c = core();
    for (const auto &kv : c.rooms) {
        if (kv.second.get() == room)
            return kv.second.get();
    }
    for (const auto &r : c.orphans) {
        if (r.get() == room)
            return r.get();
    }
    return nullptr;
}

std::shared_ptr<RoomImpl> findRoomLocked(const std::string &roomId)
{
    Core &c = core();
    const auto it = c.rooms.find(roomId);
    if (it != c.rooms.end())
        return it->second;
    // Several orphans may share an id, after repeated rounds of init, obtain and uninit. Walking
    // backwards finds the one added last.
    for (auto r = c.orphans.rbegin(); r != c.orphans.rend(); ++r) {
        if ((*r)->id == roomId)
            return *r;
    }
    return nullptr;
}

namespace {

const char *deviceKindName(HostDevice::Kind kind)
{
    switch (kind) {
    case HostDevice::Camera:
        return "camera";
    case HostDevice::Microphone:
        return "microphone";
    case HostDevice::Speaker:
        break;
    }
    return "speaker";
}

// A device of the machine came or went: every room's modules hear of it on
// the engine's thread, and one log line says what it meant.
void hostDeviceChanged(const HostDevice &device, bool added)
{
    Dispatcher::instance().post(Clock::now(), [device, added] {
        std::lock_guard<std::mutex> lock(core().mutex);
        bool inUse = false;
        for (const auto &kv : core().rooms) {
            RoomImpl &room = *kv.second;
            if (room.closed)
                continue;
            // The room is asked before the || with inUse. The other way round, the first room
            // using the device would short-circuit the rest, and they would never hear of the
            // change.
            if (device.kind == HostDevice::Camera)
                inUse = room.video.hostCameraChangedLocked(device, added) || inUse;
            else
                inUse = room.audio.hostDeviceChangedLocked(device, added) || inUse;
        }
        const char *kind = deviceKindName(device.kind);
        if (added)
            logLine("%s \"%s\" (%s) appeared", kind, device.name.c_str(), device.key.c_str());
        else if (!inUse)
            logLine("%s \"%s\" (%s) went away", kind, device.name.c_str(), device.key.c_str());
        else if (device.kind == HostDevice::Speaker)
            logLine("speaker \"%s\" (%s) went away while chosen: playout goes to the null "
                    "speaker",
                    device.name.c_str(), device.key.c_str());
        else
            logLine("%s \"%s\" (%s) went away while open: closed with %d", kind,
                    device.name.c_str(), device.key.c_str(), int(kErrDeviceUnavailable));
    });
}

// An http(s) site keeps the embedded rooms; a ws(s) site is a Janus server.
enum class SiteKind { Invalid, Embedded, Janus };

SiteKind siteKind(const std::string &site)
{
    std::string lower;
    for (char ch : site) {
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f)
            return SiteKind::Invalid;
        lower.push_back(char(std::tolower(static_cast<unsigned char>(ch))));
    }
    static const struct {
        const char *scheme;
        SiteKind kind;
    } schemes[] = {{"http://", SiteKind::Embedded},
                   {"https://", SiteKind::Embedded},
                   {"ws://", SiteKind::Janus},
                   {"wss://", SiteKind::Janus}};
    for (const auto &s : schemes) {
        const size_t rest = std::strlen(s.scheme);
        if (lower.compare(0, rest, s.scheme) != 0)
            continue;
        const bool hasHost =
            rest < lower.size() && lower[rest] != '/' && lower[rest] != '?' && lower[rest] != '#';
        return hasHost ? s.kind : SiteKind::Invalid;
    }
    return SiteKind::Invalid;
}

} // namespace

// Tells whether two inits were given the same keys without keeping the keys themselves. Results
// compare only under the same salt. The arithmetic is unsigned, so overflow simply wraps.
uint64_t hashInitKeys(uint64_t salt, const std::string &accessKey, const std::string &secretKey)
{
    uint64_t h = 1469598103934665603ull ^ salt;
    auto mix = [&h](unsigned char b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    for (int i = 0; i < 8; ++i)
        mix(static_cast<unsigned char>(salt >> (8 * i)));
    for (char ch : accessKey)
        mix(static_cast<unsigned char>(ch));
    // Two separator bytes mark where the access key ends, so that "ab" with "c" and "a" with "bc"
    // feed different byte sequences.
    mix(0);
    mix(0xff);
    for (char ch : secretKey)
        mix(static_cast<unsigned char>(ch));
    return h;
}

namespace {

constexpr size_t kMaxScenarioBytes = size_t(1024) * 1024;

// The text of a scenario file, read without blocking on it: only a regular
// file is read, and never more than the size bound. False with *why if the
// file is to be treated as absent.
bool readScenarioFile(const char *path, std::string *text, std::string *why)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The type is then
    // checked on the open descriptor rather than on the path, so it is the opened file itself that
    // is judged.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        *why = std::string("cannot be examined: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *why = "is not a regular file";
    } else if (size_t(st.st_size) > kMaxScenarioBytes) {
        *why = "is larger than 1 MiB";
    } else {
        // The file may grow while it is read: one byte past the bound tells.
        text->resize(kMaxScenarioBytes + 1);
        size_t got = 0;
        ok = true;
        // A read may return less than asked, so it goes on until end of file, an error or a full
        // buffer; one interrupted by a signal is tried again. On an error the text may hold what
        // was read so far, so callers must go by the return value.
        while (got < text->size()) {
            const ssize_t n = ::read(fd, &(*text)[got], text->size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *why = std::string("cannot be read: ") + std::strerror(errno);
                ok = false;
            }
            if (n <= 0)
                break;
            got += size_t(n);
        }
        text->resize(got);
        if (ok && got > kMaxScenarioBytes) {
            *why = "is larger than 1 MiB";
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}

// What LYN_STANDIN_SCENARIO names, read and parsed before the engine lock is
// taken. An unusable file is told on stderr and in the log, and the defaults
// apply.
struct ScenarioFile {
    bool named = false;
    std::string path;
    // Empty means the scenario was read and parsed; any text makes the defaults apply.
    std::string error;
    Scenario scenario;
};

ScenarioFile readScenarioFromEnv()
{
    ScenarioFile f;
    const char *path = std::getenv("LYN_STANDIN_SCENARIO");
    // A variable set to the empty string counts as not set.
    if (!path || !*path)
        return f;
    f.named = true;
    f.path = path;
    std::string text;
    if (readScenarioFile(path, &text, &f.error))
        parseScenario(text, &f.scenario, &f.error);
    if (!f.error.empty())
        std::fprintf(stderr, "stand-in engine: scenario file %s %s; using the default scenario\n",
                     path, f.error.c_str());
    return f;
}

// With no file named, the scenario and faults already in force stay as they are. A named but
// unusable file resets both instead, so nothing from an earlier setup lingers.
void applyScenarioFileLocked(const ScenarioFile &f)
{
    if (!f.named)
        return;
    Core &c = core();
    if (!f.error.empty()) {
        logLine("scenario file %s %s; using the default scenario", f.path.c_str(), f.error.c_str());
        c.scenario = defaultScenario();
        c.faults.clear();
        return;
    }
    c.scenario = f.scenario;
    // A copy of its own, because takeFaultLocked counts it down; the scenario keeps the original
    // counts.
    c.faults = f.scenario.faults;
    logLine("scenario file %s loaded: %zu member(s), loopback %s", f.path.c_str(),
            f.scenario.members.size(), f.scenario.loopback ? "on" : "off");
}

const char *onOff(bool b)
{
    return b ? "on" : "off";
}

// The state goes from Uninitialised to Initialising to Ready. Only a task on the listener's
// channel leaves Initialising for Ready, and only if the generation is still the one its init
// took; otherwise it reports kErrInitCancelled. The listener hears both results through the
// channel's slot, without the core's mutex held.
class EngineImpl : public ILYNEngine
{
public:
    // A return of kOk means only that the start is under way; success or failure follows in
    // onInitResult. A refusal is returned directly and leaves the present listener in place.
    Result init(IListener *listener, const String &site, const String &accessKey,
                const String &secretKey) override
    {
        Core &c = core();
        uint64_t generation;
        int outcome;
        // Files are read before the lock is taken: a slow file must not stall
        // the engine. Only an init that can succeed reads it.
        bool canInit;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            // Only a hint that saves reading the file in vain. The lock is released while the file
            // is read, so another init may get in first; the state is checked again below before
            // anything is changed for good.
            canInit = c.state == Core::Uninitialised && siteKind(site) != SiteKind::Invalid;
        }
        const ScenarioFile scenarioFile = canInit ? readScenarioFromEnv() : ScenarioFile();
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            // Zero stands for "not made yet". The salt is made once and kept for the life of the
            // process, so hashes of different inits can be compared with each other.
            if (c.keySalt == 0) {
                std::random_device rd;
                c.keySalt = (uint64_t(rd()) << 32) ^ rd() ^ 0x9e3779b97f4a7c15ull;
            }
            // The site and the key hash are recorded before the checks, so a refused init leaves
            // its trace too.
            c.lastSite = site;
            c.keyHash = hashInitKeys(c.keySalt, accessKey, secretKey);
            c.haveKeys = true;
            const std::string shownSite = redactUrl(site);
            if (c.state != Core::Uninitialised) {
                logLine("init %s refused: already initialised", shownSite.c_str());
                return kErrAlreadyInitialised;
            }
            const SiteKind kind = siteKind(site);
            if (kind == SiteKind::Invalid) {
                logLine("init refused: site \"%s\" is not an http(s) or ws(s) URL",
                        shownSite.c_str());
                return kErrInvalidSite;
            }
            c.network = kind == SiteKind::Janus;
            applyScenarioFileLocked(scenarioFile);
            c.state = Core::Initialising;
            // GStreamer starts (and scans its plug-ins) on a thread of its
            // own while the caller goes on.
            media::Runtime::instance().setLogger(
                [](const std::string &line) { logLine("%s", line.c_str()); });
            media::Runtime::instance().start();
            // The first DTLS connection of a process pays for the library's
            // start (about half a second): paid now, off the caller's thread.
            if (c.network)
                media::warmUpWebRtc();
            // The device monitor starts there too, after GStreamer.
            startDeviceWatch(hostDeviceChanged);
            // The number and the outcome are taken under the lock and carried by the posted task,
            // which must not pick up those of a later init or a changed scenario.
            generation = ++c.generation;
            outcome = c.scenario.initResult;
            logLine("init site %s%s, access key %s, secret key %s", shownSite.c_str(),
                    c.network ? " (rooms on a Janus server)" : "",
                    accessKey.empty() ? "empty" : "given", secretKey.empty() ? "empty" : "given");
        }
        // Set before the opening or the posting below, as the result goes to whichever listener
        // the slot holds at that time.
        c.listener->set(listener);
        if (siteKind(site) == SiteKind::Janus) {
            auto slot = c.listener;
            net::open(
                site, accessKey, secretKey,
                [slot, generation](int code) {
                    // A failed init ends what it started (the device watch,
                    // the DTLS warm-up), which no uninit will, before it says
                    // so: a process may end at once on the answer.
                    slot->channel.post(0, [slot, generation, code] {
                        Core &engine = core();
                        bool failed;
                        {
                            std::lock_guard<std::mutex> guard(engine.mutex);
                            // Failure is decided here, but the state stays Initialising until the
                            // clean-up is over, so an init from elsewhere is refused meanwhile
                            // rather than having its new device watch stopped. The clean-up runs
                            // without the lock.
                            failed = code != kOk && engine.generation == generation &&
                                     engine.state == Core::Initialising;
                        }
                        if (failed) {
                            stopDeviceWatch();
                            media::finishWarmUp();
                        }
                        Result result = code;
                        {
                            std::lock_guard<std::mutex> guard(engine.mutex);
                            // Checked afresh, since an uninit may have come in while the lock was
                            // released.
                            if (engine.generation == generation &&
                                engine.state == Core::Initialising)
                                engine.state = code == kOk ? Core::Ready : Core::Uninitialised;
                            else
                                result = kErrInitCancelled;
                            logLine("init result %d", result);
                        }
                        slot->deliver([result](IListener *l) { l->onInitResult(result); });
                    });
                },
                [] { logLine("the room server's session ended; rooms end with it"); });
            return kOk;
        }
        std::lock_guard<std::mutex> lock(c.mutex);
        auto slot = c.listener;
        slot->channel.post(kDelays.initResultMs, [slot, generation, outcome] {
            Core &engine = core();
            Result result = outcome;
            {
                std::lock_guard<std::mutex> guard(engine.mutex);
                // If this init took generation 1 and an uninit followed, the generation is now 2:
                // the state is left alone and the listener is told of the cancellation. A later
                // init under way, with generation 3, is likewise not disturbed.
                if (engine.generation == generation && engine.state == Core::Initialising) {
                    engine.state = outcome == 0 ? Core::Ready : Core::Uninitialised;
                } else {
                    // An uninit came first: this init did not make the engine work.
                    result = kErrInitCancelled;
                }
                logLine("init result %d", result);
            }
            slot->deliver([result](IListener *l) { l->onInitResult(result); });
        });
        return kOk;
    }

    // Blocks until the rooms are closed and the listener has been answered, or the wait for the
    // answer runs out. It also ends an init that has not answered yet, as only the Uninitialised
    // state is refused.
    Result uninit() override
    {
        Core &c = core();
        std::vector<std::shared_ptr<RoomImpl>> closing;
        uint64_t generation;
        bool network;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            if (c.state == Core::Uninitialised) {
                logLine("uninit refused: not initialised");
                return kErrNotInitialisedYet;
            }
            // Changed before the lock is released, so from here on no new room can be obtained
            // while the present ones are closing.
            c.state = Core::Uninitialised;
            // Kept in a local for the net::close below; a new init may set the shared flag again
            // before that is reached.
            network = c.network;
            c.network = false;
            generation = ++c.generation;
            for (auto &kv : c.rooms) {
                closing.push_back(kv.second);
                // Callers still hold plain pointers to these rooms. The orphan list keeps the
                // objects alive and lets findRoomLocked recognise them after the map is emptied.
                c.orphans.push_back(kv.second);
            }
            c.rooms.clear();
            logLine("uninit: closing %zu room(s)", closing.size());
        }
        for (auto &room : closing)
            room->closeForUninit();
        closing.clear();
        stopDeviceWatch();
        // After the rooms' leaves, which the signalling thread sends first.
        if (network)
            net::close();
        media::finishWarmUp();

        // The console's engine panel uninitialises from its destructor, so
        // the answer is delivered before we return and nothing follows it.
        auto slot = c.listener;
        // On the engine's thread the answer is delivered directly: waiting there for a task that
        // this same thread has to run would block until the timeout.
        if (Dispatcher::instance().onEngineThread()) {
            slot->deliver([](IListener *l) { l->onUninitResult(kOk); });
        } else {
            // Shared with the task, so that one running after the 30 seconds are up still has a
            // valid object to set.
            auto done = std::make_shared<OneShot>();
            slot->channel.post(0, [slot, done] {
                slot->deliver([](IListener *l) { l->onUninitResult(kOk); });
                done->set();
            });
            if (!done->waitFor(std::chrono::seconds(30)))
                logLine("uninit: the engine thread did not answer");
        }
        bool stillOurs;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            // The listener may call init from within onUninitResult, or another thread may do so.
            // The generation has then moved on, and clearing the slot would cut off the new init's
            // listener.
            stillOurs = c.generation == generation;
        }
        if (stillOurs)
            slot->set(nullptr);
        logLine("uninit done");
        return kOk;
    }

    // False while an init is still waiting for its result, not only before init and after uninit.
    bool isWorking() const override
    {
        Core &c = core();
        std::lock_guard<std::mutex> lock(c.mutex);
        return c.state == Core::Ready;
    }

    // The option alone decides what type value is read as, so the caller must point to exactly
    // that type. It works in any state, before init too.
    Result setOption(EngineOption option, void *value) override
    {
        if (!value)
            return kErrInvalidArgument;
        Core &c = core();
        std::lock_guard<std::mutex> lock(c.mutex);
        char text[64];
        switch (option) {
        case eo_camera_capability_default: {
            const CameraCapability cap = *static_cast<const CameraCapability *>(value);
            std::snprintf(text, sizeof text, "%ux%u@%u", cap.width, cap.height, cap.maxFPS);
            // An invalid capability is still logged and recorded and the call succeeds, but the
            // default in force stays. A frame rate of 0 is stored as 15, while the record shows
            // the 0 that was given.
            if (cap.isValid()) {
                c.defaultCapability = cap;
                if (c.defaultCapability.maxFPS == 0)
                    c.defaultCapability.maxFPS = 15;
            }
            break;
        }
        case eo_video_quality_publish_default:
        case eo_video_quality_subscribe_default:
            std::snprintf(text, sizeof text, "%d", *static_cast<const int *>(value));
            break;
        case eo_video_ration_default:
            std::snprintf(text, sizeof text, "%d", int(*static_cast<const VideoRatio *>(value)));
            break;
        case eo_video_codec_priority:
            std::snprintf(text, sizeof text, "%d", int(*static_cast<const VideoCodec *>(value)));
            break;
        case eo_video_publish_svc_default:
        case eo_data_channel_tcp_priority:
        case eo_audio_aec_Enable:
        case eo_audio_aec_DAEcho_Enable:
        case eo_audio_noiseSuppression_Enable:
        case eo_audio_autoGainControl_Enable:
        case eo_audio_highpassFilter_Enable:
            std::snprintf(text, sizeof text, "%s",
                          *static_cast<const bool *>(value) ? "true" : "false");
            break;
        case eo_audio_agc_PlayoutGainMultipleValue: {
            const float gain = *static_cast<const float *>(value);
            // NaN, infinities and negative gains are refused before anything is stored; 0 is
            // accepted.
            if (!std::isfinite(gain) || gain < 0) {
                logLine("setOption %d refused: playout gain %g", int(option), double(gain));
                return kErrInvalidArgument;
            }
            c.playoutGain = gain;
            setPlayoutGain(gain);
            std::snprintf(text, sizeof text, "%g", double(gain));
            break;
        }
        default:
            logLine("setOption %d: not supported", int(option));
            return kErrUnsupportedOption;
        }
        // The record is for tests; a long session keeps only its recent part.
        constexpr size_t kKeptOptions = 4096;
        // Half goes at once, so the costly shift of a vector's front happens rarely: at 4096
        // entries the oldest 2048 are dropped, and the next trim is 2048 options away.
        if (c.options.size() >= kKeptOptions)
            c.options.erase(c.options.begin(), c.options.begin() + kKeptOptions / 2);
        c.options.push_back({int(option), text});
        // Read back from the text, which is "true" only for a boolean option that is on; numbers
        // and sizes give false.
        const bool flag = std::string(text) == "true";
        // The switches act on the open microphone's processing at once.
        setAudioProcessingSwitch(int(option), flag);
        switch (option) {
        case eo_camera_capability_default:
            logLine("option default camera capability = %s", text);
            break;
        case eo_audio_aec_Enable:
            logLine("audio processing: echo cancellation %s", onOff(flag));
            break;
        case eo_audio_aec_DAEcho_Enable:
            logLine("audio processing: delay-agnostic echo cancellation %s", onOff(flag));
            break;
        case eo_audio_noiseSuppression_Enable:
            logLine("audio processing: noise suppression %s", onOff(flag));
            break;
        case eo_audio_autoGainControl_Enable:
            logLine("audio processing: automatic gain control %s", onOff(flag));
            break;
        case eo_audio_highpassFilter_Enable:
            logLine("audio processing: high-pass filter %s", onOff(flag));
            break;
        case eo_audio_agc_PlayoutGainMultipleValue:
            logLine("option playout gain = %s", text);
            break;
        default:
            logLine("option %d = %s", int(option), text);
            break;
        }
        return kOk;
    }
};

} // namespace

} // namespace standin

// One engine for the whole process, made at the first call and never destroyed, so it outlives
// static destructors that may still use it. The language makes its creation happen once even when
// threads race.
ILYNEngine *ILYNEngine::Instance()
{
    static standin::EngineImpl *engine = new standin::EngineImpl;
    return engine;
}

Result ILYNEngine::setLogParams(const String &params, const String &filename)
{
    return standin::openLog(params, filename) ? standin::kOk : standin::kErrInvalidArgument;
}

// Asking again for an open room gives the same object and adds a reference. The pointer returned
// is not an owning one; the map holds the room.
IRoom *IRoom::obtain(const RoomId &roomId)
{
    using namespace standin;
    Core &c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.state != Core::Ready) {
        logLine("obtain room refused: engine not initialised");
        return nullptr;
    }
    // The limit of 128 is in bytes, not characters. The cast to unsigned below matters where char
    // is signed: bytes of non-ASCII text would be negative there and be refused as control
    // characters.
    bool usable = !roomId.empty() && roomId.size() <= 128;
    for (char ch : roomId) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            usable = false;
    }
    if (!usable) {
        logLine("obtain room refused: unusable room id");
        return nullptr;
    }
    // Stands before the lookup, so a refusal also applies to a room that is already open. An entry
    // of "*" refuses every id.
    for (const std::string &refused : c.scenario.refuseRooms) {
        if (refused == "*" || refused == roomId) {
            logLine("obtain room %s refused by the scenario", roomId.c_str());
            return nullptr;
        }
    }
    auto it = c.rooms.find(roomId);
    if (it != c.rooms.end()) {
        ++it->second->refs;
        return it->second.get();
    }
    auto room = std::make_shared<RoomImpl>(roomId);
    c.rooms[roomId] = room;
    logLine("room %s obtained", roomId.c_str());
    return room.get();
}

VideoDeviceOptions::VideoDeviceOptions() : optionset(0) {}

PublishVideoOptions::PublishVideoOptions() : optionset(0) {}

// Stores the capability as given, without checking it. An unknown type is refused before optionset
// is touched, so a failed call changes nothing.
Result PublishVideoOptions::setStreamOptions(StreamType type, const CameraCapability &cap,
                                             VideoCodec codec)
{
    switch (type) {
    case stream_main:
        mainStreamCap = cap;
        break;
    case stream_assist1:
        ass1StreamCap = cap;
        break;
    case stream_assist2:
        ass2StreamCap = cap;
        break;
    default:
        return standin::kErrInvalidArgument;
    }
    optionset = standin::withStreamCodec(optionset, type, codec);
    return standin::kOk;
}
