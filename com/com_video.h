#ifndef COM_VIDEO_H
#define COM_VIDEO_H

#include <QWidget>

#include <functional>

#include "dlg_videobitrates.h"
#include "lyn_engine.h"
#include "lyn_video.h"
#include "videoview.h"

class QListWidget;

namespace Ui {
class Use_Video;
}

// The video panel: local cameras on the left, other members' cameras on the
// right. Every engine operation goes through an api_* hook of the binding.
class Com_Video : public QWidget, public orvo::lyn::IMVideo::IListener, public IGetMediaStats
{
    Q_OBJECT
    Q_INTERFACES(IGetMediaStats)
public:
    explicit Com_Video(QWidget *parent);
    ~Com_Video() override;

    void onAttach();
    void onDetach();
    void resetControls(bool enable);
    void fillCodecs();
    orvo::lyn::VideoCodec getCurrentCodec();
    orvo::lyn::CameraCapability getCurrentCapability();
    orvo::lyn::Camera getSelectedCameraParams();
    orvo::DeviceId getSelectedDeviceId(QListWidget *listw);
    int getRemoteCameraRowByDeviceId(const orvo::DeviceId &deviceId, bool remove);

public slots:
    bool on_previewCamera(bool preview);
    bool on_publishCamera(bool pub);
    bool on_muteCamera(bool mute);
    void on_setBitrate();
    void on_changeCapbility();
    void on_showLocalBitrates();
    bool on_subscribeRemote(bool sub);
    bool on_attachRemote(bool attach);
    void on_localCameras_itemChanged();

public:
    virtual void updateLocalCameras();
    virtual void updateRemotePublishedCameras();
    virtual void fillResolutions();
    virtual bool isAttach() = 0;
    virtual bool api_engineSetOption(orvo::lyn::EngineOption option, void *value) = 0;
    virtual bool api_isSelfDevice(const orvo::DeviceId &deviceId) = 0;
    virtual Result api_attachRender(const orvo::DeviceId &deviceId, IVideoView *view) = 0;
    virtual Result api_detachRender(const orvo::DeviceId &deviceId) = 0;
    virtual Result api_detachRender_1(IVideoView *view) = 0;
    virtual Result api_subscribe(const orvo::DeviceId &deviceId) = 0;
    virtual Result api_unsubscribe(const orvo::DeviceId &deviceId) = 0;
    virtual Result api_muteLocalCamera(const orvo::DeviceId &deviceId) = 0;
    virtual Result api_unmuteLocalCamera(const orvo::DeviceId &deviceId) = 0;
    virtual Result api_publishLocalCamera(const orvo::lyn::Camera &camera) = 0;
    virtual Result api_unpublishLocalCamera() = 0;
    virtual Result api_previewLocalCamera(const orvo::DeviceId &deviceId) = 0;
    virtual Result api_unpreviewLocalCamera() = 0;
    virtual Result api_setVideoBitrate(const orvo::DeviceId &deviceId, int min, int max) = 0;
    virtual Result api_changeCapability(const orvo::DeviceId &deviceId,
                                        const orvo::lyn::CameraCapability &capability) = 0;
    // Makes the camera with this id the engine's default one.
    virtual void api_switchIndexvideo(const orvo::DeviceId &deviceId) = 0;
    const orvo::lyn::MediaStats &getMediaStats() override = 0;
    virtual orvo::lyn::Camera api_getCamera(const orvo::DeviceId &deviceId) = 0;

    // Engine callbacks. They arrive on an engine thread; each body runs on
    // the GUI thread.
    void onCameraStatusNotify(orvo::lyn::CameraStatus status,
                              const orvo::DeviceId &fromId) override;
    void onCameraDataNotify(int level, const orvo::String &description,
                            const orvo::DeviceId &fromId) override;
    void onPublishCameraNotify(const orvo::lyn::Camera &camera) override;
    void onUnpublishCameraNotify(const orvo::lyn::Camera &camera) override;
    void onSubscribeResult(Result result, const orvo::DeviceId &fromId) override;
    void onUnsubscribeResult(Result result, const orvo::DeviceId &fromId) override;
    void onPublishLocalResult(Result result, const orvo::DeviceId &fromId) override;
    void onUnpublishLocalResult(Result result, const orvo::DeviceId &fromId) override;
    void onCameraCapabilityNotify(const orvo::DeviceId &fromId, int width, int height,
                                  int fps) override;

protected:
    void showPreviewing(bool on);
    void showPublished(bool on);
    void showPaused(bool on);
    void showSubscribed(bool on);
    void showRendered(bool on);
    // Starts or stops what follows a publication: the bitrate graph, and the
    // pause, which ends with it.
    void showLocalPublished(bool pub);
    // What an outcome of the engine says about our publication of `id`:
    // the button, the camera the panel acts on, the graph.
    void notePublished(bool pub, const orvo::DeviceId &id);
    void updateCurrentLocal();
    // Starts (with the selected camera, kept in *id) or stops (emptying
    // *id) a preview or publication, writing its line with the result.
    bool localCameraRequest(bool on, const std::function<Result(const orvo::lyn::Camera &)> &start,
                            const std::function<Result()> &stop, const QString &startText,
                            const QString &stopText, orvo::DeviceId *id);

    Ui::Use_Video *ui;
    IVideoView *localview_;
    IVideoView *remoteview_;
    // The camera that pause, KBps, the resolution switch and the statistics
    // act on: the published one, else the previewed one. Preview and
    // publication may be of two cameras, so each keeps its own.
    orvo::DeviceId curLocalId_;
    orvo::DeviceId previewId_;
    orvo::DeviceId publishId_;
    // Our unpublish was accepted: our camera's unpublish notification that
    // follows is its answer, not the engine ending the publication.
    bool unpublishAwaited_ = false;
    // Direction of the next resolution switch; the first press re-applies
    // the selected resolution.
    bool smallCapbility_ = false;
    orvo::DeviceId curRemoteId_;
    // Built on first use: the graph is not on screen at start, and building
    // it (the plot, the dialog's icons) is a good part of the start-up time.
    Dlg_VideoBitrates *localBitrates();
    Dlg_VideoBitrates *dlg_localvb_ = nullptr;
};

#endif
