/*
 * Connects the generic panel logic of Com_Video to the engine's video module. onAttach() fetches
 * the module from a room and registers the panel with it; until onDetach() the overrides pass
 * their work to module_. While there is no module, those that need one return kNoRoomObject, false
 * or an empty value, or simply do nothing. The overrides that fill lists run the base version
 * first and then append what the module reports.
 */
#include "use_video.h"
#include "ui_use_video.h"

#include <QVector3D>

#include "log2ui.h"

using namespace orvo::lyn;
using orvo::DeviceId;

// getMediaStats() returns a reference, so its "nothing to report" answer has to outlive the call.
static const MediaStats g_emptyMediaStats;

Use_Video::Use_Video(QWidget *parent) : Com_Video(parent) {}

// The registration unregisters the panel: no callback reaches it once gone.
Use_Video::~Use_Video() = default;

void Use_Video::onAttach(IRoom *room)
{
    // A null room is passed on as a null module, so getVideo() is only called with a room.
    module_.attach(room ? IMVideo::getVideo(room) : nullptr, this);
    // The module is in place before the base class runs, so overrides it calls from here find the
    // panel attached.
    Com_Video::onAttach();
}

void Use_Video::onDetach()
{
    // Released before the base class does its own part, so overrides called from there take their
    // detached branch.
    module_.reset();
    Com_Video::onDetach();
}

bool Use_Video::isAttach()
{
    return bool(module_);
}

void Use_Video::updateLocalCameras()
{
    if (!isAttach())
        return;
    Com_Video::updateLocalCameras();
    CamerasType cameras;
    module_->getCameraDevice()->getLocalCameras(cameras);
    for (const Camera &camera : cameras)
        QListWidgetAddItem(ui->lst_video_localCameras, camera.name, camera.id);
}

void Use_Video::updateRemotePublishedCameras()
{
    if (!isAttach())
        return;
    Com_Video::updateRemotePublishedCameras();
    CamerasType cameras;
    module_->getPublishedCameras(cameras);
    for (const Camera &camera : cameras) {
        // This device's own cameras are left out, so the list offers only those of other members.
        if (!api_isSelfDevice(camera.id))
            QListWidgetAddItem(ui->lst_video_remotePublishedCameras, camera.name, camera.id);
    }
}

void Use_Video::fillResolutions()
{
    if (!isAttach())
        return;
    Com_Video::fillResolutions();
    // Capabilities belong to one camera: with none selected, the box stays as the base class left
    // it.
    const DeviceId selId = getSelectedDeviceId(ui->lst_video_localCameras);
    if (selId.empty())
        return;
    const CapabilitiesType caps = module_->getCameraDevice()->getCameraCapability(selId);
    for (const CameraCapability &cap : caps) {
        // The label reads like "1280x720 30"; the item data carries the same width, height and
        // frame rate as x, y and z, so no reader has to parse the label.
        ui->cbo_video_resolutions->addItem(
            QString::asprintf("%dx%d %d", static_cast<int>(cap.width), static_cast<int>(cap.height),
                              static_cast<int>(cap.maxFPS)),
            QVector3D(cap.width, cap.height, cap.maxFPS));
    }
}

bool Use_Video::api_engineSetOption(EngineOption option, void *value)
{
    // Options go to the engine singleton, not to a room, so this works while detached too.
    ILYNEngine::Instance()->setOption(option, value);
    return true;
}

bool Use_Video::api_isSelfDevice(const DeviceId &deviceId)
{
    if (!isAttach())
        return false;
    return module_->isSelfDevice(deviceId);
}

Result Use_Video::api_attachRender(const DeviceId &deviceId, IVideoView *view)
{
    if (!module_)
        return kNoRoomObject;
    // The view must not be null. Asking for its render can do real work: CVideoView2 makes its
    // native window and rendering objects here if they were still waiting for the view to be
    // shown.
    return module_->attachRender(deviceId, view->getRender());
}

Result Use_Video::api_detachRender(const DeviceId &deviceId)
{
    if (!module_)
        return kNoRoomObject;
    return module_->detachRender(deviceId);
}

// Detaches by render target instead of by device, for a caller that knows the view but not whose
// picture it shows.
Result Use_Video::api_detachRender_1(IVideoView *view)
{
    if (!module_)
        return kNoRoomObject;
    return module_->detachRender(view->getRender());
}

Result Use_Video::api_subscribe(const DeviceId &deviceId)
{
    if (!module_)
        return kNoRoomObject;
    return module_->subscribe(deviceId);
}

Result Use_Video::api_unsubscribe(const DeviceId &deviceId)
{
    if (!module_)
        return kNoRoomObject;
    return module_->unsubscribe(deviceId);
}

Result Use_Video::api_muteLocalCamera(const DeviceId &deviceId)
{
    if (!module_)
        return kNoRoomObject;
    return module_->muteLocalCamera(deviceId);
}

Result Use_Video::api_unmuteLocalCamera(const DeviceId &deviceId)
{
    if (!module_)
        return kNoRoomObject;
    return module_->unmuteLocalCamera(deviceId);
}

Result Use_Video::api_publishLocalCamera(const Camera &camera)
{
    if (!module_)
        return kNoRoomObject;
    return module_->publishLocalCamera(camera);
}

Result Use_Video::api_unpublishLocalCamera()
{
    if (!module_)
        return kNoRoomObject;
    return module_->unpublishLocalCamera();
}

Result Use_Video::api_previewLocalCamera(const DeviceId &deviceId)
{
    if (!module_)
        return kNoRoomObject;
    // Unlike api_attachRender(), the target is not a parameter: the preview draws into localview_,
    // which must be set by then.
    return module_->previewLocalCamera(deviceId, localview_->getRender());
}

Result Use_Video::api_unpreviewLocalCamera()
{
    if (!module_)
        return kNoRoomObject;
    return module_->unpreviewLocalCamera();
}

Result Use_Video::api_setVideoBitrate(const DeviceId &deviceId, int min, int max)
{
    if (!module_)
        return kNoRoomObject;
    return module_->setVideoBitrate(deviceId, min, max);
}

Result Use_Video::api_changeCapability(const DeviceId &, const CameraCapability &)
{
    return 0;
}

void Use_Video::api_switchIndexvideo(const DeviceId &deviceId)
{
    // An empty id means no camera was chosen, and the default then stays as it is.
    if (!isAttach() || deviceId.empty())
        return;
    module_->getCameraDevice()->setDefaultCamera(deviceId);
}

// The reference leads to stats_, which the next call overwrites; a caller that wants to keep the
// values must copy them.
const MediaStats &Use_Video::getMediaStats()
{
    if (!isAttach() || curLocalId_.empty())
        return g_emptyMediaStats;
    stats_ = module_->getRoom()->getMediaStats(curLocalId_);
    return stats_;
}

Camera Use_Video::api_getCamera(const DeviceId &deviceId)
{
    if (!module_)
        return Camera();
    return module_->getCameraDevice()->getCamera(deviceId);
}
