#include "use_video.h"
#include "ui_use_video.h"

#include <QVector3D>

#include "log2ui.h"

using namespace orvo::lyn;
using orvo::DeviceId;

static const MediaStats g_emptyMediaStats;

Use_Video::Use_Video(QWidget *parent) : Com_Video(parent), module_(nullptr)
{
    Q_UNUSED(vlayout_x_);
}

Use_Video::~Use_Video()
{
    // No callback may reach the panel once it is gone.
    if (module_)
        module_->setListener(nullptr);
}

void Use_Video::onAttach(IRoom *room)
{
    if (!room) {
        module_ = nullptr;
    } else {
        module_ = IMVideo::getVideo(room);
        if (module_)
            module_->setListener(this);
    }
    Com_Video::onAttach();
}

void Use_Video::onDetach()
{
    if (module_) {
        module_->setListener(nullptr);
        module_ = nullptr;
    }
    Com_Video::onDetach();
}

bool Use_Video::isAttach()
{
    return module_ != nullptr;
}

void Use_Video::updateLocalCameras()
{
    if (!isAttach())
        return;
    Com_Video::updateLocalCameras();
    CamerasType cameras;
    module_->getCameraDevice()->getLocalCameras(cameras);
    for (const Camera &camera : cameras)
        QListWidgetAddItem(ui->lst_video_localCameras, camera.name.c_str(), camera.id.c_str());
}

void Use_Video::updateRemotePublishedCameras()
{
    if (!isAttach())
        return;
    Com_Video::updateRemotePublishedCameras();
    CamerasType cameras;
    module_->getPublishedCameras(cameras);
    for (const Camera &camera : cameras) {
        if (!api_isSelfDevice(camera.id))
            QListWidgetAddItem(ui->lst_video_remotePublishedCameras, camera.name.c_str(),
                               camera.id.c_str());
    }
}

void Use_Video::fillResolutions()
{
    if (!isAttach())
        return;
    Com_Video::fillResolutions();
    const DeviceId selId = getSelectedDeviceId(ui->lst_video_localCameras);
    if (selId.empty())
        return;
    const CapabilitiesType caps = module_->getCameraDevice()->getCameraCapability(selId);
    for (const CameraCapability &cap : caps) {
        ui->cbo_video_resolutions->addItem(
            QString::asprintf("%dx%d %d", static_cast<int>(cap.width), static_cast<int>(cap.height),
                              static_cast<int>(cap.maxFPS)),
            QVector3D(cap.width, cap.height, cap.maxFPS));
    }
}

bool Use_Video::api_engineSetOption(EngineOption option, void *value)
{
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
    return module_->attachRender(deviceId, view->getRender());
}

Result Use_Video::api_detachRender(const DeviceId &deviceId)
{
    return module_->detachRender(deviceId);
}

Result Use_Video::api_detachRender_1(IVideoView *view)
{
    return module_->detachRender(view->getRender());
}

Result Use_Video::api_subscribe(const DeviceId &deviceId)
{
    return module_->subscribe(deviceId);
}

Result Use_Video::api_unsubscribe(const DeviceId &deviceId)
{
    return module_->unsubscribe(deviceId);
}

Result Use_Video::api_muteLocalCamera(const DeviceId &deviceId)
{
    return module_->muteLocalCamera(deviceId);
}

Result Use_Video::api_unmuteLocalCamera(const DeviceId &deviceId)
{
    return module_->unmuteLocalCamera(deviceId);
}

Result Use_Video::api_publishLocalCamera(const Camera &camera)
{
    return module_->publishLocalCamera(camera);
}

Result Use_Video::api_unpublishLocalCamera()
{
    return module_->unpublishLocalCamera();
}

Result Use_Video::api_previewLocalCamera(const DeviceId &deviceId)
{
    return module_->previewLocalCamera(deviceId, localview_->getRender());
}

Result Use_Video::api_unpreviewLocalCamera()
{
    return module_->unpreviewLocalCamera();
}

Result Use_Video::api_setVideoBitrate(const DeviceId &deviceId, int min, int max)
{
    return module_->setVideoBitrate(deviceId, min, max);
}

Result Use_Video::api_changeCapability(const DeviceId &, const CameraCapability &)
{
    return 0;
}

void Use_Video::api_switchIndexvideo(int index)
{
    if (!isAttach())
        return;
    ICameraDevice *device = module_->getCameraDevice();
    CamerasType cameras;
    device->getLocalCameras(cameras);
    if (index >= 0 && index < static_cast<int>(cameras.size()))
        device->setDefaultCamera(cameras[static_cast<size_t>(index)].id);
}

const MediaStats &Use_Video::getMediaStats()
{
    if (!isAttach() || curLocalId_.empty())
        return g_emptyMediaStats;
    stats_ = module_->getRoom()->getMediaStats(curLocalId_);
    return stats_;
}

Camera Use_Video::api_getCamera(const DeviceId &deviceId)
{
    return module_->getCameraDevice()->getCamera(deviceId);
}
