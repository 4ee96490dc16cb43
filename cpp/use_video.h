#ifndef USE_VIDEO_H
#define USE_VIDEO_H

#include "com_video.h"
#include "listenerregistration.h"
#include "lyn_room.h"

// The video panel bound to the engine's video module of a joined room.
class Use_Video : public Com_Video
{
    Q_OBJECT
public:
    explicit Use_Video(QWidget *parent);
    ~Use_Video() override;

    void onAttach(orvo::lyn::IRoom *room);
    void onDetach();

    bool isAttach() override;
    void updateLocalCameras() override;
    void updateRemotePublishedCameras() override;
    void fillResolutions() override;
    bool api_engineSetOption(orvo::lyn::EngineOption option, void *value) override;
    bool api_isSelfDevice(const orvo::DeviceId &deviceId) override;
    Result api_attachRender(const orvo::DeviceId &deviceId, IVideoView *view) override;
    Result api_detachRender(const orvo::DeviceId &deviceId) override;
    Result api_detachRender_1(IVideoView *view) override;
    Result api_subscribe(const orvo::DeviceId &deviceId) override;
    Result api_unsubscribe(const orvo::DeviceId &deviceId) override;
    Result api_muteLocalCamera(const orvo::DeviceId &deviceId) override;
    Result api_unmuteLocalCamera(const orvo::DeviceId &deviceId) override;
    Result api_publishLocalCamera(const orvo::lyn::Camera &camera) override;
    Result api_unpublishLocalCamera() override;
    Result api_previewLocalCamera(const orvo::DeviceId &deviceId) override;
    Result api_unpreviewLocalCamera() override;
    Result api_setVideoBitrate(const orvo::DeviceId &deviceId, int min, int max) override;
    Result api_changeCapability(const orvo::DeviceId &deviceId,
                                const orvo::lyn::CameraCapability &capability) override;
    void api_switchIndexvideo(const orvo::DeviceId &deviceId) override;
    const orvo::lyn::MediaStats &getMediaStats() override;
    orvo::lyn::Camera api_getCamera(const orvo::DeviceId &deviceId) override;

private:
    // The video module of the attached room, with this panel registered.
    ListenerRegistration<orvo::lyn::IMVideo, orvo::lyn::IMVideo::IListener> module_;
    // The room's record is only valid until its next query; the graph reads
    // this copy instead.
    orvo::lyn::MediaStats stats_;
};

#endif
