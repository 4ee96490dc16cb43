/*
 * Declares screen sharing for a room: listing what can be shared, publishing it, and subscribing
 * to and drawing screens by device id. An entry filled in by getScreenWindows has the type
 * publishScreen takes, and attachRender ties a device id to a render made by IVideoRenderView.
 * Publish and subscribe requests each have a result callback on the listener.
 */
#ifndef ORVO_LYN_SCREEN_H
#define ORVO_LYN_SCREEN_H

#include "lyn_render.h"
#include "lyn_room.h"

namespace orvo {
namespace lyn {

class IMScreen : public IModule
{
public:
    class IListener
    {
    public:
        virtual ~IListener() {}
        virtual void onScreenStatusNotify(ScreenStatus status, const DeviceId &fromId) = 0;
        virtual void onScreenDataNotify(int level, const String &description,
                                        const DeviceId &fromId) = 0;
        virtual void onPublishScreenNotify(const ScreenWindow &screen) = 0;
        virtual void onUnpublishScreenNotify(const ScreenWindow &screen) = 0;
        virtual void onSubscribeScreenResult(Result result, const DeviceId &fromId) = 0;
        virtual void onUnsubscribeScreenResult(Result result, const DeviceId &fromId) = 0;
        virtual void onPublishScreenResult(Result result, const DeviceId &fromId) = 0;
        virtual void onUnpublishScreenResult(Result result, const DeviceId &fromId) = 0;
    };

    static IMScreen *getScreen(IRoom *room);

    virtual Result setListener(IListener *listener) = 0;
    virtual Result getScreenWindows(ScreensType &screens) = 0;
    virtual Result publishScreen(const ScreenWindow &screen) = 0;
    // Takes no device id, so a caller cannot choose between several published screens.
    virtual Result unpublishScreen() = 0;
    virtual Result subscribe(const DeviceId &deviceId) = 0;
    virtual Result unsubscribe(const DeviceId &deviceId) = 0;
    virtual Result attachRender(const DeviceId &deviceId, IVideoRender *render) = 0;
    // Goes by the render and not by device id, so the caller has to keep the pointer it attached.
    virtual Result detachRender(IVideoRender *render) = 0;
    // Bits per second.
    virtual Result setScreenBitrate(const DeviceId &deviceId, int minBitrate, int maxBitrate) = 0;
};

} // namespace lyn
} // namespace orvo

#endif
