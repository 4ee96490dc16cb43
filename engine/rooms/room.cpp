/*
 * Carries a room through its life: join goes from Idle to Joining, and a posted task then makes it
 * Joined or puts it back to Idle. Leave, release and uninit all tear down through
 * stopEverythingLocked, which also raises joinGeneration. Delayed work holds the room weakly and
 * checks its state again under the engine mutex, so tasks tied to an ended join do nothing.
 * Listeners are called and replaced with the mutex let go, and a closed room refuses further calls
 * with a code from closedCodeLocked.
 */
#include "room.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "net/net.h"

using namespace orvo;
using namespace orvo::lyn;

namespace standin {

// The returned function takes no lock itself; it only posts. The task later runs with the engine
// mutex held, so it must not lock it again. Only closing is checked, not joinGeneration, so a task
// that belongs to one join has to check that itself.
std::function<void(const std::string &)>
reportToRoom(const std::weak_ptr<RoomImpl> &room, int delayMs,
             std::function<void(RoomImpl &, const std::string &)> task)
{
    return [room, delayMs, task = std::move(task)](const std::string &why) {
        Dispatcher::instance().post(Clock::now() + std::chrono::milliseconds(delayMs),
                                    [room, task, why] {
                                        // Declared before the lock so that it is destroyed after
                                        // it: if this is the last reference, the room dies with
                                        // the mutex already free.
                                        auto r = room.lock();
                                        if (!r)
                                            return;
                                        std::lock_guard<std::mutex> lock(core().mutex);
                                        if (!r->closed)
                                            task(*r, why);
                                    });
    };
}

// The pointer lasts only as long as the string does, which suits the arguments of a log call.
const char *cstr(const std::string &s)
{
    return s.c_str();
}

// Picks from about the top quarter of the range: 100 and 200 give 175 to 200. The division comes
// first, so a span under 4 is used whole.
int jitterLocked(int lo, int hi)
{
    if (hi <= lo)
        return lo;
    return randomLocked(lo + (hi - lo) / 4 * 3, hi);
}

// Closing is tested before joining, so a closed room gives its own code rather than kErrNotJoined.
// Callers treat any nonzero code as a refusal.
Result roomGateLocked(const RoomImpl &room, bool needJoined, const char *op)
{
    if (room.closed)
        return room.closedCodeLocked(op);
    if (needJoined && room.joinState != RoomImpl::Joined)
        return kErrNotJoined;
    return kOk;
}

// For user "ann", "ann#x1" gives "x1", while "ann#" and "anna#x1" give an empty string, which
// means the device is not ours.
std::string ownSuffixLocked(const RoomImpl &room, const std::string &deviceId)
{
    const std::string prefix = room.localUserId + "#";
    if (deviceId.size() <= prefix.size() || deviceId.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    return deviceId.substr(prefix.size());
}

const char *codecName(VideoCodec codec)
{
    switch (codec) {
    case codec_vp8:
        return "VP8";
    case codec_h264:
        return "H264";
    case codec_vp9:
        return "VP9";
    case codec_h265:
        return "H265";
    case codec_i420:
        return "I420";
    }
    // Reached by codec values the switch does not list.
    return "VP8";
}

RoomImpl::RoomImpl(const RoomId &roomId)
    : id(roomId), audio(*this), video(*this), screen(*this), started_(Clock::now())
{
}

RoomImpl::~RoomImpl() {}

double RoomImpl::secondsSinceStart() const
{
    return std::chrono::duration<double>(Clock::now() - started_).count();
}

// The slot is set after the mutex is released, because the mutex must not be held while waiting
// for a listener.
Result RoomImpl::setListener(IListener *listener)
{
    {
        std::lock_guard<std::mutex> lock(core().mutex);
        if (closed)
            return closedCodeLocked("setListener");
    }
    slot->set(listener);
    return kOk;
}

// If the engine is ready, only this room is dead; otherwise the engine itself is down. Queries are
// recognised by the text of `op`, so callers must pass these exact names. The three share one
// flag, so the first of them to be logged silences the others too.
Result RoomImpl::closedCodeLocked(const char *op) const
{
    const Result code = core().state == Core::Ready ? kErrRoomUnusable : kErrNotInitialised;
    const bool query = std::strcmp(op, "isWorking") == 0 || std::strcmp(op, "getRoomStats") == 0 ||
                       std::strcmp(op, "getMediaStats") == 0;
    // Queries come from timers: told once, not at their rate.
    if (!query || !toldQueryAfterUninit)
        logLine("room %s: %s after uninit refused with %d", cstr(id), op, code);
    if (query)
        toldQueryAfterUninit = true;
    return code;
}

Result RoomImpl::join(const User &user, const String &password, FuncJoinResult onResult)
{
    (void)password; // never stored or logged
    Core &c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (closed)
        return closedCodeLocked("join");
    if (c.state != Core::Ready)
        return kErrNotInitialised;
    if (joinState != Idle)
        return kErrAlreadyJoined;
    // Device ids are "<user>#<suffix>" and ownerOf cuts at the first '#', so a user id containing
    // one would be misread. "loopback" is kept for the loopback member.
    if (user.userId.empty() || user.userId.find('#') != std::string::npos ||
        user.userId == "loopback") {
        logLine("room %s: join refused, unusable user id", cstr(id));
        return kErrInvalidArgument;
    }
    joinState = Joining;
    localUserId = user.userId;
    // Marks this attempt: a leave, or a leave and a new join, changes the number and makes the
    // pending task below give up.
    const uint64_t generation = ++joinGeneration;
    if (c.network) {
        joinNetworkLocked(user, onResult, generation);
        return kOk;
    }
    // Copied so that this join keeps its settings if the engine's scenario changes before the task
    // runs.
    const Scenario scenario = c.scenario;
    logLine("room %s: joining as %s (%s)", cstr(id), net::printable(user.userId).c_str(),
            net::printable(user.userName).c_str());

    slot->notify(kDelays.connectingMs, [](IListener *l) { l->onConnectionStatus(cs_connecting); });
    std::weak_ptr<RoomImpl> weak = weak_from_this();
    // Held strongly, unlike the room, so the slot can still deliver once the room reference is
    // dropped.
    auto roomSlot = slot;
    slot->channel.post(scenario.joinDelayMs, [weak, roomSlot, generation, onResult, scenario] {
        const Result result = scenario.joinResult;
        {
            auto self = weak.lock();
            if (!self)
                return;
            std::lock_guard<std::mutex> guard(core().mutex);
            // After a leave this ends the whole task, so neither the listener nor onResult hears
            // of the abandoned join.
            if (self->joinGeneration != generation || self->joinState != Joining)
                return;
            if (result == kOk) {
                self->joinState = Joined;
                self->lossPercent = scenario.lossPercent;
                self->loopbackPresent = scenario.loopback;
                self->roomTraffic = Traffic();
                self->mediaTraffic.clear();
                self->flows.clear();
                self->scheduleMembersLocked(scenario);
                logLine("room %s: joined", cstr(self->id));
                self->scheduleConditionsLocked(scenario);
            } else {
                // Back to Idle, so the application can try joining again on the same room.
                self->joinState = Idle;
                logLine("room %s: join failed with %d", cstr(self->id), result);
            }
        }
        // The mutex is free from here on, so callbacks may call into the room. The order is fixed:
        // connection status, then onJoinResult, then the caller's own function.
        roomSlot->deliver([result](IListener *l) {
            l->onConnectionStatus(result == kOk ? cs_connected : cs_connectFailed);
        });
        roomSlot->deliver([result](IListener *l) { l->onJoinResult(result); });
        if (onResult)
            onResult(result);
    });
    return kOk;
}

// Runs `f` under the engine mutex, and only if the join numbered `generation` is still in force
// when the delay is over. `f` must not lock the mutex.
void RoomImpl::afterJoinLocked(uint64_t generation, int delayMs,
                               const std::function<void(RoomImpl &)> &f)
{
    std::weak_ptr<RoomImpl> weak = weak_from_this();
    Dispatcher::instance().post(
        Clock::now() + std::chrono::milliseconds(delayMs), [weak, generation, f] {
            auto self = weak.lock();
            if (!self)
                return;
            std::lock_guard<std::mutex> lock(core().mutex);
            if (self->joinGeneration == generation && self->joinState == Joined && !self->closed)
                f(*self);
        });
}

// Also cancels a join still in progress. The reason is only logged.
Result RoomImpl::leave(Result reason)
{
    Core &c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (closed)
        return closedCodeLocked("leave");
    if (joinState == Idle)
        return kErrNotJoined;
    stopEverythingLocked();
    logLine("room %s: left (reason %d)", cstr(id), reason);
    return kOk;
}

void RoomImpl::release()
{
    Core &c = core();
    std::shared_ptr<RoomImpl> keep;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (refs <= 0)
            return;
        if (--refs > 0)
            return;
        // Erasing the room from the registry may drop its last owner, yet id and the listener
        // slots are used afterwards. Declared outside the locked block, this reference also puts
        // off destruction until the mutex is free.
        keep = shared_from_this();
        // Still handed back, but the late release is told like any call after uninit.
        if (closed)
            closedCodeLocked("release");
        stopEverythingLocked();
        closed = true;
        const auto it = c.rooms.find(id);
        // Another room may have been registered under the same id since, and it must stay.
        if (it != c.rooms.end() && it->second.get() == this)
            c.rooms.erase(it);
        c.orphans.erase(std::remove(c.orphans.begin(), c.orphans.end(), keep), c.orphans.end());
        logLine("room %s: released", cstr(id));
    }
    clearListeners();
}

// Leaves refs and the registry alone, so the application can still release the room later.
void RoomImpl::closeForUninit()
{
    {
        std::lock_guard<std::mutex> lock(core().mutex);
        stopEverythingLocked();
        closed = true;
    }
    clearListeners();
}

void RoomImpl::clearListeners()
{
    slot->set(nullptr);
    audio.slot->set(nullptr);
    video.slot->set(nullptr);
    screen.slot->set(nullptr);
}

// May run on an idle or already stopped room, as when release follows closeForUninit.
void RoomImpl::stopEverythingLocked()
{
    for (const auto &kv : routes) {
        const auto source = kv.second.source.lock();
        // A render that has since been given another source is left as it is. Routes go before the
        // modules stop because they hold sources weakly: a source already dropped could not be
        // matched here.
        if (source && sourceOf(kv.first) == source)
            attachSource(kv.first, nullptr);
    }
    routes.clear();
    audio.stopLocked();
    video.stopLocked();
    screen.stopLocked();
    members.clear();
    receptions.clear();
    sending.clear();
    networkCounts.clear();
    loopbackPresent = false;
    if (link) {
        link->leave();
        link.reset();
    }
    joinState = Idle;
    // Outdates tasks posted for the join that just ended, even if a new one starts before they
    // run.
    ++joinGeneration;
}

// A room that is still joining counts as not working.
bool RoomImpl::isWorking() const
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (closed) {
        closedCodeLocked("isWorking");
        return false;
    }
    return joinState == Joined;
}

Result RoomImpl::setOption(RoomOption option, void *value)
{
    Core &c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (closed)
        return closedCodeLocked("setOption");
    if (!value)
        return kErrInvalidArgument;
    if (option != ro_audio_option_codec) {
        logLine("room %s: option %d not supported", cstr(id), int(option));
        return kErrUnsupportedOption;
    }
    // The pointer's type depends on the option, so it is read only after the option is known to be
    // the codec, for which the caller must pass a String.
    const String codec = *static_cast<const String *>(value);
    roomOptions.push_back({int(option), codec});
    logLine("room %s: option audio codec = %s", cstr(id), cstr(codec));
    return kOk;
}

const RoomId &RoomImpl::getRoomId() const
{
    return id;
}

// The empty check matters because ownerOf gives an empty owner for an id without '#', which would
// otherwise match a user id not yet set.
bool RoomImpl::isSelfUserLocked(const std::string &userId) const
{
    return !userId.empty() && userId == localUserId;
}

// "ann#x1" gives "ann"; an id without '#' has no owner.
std::string RoomImpl::ownerOf(const std::string &deviceId)
{
    const size_t pos = deviceId.find('#');
    return pos == std::string::npos ? std::string() : deviceId.substr(0, pos);
}

} // namespace standin
