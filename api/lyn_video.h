/*
 * Declares the camera side of a room: a device interface for finding local cameras, and a module
 * for publishing, previewing, subscribing and drawing. A Camera from getCamera or getLocalCameras
 * can be passed to publishLocalCamera, while subscribed video goes by device id and is drawn on an
 * IVideoRender through attachRender. Publish and subscribe outcomes have callbacks on the
 * listener.
 */
#ifndef ORVO_LYN_VIDEO_H
#define ORVO_LYN_VIDEO_H

#include "lyn_render.h"
#include "lyn_room.h"

namespace orvo {
namespace lyn {

class ICameraDevice
{
public:
    virtual Result getLocalCameras(CamerasType &cameras) = 0;
    // This and getCamera return their value directly, so unlike the neighbouring calls they have
    // no Result with which to report a failure.
    virtual CapabilitiesType getCameraCapability(const DeviceId &deviceId) = 0;
    virtual Camera getCamera(const DeviceId &deviceId) = 0;
    virtual Result setDefaultCamera(const DeviceId &deviceId) = 0;

protected:
    // Protected, so the pointer from getCameraDevice cannot be deleted by its users.
    virtual ~ICameraDevice() {}
};

class IMVideo : public IModule
{
public:
    class IListener
    {
    public:
        virtual ~IListener() {}
        virtual void onCameraStatusNotify(CameraStatus status, const DeviceId &fromId) = 0;
        virtual void onCameraDataNotify(int level, const String &description,
                                        const DeviceId &fromId) = 0;
        virtual void onPublishCameraNotify(const Camera &camera) = 0;
        virtual void onUnpublishCameraNotify(const Camera &camera) = 0;
        virtual void onSubscribeResult(Result result, const DeviceId &fromId) = 0;
        virtual void onUnsubscribeResult(Result result, const DeviceId &fromId) = 0;
        virtual void onPublishLocalResult(Result result, const DeviceId &fromId) = 0;
        virtual void onUnpublishLocalResult(Result result, const DeviceId &fromId) = 0;
        virtual void onCameraCapabilityNotify(const DeviceId &fromId, int width, int height,
                                              int fps) = 0;
    };

    static IMVideo *getVideo(IRoom *room);

    virtual Result setListener(IListener *listener) = 0;
    virtual ICameraDevice *getCameraDevice() = 0;
    virtual Result getPublishedCameras(CamerasType &cameras) = 0;
    virtual Result attachRender(const DeviceId &deviceId, IVideoRender *render) = 0;
    // The two overloads differ only in argument type. A string literal selects this one, while
    // nullptr selects the render one, since a pointer conversion ranks above building a String.
    virtual Result detachRender(const DeviceId &deviceId) = 0;
    virtual Result detachRender(IVideoRender *render) = 0;
    virtual Result subscribe(const DeviceId &deviceId) = 0;
    virtual Result unsubscribe(const DeviceId &deviceId) = 0;
    virtual Result muteLocalCamera(const DeviceId &deviceId) = 0;
    virtual Result unmuteLocalCamera(const DeviceId &deviceId) = 0;
    virtual Result publishLocalCamera(const Camera &camera) = 0;
    // Like unpreviewLocalCamera, it takes no device id, so the caller cannot name one camera out
    // of several.
    virtual Result unpublishLocalCamera() = 0;
    virtual Result previewLocalCamera(const DeviceId &deviceId, IVideoRender *render) = 0;
    virtual Result unpreviewLocalCamera() = 0;
    // Bits per second.
    virtual Result setVideoBitrate(const DeviceId &deviceId, int minBitrate, int maxBitrate) = 0;
};

} // namespace lyn
} // namespace orvo

#endif
