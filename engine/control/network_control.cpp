// The test control's view of the rooms' network side: what the connections
// saw, data sent by hand, the server's room destroyed, network conditions.

#include "core/errors.h"
#include "media/stamp.h"
#include "media/webrtc_peer.h"
#include "net/net.h"
#include "rooms/room.h"
#include "standin_control.h"

namespace standin {

namespace control {

uint64_t janusNumber(const std::string &id)
{
    return net::janusNumber(id);
}

std::vector<std::string> networkCandidates()
{
    return media::candidatesSeen();
}

std::vector<std::string> networkIceAgents()
{
    return media::iceAgentsSeen();
}

int sendRoomData(const std::string &roomId, const std::string &kind, const std::string &to,
                 const std::string &key, const std::string &payload)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    auto room = findRoomLocked(roomId);
    // Covers a room that is unknown, not joined, or joined while the engine has no network; past
    // this check the room's own result is passed on.
    if (!room || room->joinState != RoomImpl::Joined || !core().network)
        return kErrNotJoined;
    return room->networkSendDataLocked(kind, to, key, payload);
}

uint64_t networkFramesReceived(const std::string &roomId, const std::string &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    auto room = findRoomLocked(roomId);
    if (!room)
        return 0;
    const auto it = room->receptions.find(deviceId);
    // A reception can exist without a peer, so either step may end in null. Both cases give 0, the
    // same as an unknown room.
    const auto peer = it == room->receptions.end() ? nullptr : it->second->peer();
    return peer ? peer->framesDecoded() : 0;
}

DrawnStamps networkStamps(const std::string &roomId, const std::string &deviceId)
{
    DrawnStamps out;
    // The engine lock is held only while the source is looked up. The shared pointer keeps the
    // source alive afterwards, so its stamps are read without the lock.
    std::shared_ptr<VideoSource> source;
    {
        std::lock_guard<std::mutex> lock(core().mutex);
        auto room = findRoomLocked(roomId);
        if (!room)
            return out;
        // Nothing in the call says whether deviceId is a camera or a screen, so both sets are
        // searched; if both knew it, the screen would win, coming second.
        for (bool isScreen : {false, true}) {
            if (const RemoteStream *s = room->remoteStreams(isScreen).findRemoteLocked(deviceId))
                source = s->source;
        }
    }
    media::ReceivedStamps t;
    // Without a source or stamps the defaults go back, where a delay of -1 means that none was
    // measured.
    if (!source || !media::receivedStamps(source, &t))
        return out;
    out.read = t.read;
    out.first = t.first;
    out.last = t.last;
    out.steps = t.steps;
    out.unitSteps = t.unitSteps;
    out.backwards = t.backwards;
    out.firstDelayUs = t.firstDelayUs;
    out.lastDelayUs = t.lastDelayUs;
    out.lastCaptureUs = t.lastCaptureUs;
    return out;
}

bool readPictureStamp(const uint32_t *pixels, int width, int height, int stride, uint32_t *frame,
                      uint64_t *captureUs)
{
    media::Stamp st;
    // The outputs are written only once a stamp has been read, so on false the caller's values
    // stand as they were.
    if (!media::readStamp(pixels, width, height, stride, &st))
        return false;
    *frame = st.frame;
    *captureUs = st.captureUs;
    return true;
}

int networkKeepalives()
{
    return net::keepalivesAcknowledged();
}

bool destroyServerRoom(const std::string &roomId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    auto room = findRoomLocked(roomId);
    // A room can be joined without a link, and then there is no server to ask. True means the link
    // was asked, not that the room is already gone.
    if (!room || room->closed || room->joinState != RoomImpl::Joined || !room->link)
        return false;
    room->link->destroyOnServer();
    return true;
}

bool setNetworkCondition(const std::string &roomId, const std::string &member,
                         const std::string &stream, bool up, const NetworkCondition &condition)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    auto room = findRoomLocked(roomId);
    // Empty names are refused, not taken to mean any member or stream; "*" is for that.
    if (!room || room->closed || room->joinState != RoomImpl::Joined || member.empty() ||
        stream.empty())
        return false;
    room->setConditionLocked(member, stream, up, impairmentOf(condition));
    return true;
}

} // namespace control

} // namespace standin
