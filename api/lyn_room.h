#ifndef ORVO_LYN_ROOM_H
#define ORVO_LYN_ROOM_H

#include "lyn_types.h"

namespace orvo {
namespace lyn {

class IRoom
{
public:
    class IListener
    {
    public:
        virtual ~IListener() {}
        virtual void onJoinResult(Result result) = 0;
        virtual void onLeaveIndication(Result reason, const UserId &fromId) = 0;
        virtual void onPublicData(const char *data, uint32 len, const UserId &fromId) = 0;
        virtual void onPrivateData(const char *data, uint32 len, const UserId &fromId) = 0;
        virtual void onAppDataNotify(const String &key, const String &value) = 0;
        virtual void onRoomStatusNotify(RoomStatus status) = 0;
        virtual void onConnectionStatus(ConnectionStatus status) = 0;
        virtual void onOutgoingInviteStatusNotify(OutgoingInviteType type, std::string roomId,
                                                  std::string addr, OutgoingStatus status,
                                                  std::string msg) = 0;
        virtual void onStreamKeepAliveTimeoutNotify(std::string userId, std::string userName,
                                                    int mediaType, std::string deviceId,
                                                    int ssrc) = 0;
    };

    typedef void (*FuncJoinResult)(Result result);

    // Null for an empty or unusable id, or before the engine is initialised.
    static IRoom *obtain(const RoomId &roomId);

    virtual Result setListener(IListener *listener) = 0;
    virtual Result join(const User &user, const String &password, FuncJoinResult onResult) = 0;
    virtual Result leave(Result reason) = 0;
    // Hands the room back; the pointer must not be used afterwards.
    virtual void release() = 0;
    virtual bool isWorking() const = 0;
    virtual Result enableStats(bool enable) = 0;
    // Both stay valid until the next call of the same operation.
    virtual const RoomStats &getRoomStats() = 0;
    virtual const MediaStats &getMediaStats(const DeviceId &deviceId) = 0;
    virtual Result setOption(RoomOption option, void *value) = 0;
    virtual const RoomId &getRoomId() const = 0;

protected:
    virtual ~IRoom() {}
};

// What every media module of a room has.
class IModule
{
public:
    virtual IRoom *getRoom() = 0;
    virtual bool isSelfUser(const UserId &userId) = 0;
    virtual bool isSelfDevice(const DeviceId &deviceId) = 0;
    virtual UserId getOwnerId(const DeviceId &deviceId) = 0;

protected:
    virtual ~IModule() {}
};

} // namespace lyn
} // namespace orvo

#endif
