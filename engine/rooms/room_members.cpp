// Who else is in the embedded room and what they do: the scenario's
// timeline, members joining, publishing and leaving, the loopback member's
// copies of our streams, and which render shows which stream.

#include "room.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "net/net.h"

using namespace orvo;
using namespace orvo::lyn;

namespace standin {

// Turns each member's plan into delayed tasks. Every task holds its own copy of the plan, so none
// depends on `scenario` outliving this call, and looks the member up again when it runs: if the
// member has left by then, the action finds nothing and does nothing.
void RoomImpl::scheduleMembersLocked(const Scenario &scenario)
{
    // Every time counts from now, the moment the join succeeded; a member
    // acts no earlier than it joins. Events due together run in the order
    // posted: join, microphone, camera, screen, then the stops.
    const uint64_t gen = joinGeneration;
    for (const MemberPlan &m : scenario.members) {
        if (m.id == localUserId) {
            logLine("room %s: scenario member %s has the local user's id; skipped", cstr(id),
                    cstr(m.id));
            continue;
        }
        // Moves a time up to the join: with joinMs 2000, a microphone planned at 500 opens at
        // 2000, one planned at 3000 stays there. The reference to `m` is used only within this
        // pass of the loop.
        auto at = [&m](int ms) { return std::max(ms, m.joinMs); };
        afterJoinLocked(gen, m.joinMs, [m](RoomImpl &r) { r.memberJoinLocked(m.id, m.name); });
        // A negative time means that the event never happens; 0 is a real time.
        if (m.micMs >= 0)
            afterJoinLocked(gen, at(m.micMs), [m](RoomImpl &r) { r.memberMicLocked(m.id, true); });
        if (m.camera.atMs >= 0)
            afterJoinLocked(gen, at(m.camera.atMs), [m](RoomImpl &r) {
                r.memberPublishLocked(m.id, false, m.camera.name, m.camera.width, m.camera.height,
                                      m.camera.fps, m.camera.bitrate);
            });
        if (m.screen.atMs >= 0)
            afterJoinLocked(gen, at(m.screen.atMs), [m](RoomImpl &r) {
                r.memberPublishLocked(m.id, true, m.screen.name, m.screen.width, m.screen.height,
                                      m.screen.fps, m.screen.bitrate);
            });
        if (m.micCloseMs >= 0)
            afterJoinLocked(gen, at(m.micCloseMs),
                            [m](RoomImpl &r) { r.memberMicLocked(m.id, false); });
        // The stop is also held back to the start: joining at 1000 and publishing at 5000 with a
        // stop at 3000 gives a stop at 5000, which runs after the publication because it is posted
        // later. An earlier stop would find no stream and leave the camera on.
        if (m.camera.atMs >= 0 && m.camera.stopMs >= 0)
            afterJoinLocked(gen, std::max(at(m.camera.stopMs), at(m.camera.atMs)),
                            [m](RoomImpl &r) { r.memberUnpublishLocked(m.id + "#cam1"); });
        if (m.screen.atMs >= 0 && m.screen.stopMs >= 0)
            afterJoinLocked(gen, std::max(at(m.screen.stopMs), at(m.screen.atMs)),
                            [m](RoomImpl &r) { r.memberUnpublishLocked(m.id + "#screen1"); });
        if (m.leaveMs >= 0)
            afterJoinLocked(gen, at(m.leaveMs), [m](RoomImpl &r) { r.memberLeaveLocked(m.id); });
    }
}

void RoomImpl::routeLocked(IVideoRender *render, const std::string &deviceId,
                           const std::shared_ptr<VideoSource> &source)
{
    attachSource(render, source);
    // A render has one entry, so a new route replaces its old one. The entry holds the source
    // weakly and does not keep it alive.
    routes[render] = Route{deviceId, source};
}

void RoomImpl::rerouteLocked(const std::string &deviceId, const std::shared_ptr<VideoSource> &from,
                             const std::shared_ptr<VideoSource> &to)
{
    for (auto &kv : routes) {
        if (kv.second.deviceId != deviceId || kv.second.source.lock() != from)
            continue;
        // A render that was given another source since keeps its picture; only its entry moves on
        // to `to`.
        if (sourceOf(kv.first) == from)
            attachSource(kv.first, to);
        kv.second.source = to;
    }
}

void RoomImpl::unrouteDeviceLocked(const std::string &deviceId)
{
    // Several renders may show the same device, so the walk goes through the whole table; erase
    // hands back the next entry, hence no increment in the loop header.
    for (auto it = routes.begin(); it != routes.end();) {
        if (it->second.deviceId != deviceId) {
            ++it;
            continue;
        }
        const auto source = it->second.source.lock();
        // The render may show something else by now; leave that alone.
        if (source && sourceOf(it->first) == source)
            attachSource(it->first, nullptr);
        it = routes.erase(it);
    }
}

// Unlike unrouteDeviceLocked, this clears the render whatever it shows, even when it has no entry
// here.
void RoomImpl::unrouteRenderLocked(IVideoRender *render)
{
    attachSource(render, nullptr);
    routes.erase(render);
}

std::string RoomImpl::routedDeviceLocked(IVideoRender *render) const
{
    const auto it = routes.find(render);
    if (it == routes.end())
        return std::string();
    const auto source = it->second.source.lock();
    // An entry can be out of date: its source may be gone, or the render may have been given
    // another one. Either way the device no longer counts as shown, though the entry stays.
    if (!source || sourceOf(render) != source)
        return std::string();
    return it->second.deviceId;
}

bool RoomImpl::memberJoinLocked(const std::string &memberId, const std::string &name)
{
    // '#' separates owner from suffix in device ids, so a member id cannot contain it, and
    // "loopback" owns the copies of our streams. A second join under the same id is refused, which
    // keeps the first one's microphone state and stream counters.
    if (joinState != Joined || memberId.empty() || memberId.find('#') != std::string::npos ||
        memberId == "loopback" || memberId == localUserId || members.count(memberId))
        return false;
    Member m;
    m.id = memberId;
    m.name = name.empty() ? memberId : name;
    // Dividing by 100.0 keeps the fraction: a draw of 314 gives 3.14.
    m.phase = randomLocked(0, 628) / 100.0;
    members[memberId] = m;
    logLine("room %s: member %s (%s) joined", cstr(id), cstr(memberId),
            net::printable(m.name).c_str());
    return true;
}

bool RoomImpl::memberLeaveLocked(const std::string &memberId)
{
    const auto it = members.find(memberId);
    if (it == members.end())
        return false;
    // The ids are gathered first, because removing a stream while walking `remote` could
    // invalidate the loop.
    for (RemoteStreams *streams : {&remoteStreams(false), &remoteStreams(true)}) {
        std::vector<std::string> theirs;
        for (const RemoteStream &s : streams->remote) {
            if (s.owner == memberId)
                theirs.push_back(s.id);
        }
        for (const std::string &d : theirs)
            streams->removeRemoteLocked(d, 0);
    }
    if (it->second.micOpen) {
        audio.memberAudioLocked(it->second, false);
        // Leaving reports ds_none, whereas a member who closes the microphone and stays is
        // reported as ds_ready.
        audio.slot->notify(0, [memberId](IMAudio::IListener *l) {
            l->onMicrophoneStatusNotify(ds_none, memberId);
        });
    }
    // Members' names are their own text: escaped, like everything they write.
    logLine("room %s: member %s (%s) left", cstr(id), cstr(memberId),
            net::printable(it->second.name).c_str());
    // Last, because the steps above still read the member through `it`. Its counters go too, so a
    // member who rejoins numbers its streams from 1 again.
    members.erase(it);
    return true;
}

bool RoomImpl::memberMicLocked(const std::string &memberId, bool open)
{
    const auto it = members.find(memberId);
    if (it == members.end())
        return false;
    // Already in the wanted state: a success, but listeners are not told twice.
    if (it->second.micOpen == open)
        return true;
    it->second.micOpen = open;
    audio.memberAudioLocked(it->second, open);
    const DeviceStatus status = open ? ds_published : ds_ready;
    audio.slot->notify(0, [status, memberId](IMAudio::IListener *l) {
        l->onMicrophoneStatusNotify(status, memberId);
    });
    logLine("room %s: member %s %s the microphone", cstr(id), cstr(memberId),
            open ? "opened" : "closed");
    return true;
}

// Returns the new stream's device id, or "" if the member is not in the room. Size, frame rate and
// bitrate out of range are adjusted rather than refused.
std::string RoomImpl::memberPublishLocked(const std::string &memberId, bool isScreen,
                                          const std::string &name, int width, int height, int fps,
                                          int bitrate)
{
    const auto it = members.find(memberId);
    if (it == members.end())
        return std::string();
    const int side = int(kLimits.minSide);
    const StreamFormat format = clampFormat(width, height, fps, {side, side, int(kLimits.minFps)});
    // Written back so that the stream's entry, its test picture and the log line all give the
    // adjusted format.
    width = format.width;
    height = format.height;
    fps = format.fps;
    bitrate = std::max(bitrate, kLimits.minBitrate);
    Member &m = it->second;
    RemoteStreams &streams = remoteStreams(isScreen);
    // Cameras and screens count separately, and unpublishing does not count down: after a member's
    // first camera is gone, its next one is number 2, so an id is not reused during one stay.
    const int n = isScreen ? ++m.screens : ++m.cameras;
    RemoteStream s;
    s.id = memberId + "#" + streams.kind().suffix + std::to_string(n);
    s.name = name;
    if (s.name.empty()) {
        s.name = m.name + " " + streams.kind().word;
        // Only later streams show their number: the first default name ends with the kind's word,
        // the second with that word and " 2".
        if (n > 1)
            s.name += " " + std::to_string(n);
    }
    s.owner = memberId;
    s.width = width;
    s.height = height;
    s.fps = fps;
    s.bitrate = bitrate;
    s.codec = streams.kind().memberCodec;
    // The caption is drawn by Pango, so a name in any script shows as written.
    s.source = makeTestPattern(s.name, width, height, fps);
    streams.addRemoteLocked(s, 0);
    logLine("room %s: member %s published %s %s (%dx%d@%d, %d bps)", cstr(id), cstr(memberId),
            streams.kind().word, cstr(s.id), width, height, fps, bitrate);
    // Conditions may have been set before this stream existed; they are applied once it is in the
    // list.
    if (!core().network)
        embeddedConditionsLocked();
    return s.id;
}

bool RoomImpl::memberUnpublishLocked(const std::string &deviceId)
{
    const std::string owner = ownerOf(deviceId);
    if (!members.count(owner))
        return false;
    // The id alone does not tell the kind here, so cameras are tried first and screens only if no
    // camera matched.
    return remoteStreams(false).removeRemoteLocked(deviceId, 0) ||
           remoteStreams(true).removeRemoteLocked(deviceId, 0);
}

RemoteStreams &RoomImpl::remoteStreams(bool isScreen)
{
    if (isScreen)
        return screen;
    return video;
}

void RoomImpl::loopbackPublishLocked(bool isScreen, const std::string &ownDeviceId,
                                     const std::string &ownName,
                                     const std::shared_ptr<VideoSource> &source, VideoCodec codec,
                                     int width, int height, int fps, int delayMs)
{
    if (!loopbackPresent)
        return;
    RemoteStream s;
    // Our whole device id is kept behind the prefix, so "me#cam1" becomes "loopback#me#cam1".
    // loopbackUnpublishLocked builds the same string to find the copy, so the two must change
    // together.
    s.id = "loopback#" + ownDeviceId;
    s.name = "loopback: " + ownName;
    s.owner = "loopback";
    s.loopback = true;
    s.source = source;
    s.codec = codec;
    s.width = width;
    s.height = height;
    s.fps = fps;
    remoteStreams(isScreen).addRemoteLocked(s, delayMs);
}

void RoomImpl::loopbackUnpublishLocked(bool isScreen, const std::string &ownDeviceId, int delayMs)
{
    // Does not ask whether the loopback member is present, so a copy can still be removed after
    // that flag is cleared.
    removeRemoteLocked(isScreen, "loopback#" + ownDeviceId, delayMs);
}

void RoomImpl::removeRemoteLocked(bool isScreen, const std::string &deviceId, int delayMs)
{
    // Whether a stream was found is not passed on; callers that need to know ask the RemoteStreams
    // object directly, as memberUnpublishLocked does.
    remoteStreams(isScreen).removeRemoteLocked(deviceId, delayMs);
}

} // namespace standin
