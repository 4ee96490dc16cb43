/*
 * Keeps two records, the streams others publish and our subscriptions to them, which end
 * separately: a subscription outlives its publication, flagged true, until it is unsubscribed,
 * renewed or cleared. Renders are routed only to live subscriptions or, through the module's hook,
 * to our own streams. Every method works on state under the engine mutex, and the virtual hooks
 * carry what the listener must hear.
 */
#include "remote_streams.h"

#include <algorithm>

#include "room.h"

using namespace orvo;
using namespace orvo::lyn;

namespace standin {

// The pointer goes into the vector, so it holds only until the next add, remove or clear.
const RemoteStream *RemoteStreams::findRemoteLocked(const std::string &deviceId) const
{
    const auto it = std::find_if(remote.begin(), remote.end(),
                                 [&](const RemoteStream &s) { return s.id == deviceId; });
    return it == remote.end() ? nullptr : &*it;
}

bool RemoteStreams::receivingLocked(const std::string &deviceId) const
{
    const auto sub = subscriptions.find(deviceId);
    return sub != subscriptions.end() && !sub->second;
}

// Multiplying before dividing keeps small rates from rounding down to nothing: 1000 gives 950 to
// 1000, and 10 gives 9 to 10.
int RemoteStreams::receiveRateLocked(const RemoteStream &s)
{
    if (s.loopback)
        return 0;
    return randomLocked(s.bitrate * 95 / 100, s.bitrate);
}

// Does not look for a stream with the same id; lookups would find the first. An ended subscription
// to this id is not revived: the application has to subscribe again.
void RemoteStreams::addRemoteLocked(const RemoteStream &s, int delayMs)
{
    remote.push_back(s);
    announceRemoteLocked(s, delayMs);
}

bool RemoteStreams::removeRemoteLocked(const std::string &deviceId, int delayMs)
{
    const auto it = std::find_if(remote.begin(), remote.end(),
                                 [&](const RemoteStream &s) { return s.id == deviceId; });
    if (it == remote.end())
        return false;
    // Copied because the erase destroys the element, while the source and the listener's notice
    // are still needed below.
    const RemoteStream s = *it;
    remote.erase(it);
    if (s.overWire)
        keepRunning(s.source, false);
    const auto sub = subscriptions.find(deviceId);
    // Has to be read before the flag is set, or the listener would never learn that we were
    // receiving the stream.
    const bool ended = sub != subscriptions.end() && !sub->second;
    if (sub != subscriptions.end())
        sub->second = true;
    streamsRoom_.networkUnsubscribeLocked(deviceId);
    streamsRoom_.unrouteDeviceLocked(deviceId);
    retractRemoteLocked(s, ended, delayMs);
    logLine("room %s: %s %s unpublished", cstr(streamsRoom_.id), kind_.word, cstr(deviceId));
    return true;
}

// Refusals return at once and leave *result unwritten. A fault planned for the result returns kOk
// with its code in *result, and no subscription is made.
Result RemoteStreams::subscribeRemoteLocked(const DeviceId &deviceId, Result *result)
{
    RoomImpl &room = streamsRoom_;
    if (const Result r = roomGateLocked(room, true, "subscribe"))
        return r;
    if (deviceId.empty())
        return kErrInvalidArgument;
    if (room.isSelfUserLocked(RoomImpl::ownerOf(deviceId)))
        return kErrOwnDevice;
    if (!findRemoteLocked(deviceId))
        return kErrUnknownDevice;
    // A subscription whose publication ended does not count as receiving, so a stream published
    // anew under the same id can be subscribed without an unsubscribe first.
    if (receivingLocked(deviceId))
        return kErrAlreadySubscribed;
    const FaultPlan fault = takeFaultLocked(kind_.subscribeOp);
    if (fault.code && !fault.inResult)
        return fault.code;
    *result = fault.code;
    if (*result == kOk) {
        // Creates the entry or clears the ended mark left by an earlier publication.
        subscriptions[deviceId] = false;
        room.networkSubscribeLocked(deviceId);
        logLine("room %s: subscribed %s %s", cstr(room.id), kind_.word, cstr(deviceId));
    }
    return kOk;
}

Result RemoteStreams::unsubscribeRemoteLocked(const DeviceId &deviceId, bool *ended, Result *result)
{
    RoomImpl &room = streamsRoom_;
    if (const Result r = roomGateLocked(room, true, "unsubscribe"))
        return r;
    // Only the subscription is looked up, not the stream, which may already be gone from the list.
    const auto sub = subscriptions.find(deviceId);
    if (sub == subscriptions.end())
        return kErrNotSubscribed;
    const FaultPlan fault = takeFaultLocked(kind_.unsubscribeOp);
    if (fault.code && !fault.inResult)
        return fault.code;
    *ended = sub->second;
    *result = fault.code;
    // A failure told through the result keeps the subscription and its routes, so the call can be
    // repeated.
    if (*result != kOk)
        return kOk;
    subscriptions.erase(sub);
    room.networkUnsubscribeLocked(deviceId);
    room.unrouteDeviceLocked(deviceId);
    logLine("room %s: unsubscribed %s %s", cstr(room.id), kind_.word, cstr(deviceId));
    return kOk;
}

// Joining is not required by the gate, which leaves it to attachOwnLocked whether our own stream
// can be shown before a join.
Result RemoteStreams::attachRenderLocked(const DeviceId &deviceId, IVideoRender *render)
{
    if (const Result r = roomGateLocked(streamsRoom_, false, "attachRender"))
        return r;
    const FaultPlan fault = takeFaultLocked(control::Op::AttachRender);
    if (fault.code)
        return fault.code;
    if (deviceId.empty())
        return kErrInvalidArgument;
    if (!render || !isLiveRender(render))
        return kErrInvalidRender;
    Result own = kOk;
    if (attachOwnLocked(deviceId, render, &own))
        return own;
    const RemoteStream *s = findRemoteLocked(deviceId);
    const auto sub = subscriptions.find(deviceId);
    if (sub == subscriptions.end())
        return s ? kErrNotSubscribed : kErrUnknownDevice;
    // The flag decides even when the stream is listed again: after unpublish and republish,
    // attaching fails here until a new subscribe sets it back to false.
    if (sub->second || !s) // the publisher went away
        return kErrNoStream;
    streamsRoom_.routeLocked(render, deviceId, s->source);
    logLine("room %s: render %p shows %s", cstr(streamsRoom_.id), static_cast<void *>(render),
            cstr(deviceId));
    return kOk;
}

Result RemoteStreams::detachRenderLocked(IVideoRender *render)
{
    if (const Result r = roomGateLocked(streamsRoom_, false, "detachRender"))
        return r;
    if (!render || !isLiveRender(render))
        return kErrInvalidRender;
    streamsRoom_.unrouteRenderLocked(render);
    return kOk;
}

// Unlike removeRemoteLocked, this leaves routes and network subscriptions alone;
// stopEverythingLocked takes the routes down itself.
void RemoteStreams::clearRemoteLocked()
{
    for (const RemoteStream &s : remote) {
        if (s.overWire)
            keepRunning(s.source, false);
    }
    remote.clear();
    subscriptions.clear();
}

} // namespace standin
