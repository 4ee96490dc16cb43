/*
 * Declares the entry point of the engine, an abstract class reached through a static Instance()
 * and started by init with a listener, a site and two keys. Both init and uninit return a Result
 * and have a matching listener callback. The listener's other callbacks carry a callId next to
 * their Result.
 */
#ifndef ORVO_LYN_ENGINE_H
#define ORVO_LYN_ENGINE_H

#include "lyn_types.h"

namespace orvo {
namespace lyn {

class ILYNEngine
{
public:
    class IListener
    {
    public:
        virtual ~IListener() {}
        virtual void onInitResult(Result result) = 0;
        virtual void onUninitResult(Result result) = 0;
        virtual void onGetRoomResult(uint32 callId, Result result, const RoomInfo &room) = 0;
        virtual void onFindRoomsResult(uint32 callId, Result result,
                                       const RoomInfosType &rooms) = 0;
        virtual void onScheduleRoomResult(uint32 callId, Result result, const RoomId &roomId) = 0;
        virtual void onCancelRoomResult(uint32 callId, Result result, const RoomId &roomId) = 0;
        virtual void onGetUsersCountResult(uint32 callId, Result result, uint32 count,
                                           const RoomId &roomId) = 0;
        virtual void onCallOutgoingDeviceResult(uint32 callId, Result result,
                                                const UserId &userId) = 0;
        // Neither mix-record callback names a room or user, so callId is all that tells one call
        // from another.
        virtual void onStartMixrecord(uint32 callId, Result result) = 0;
        virtual void onStopMixrecord(uint32 callId, Result result) = 0;
    };

    static ILYNEngine *Instance();
    static Result setLogParams(const String &params, const String &filename);
    // An English sentence for any code (a generic one for unknown codes).
    static String getErrorMessage(Result code);

    // The listener can only be given here, since the interface has no separate setter for it.
    virtual Result init(IListener *listener, const String &site, const String &accessKey,
                        const String &secretKey) = 0;
    virtual Result uninit() = 0;
    virtual bool isWorking() const = 0;
    // `value` only has to live for the duration of the call.
    virtual Result setOption(EngineOption option, void *value) = 0;

protected:
    // Protected, so the pointer from Instance() cannot be deleted by its users.
    virtual ~ILYNEngine() {}
};

} // namespace lyn
} // namespace orvo

#endif
