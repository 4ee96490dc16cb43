#include "net/net.h"
#include "room.h"

using namespace orvo;
using namespace orvo::lyn;

namespace standin {

namespace {

// Runs `f` under the engine lock if the room still exists and is in the
// join that started the link; the link's events come on the signalling
// thread and reach the listeners through the room's channel.
template <typename F> void withJoin(const std::weak_ptr<RoomImpl> &weak, uint64_t generation, F f)
{
    auto room = weak.lock();
    if (!room)
        return;
    std::lock_guard<std::mutex> lock(core().mutex);
    if (room->joinGeneration != generation || room->closed || room->joinState == RoomImpl::Idle)
        return;
    f(*room);
}

} // namespace

void RoomImpl::joinNetworkLocked(const User &user, FuncJoinResult onResult, uint64_t generation)
{
    logLine("room %s: joining as %s (%s) on the room server as room %llu", cstr(id),
            cstr(user.userId), cstr(user.userName),
            static_cast<unsigned long long>(net::janusNumber(id)));
    slot->notify(kDelays.connectingMs, [](IListener *l) { l->onConnectionStatus(cs_connecting); });
    std::weak_ptr<RoomImpl> weak = weak_from_this();

    net::RoomLink::Events events;
    events.joined = [weak, generation, onResult](int result) {
        withJoin(weak, generation, [&](RoomImpl &r) {
            if (r.joinState != Joining)
                return;
            if (result == kOk) {
                r.joinState = Joined;
                r.roomTraffic = Traffic();
                r.mediaTraffic.clear();
                logLine("room %s: joined", cstr(r.id));
            } else {
                r.joinState = Idle;
                r.link.reset();
                ++r.joinGeneration;
                logLine("room %s: join failed with %d", cstr(r.id), result);
            }
            r.slot->notify(0, [result](IListener *l) {
                l->onConnectionStatus(result == kOk ? cs_connected : cs_connectFailed);
            });
            r.slot->notify(0, [result](IListener *l) { l->onJoinResult(result); });
            if (result == kOk)
                r.slot->notify(0, [](IListener *l) { l->onRoomStatusNotify(rs_opening); });
            if (onResult)
                r.slot->channel.post(0, [onResult, result] { onResult(result); });
        });
    };
    events.memberJoined = [weak, generation](const std::string &memberId, const std::string &name) {
        withJoin(weak, generation, [&](RoomImpl &r) {
            if (r.joinState != Joined || r.members.count(memberId))
                return;
            Member m;
            m.id = memberId;
            m.name = name.empty() ? memberId : name;
            r.members[memberId] = m;
            logLine("room %s: member %s (%s) joined", cstr(r.id), cstr(memberId), cstr(m.name));
        });
    };
    events.memberLeft = [weak, generation](const std::string &memberId, int reason) {
        withJoin(weak, generation, [&](RoomImpl &r) {
            if (!r.memberLeaveLocked(memberId))
                return;
            r.slot->notify(
                0, [reason, memberId](IListener *l) { l->onLeaveIndication(reason, memberId); });
        });
    };
    // The room ends for us: the server closed it or went away.
    auto ended = [weak, generation](bool roomClosed) {
        withJoin(weak, generation, [&](RoomImpl &r) {
            const std::string self = r.localUserId;
            const bool wasJoined = r.joinState == Joined;
            r.stopEverythingLocked();
            logLine("room %s: %s", cstr(r.id),
                    roomClosed ? "closed on the room server" : "the room server is gone");
            if (roomClosed)
                r.slot->notify(0, [](IListener *l) { l->onRoomStatusNotify(rs_closed); });
            r.slot->notify(0, [](IListener *l) { l->onConnectionStatus(cs_connectFailed); });
            const Result reason = roomClosed ? kErrRoomClosed : kErrServerLost;
            if (wasJoined)
                r.slot->notify(
                    0, [reason, self](IListener *l) { l->onLeaveIndication(reason, self); });
            else
                r.slot->notify(0, [reason](IListener *l) { l->onJoinResult(reason); });
        });
    };
    events.closed = [ended] { ended(true); };
    events.lost = [ended] { ended(false); };
    link = net::RoomLink::join(id, user.userId, user.userName, std::move(events));
}

namespace control {

uint64_t janusNumber(const std::string &id)
{
    return net::janusNumber(id);
}

int networkKeepalives()
{
    return net::keepalivesAcknowledged();
}

bool destroyServerRoom(const std::string &roomId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    auto room = findRoomLocked(roomId);
    if (!room || room->closed || room->joinState != RoomImpl::Joined || !room->link)
        return false;
    room->link->destroyOnServer();
    return true;
}

} // namespace control

} // namespace standin
