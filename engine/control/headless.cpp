// Reception without a view, for a member with no window (lyn_member): its
// received pictures are still decoded, drawn nowhere and read.

#include "rooms/room.h"
#include "standin_control.h"

namespace standin {
namespace control {

bool receiveWithoutView(const std::string &roomId, const std::string &deviceId, bool on)
{
    std::shared_ptr<VideoSource> source;
    {
        std::lock_guard<std::mutex> lock(core().mutex);
        auto room = findRoomLocked(roomId);
        if (!room)
            return false;
        for (bool isScreen : {false, true}) {
            if (const RemoteStream *s = room->remoteStreams(isScreen).findRemoteLocked(deviceId))
                source = s->source;
        }
    }
    // The drawing thread's lock: not under the engine's.
    if (source)
        keepRunning(source, on);
    return source != nullptr;
}

} // namespace control
} // namespace standin
