#include "com_video.h"
#include "ui_use_video.h"

#include <QDebug>
#include <QIntValidator>
#include <QVector3D>

#include "deviceid.h"
#include "guithread.h"
#include "log2ui.h"
#include "toggle.h"
#include "videoview2.h"

using namespace orvo::lyn;
using orvo::DeviceId;

Com_Video::Com_Video(QWidget *parent)
    : QWidget(parent), ui(new Ui::Use_Video), localview_(nullptr), remoteview_(nullptr)
{
    ui->setupUi(this);

    auto *local = new CVideoView2(ui->lst_video_localview, 0);
    auto *remote = new CVideoView2(ui->lst_video_remoteview, 1);
    local->updateViewSizeWhenShown(ui->lst_video_localview->width(),
                                   ui->lst_video_localview->height());
    remote->updateViewSizeWhenShown(ui->lst_video_remoteview->width(),
                                    ui->lst_video_remoteview->height());
    localview_ = local;
    remoteview_ = remote;
    localview_->setScalingType(IVideoRenderView::Scale_Aspect_Fit);
    remoteview_->setScalingType(IVideoRenderView::Scale_Aspect_Fit);

    resetControls(false);

    // Every slot is connected here, not by name (the form turns that pass
    // off): their names match no widget, and the pass would warn at every
    // start.
    connect(ui->btn_video_previewLocal_un, &QPushButton::toggled, this,
            &Com_Video::on_previewCamera);
    connect(ui->btn_video_publishLocal_un, &QPushButton::toggled, this,
            &Com_Video::on_publishCamera);
    connect(ui->btn_video_muteLocal_un, &QPushButton::toggled, this, &Com_Video::on_muteCamera);
    connect(ui->btn_video_setBitrate, &QPushButton::clicked, this, &Com_Video::on_setBitrate);
    connect(ui->btn_video_showBitrates, &QPushButton::clicked, this,
            &Com_Video::on_showLocalBitrates);
    connect(ui->btn_video_changeCapbility, &QPushButton::clicked, this,
            &Com_Video::on_changeCapbility);

    ui->edt_video_bitrate->setValidator(new QIntValidator(10, 800, this));
    ui->edt_video_bitrate->setText(QStringLiteral("50"));

    connect(ui->btn_video_subscribeRemote_un, &QPushButton::toggled, this,
            &Com_Video::on_subscribeRemote);
    connect(ui->btn_video_attachRemote_un, &QPushButton::toggled, this,
            &Com_Video::on_attachRemote);

    fillCodecs();

    connect(ui->lst_video_localCameras, &QListWidget::itemSelectionChanged, this,
            &Com_Video::on_localCameras_itemChanged);
}

Com_Video::~Com_Video()
{
    delete ui;
}

void Com_Video::onAttach()
{
    resetControls(true);
    updateLocalCameras();
    updateRemotePublishedCameras();
}

void Com_Video::onDetach()
{
    // The cameras of a room that is gone can no longer be acted on.
    previewId_.clear();
    publishId_.clear();
    updateCurrentLocal();
    unpublishAwaited_ = false;
    curRemoteId_.clear();
    smallCapbility_ = false;
    resetControls(false);
    // Emptied here, not by the binding's refresh (which needs a module): the
    // devices listed belong to the room that is gone.
    Com_Video::updateLocalCameras();
    Com_Video::updateRemotePublishedCameras();
    if (dlg_localvb_)
        dlg_localvb_->stop();
}

Dlg_VideoBitrates *Com_Video::localBitrates()
{
    if (!dlg_localvb_)
        dlg_localvb_ = new Dlg_VideoBitrates(this, this);
    return dlg_localvb_;
}

void Com_Video::showPreviewing(bool on)
{
    SetToggle(ui->btn_video_previewLocal_un, on, QStringLiteral("取消预览"),
              QStringLiteral("预览"));
}

void Com_Video::showPublished(bool on)
{
    SetToggle(ui->btn_video_publishLocal_un, on, QStringLiteral("取消发布"),
              QStringLiteral("发布"));
}

void Com_Video::showPaused(bool on)
{
    SetToggle(ui->btn_video_muteLocal_un, on, QStringLiteral("出流"), QStringLiteral("暂停"));
}

void Com_Video::showSubscribed(bool on)
{
    SetToggle(ui->btn_video_subscribeRemote_un, on, QStringLiteral("取消订阅"),
              QStringLiteral("订阅"));
}

void Com_Video::showRendered(bool on)
{
    SetToggle(ui->btn_video_attachRemote_un, on, QStringLiteral("取消渲染"),
              QStringLiteral("渲染"));
}

void Com_Video::updateCurrentLocal()
{
    curLocalId_ = publishId_.empty() ? previewId_ : publishId_;
}

void Com_Video::resetControls(bool enable)
{
    // Shows a camera side that has nothing running; no request is made.
    showPreviewing(false);
    showPublished(false);
    showPaused(false);
    showSubscribed(false);
    showRendered(false);

    ui->btn_video_previewLocal_un->setEnabled(enable);
    ui->btn_video_publishLocal_un->setEnabled(enable);
    ui->btn_video_muteLocal_un->setEnabled(enable);
    ui->btn_video_subscribeRemote_un->setEnabled(enable);
    ui->btn_video_attachRemote_un->setEnabled(enable);
    ui->btn_video_setBitrate->setEnabled(enable);

    ui->cbo_video_resolutions->clear();
    ui->cbo_video_resolutions->setEnabled(enable);
    ui->cbo_video_codecs->setEnabled(enable);
    ui->btn_video_showBitrates->setEnabled(enable);
}

void Com_Video::fillCodecs()
{
    ui->cbo_video_codecs->addItem(QStringLiteral("H264"), static_cast<int>(codec_h264));
    ui->cbo_video_codecs->addItem(QStringLiteral("VP8"), static_cast<int>(codec_vp8));
    ui->cbo_video_codecs->addItem(QStringLiteral("H265"), static_cast<int>(codec_h265));
}

VideoCodec Com_Video::getCurrentCodec()
{
    return static_cast<VideoCodec>(ui->cbo_video_codecs->currentData(Qt::UserRole).toInt());
}

CameraCapability Com_Video::getCurrentCapability()
{
    // The item keeps (width, height, rate) as a float vector; every one of
    // them is a small whole number, read back as such.
    const QVector3D v = ui->cbo_video_resolutions->currentData(Qt::UserRole).value<QVector3D>();
    CameraCapability capability;
    capability.width = static_cast<uint32>(qMax(0, qRound(v.x())));
    capability.height = static_cast<uint32>(qMax(0, qRound(v.y())));
    capability.maxFPS = static_cast<uint32>(qMax(0, qRound(v.z())));
    return capability;
}

Camera Com_Video::getSelectedCameraParams()
{
    Camera camera;
    const DeviceId id = getSelectedDeviceId(ui->lst_video_localCameras);
    qDebug() << "selfId = " << bareText(id);
    if (id.empty())
        return camera;
    camera = api_getCamera(id);
    camera.publishedQualities.setStreamOptions(stream_main, getCurrentCapability(),
                                               getCurrentCodec());
    return camera;
}

DeviceId Com_Video::getSelectedDeviceId(QListWidget *listw)
{
    return SelectedDeviceId(listw);
}

int Com_Video::getRemoteCameraRowByDeviceId(const DeviceId &deviceId, bool remove)
{
    QListWidget *list = ui->lst_video_remotePublishedCameras;
    const int row = DeviceRow(list, deviceId);
    if (row >= 0 && remove)
        delete list->takeItem(row);
    return row;
}

void Com_Video::updateLocalCameras()
{
    ui->lst_video_localCameras->clear();
}

void Com_Video::updateRemotePublishedCameras()
{
    ui->lst_video_remotePublishedCameras->clear();
}

void Com_Video::fillResolutions()
{
    ui->cbo_video_resolutions->clear();
}

bool Com_Video::on_previewCamera(bool preview)
{
    const bool done = localCameraRequest(
        preview, [this](const Camera &camera) { return api_previewLocalCamera(camera.id); },
        [this] { return api_unpreviewLocalCamera(); }, QStringLiteral(" 预览视频 "),
        QStringLiteral(" 取消预览视频 "), &previewId_);
    showPreviewing(done ? preview : !preview);
    return done;
}

bool Com_Video::on_publishCamera(bool pub)
{
    const bool done = localCameraRequest(
        pub, [this](const Camera &camera) { return api_publishLocalCamera(camera); },
        [this] { return api_unpublishLocalCamera(); }, QStringLiteral(" 发布视频 "),
        QStringLiteral(" 取消发布视频 "), &publishId_);
    showPublished(done ? pub : !pub);
    if (done) {
        if (!pub)
            unpublishAwaited_ = true;
        showLocalPublished(pub);
    }
    return done;
}

bool Com_Video::localCameraRequest(bool on, const std::function<Result(const Camera &)> &start,
                                   const std::function<Result()> &stop, const QString &startText,
                                   const QString &stopText, DeviceId *id)
{
    if (!isAttach())
        return false;
    if (!on) {
        const Result ret = stop();
        qDebug() << QStringLiteral("---- Video ") << stopText << OutputWithRet(ret);
        if (ret != 0)
            return false;
        id->clear();
        updateCurrentLocal();
        return true;
    }
    const Camera camera = getSelectedCameraParams();
    if (!camera.isValid())
        return false;
    const Result ret = start(camera);
    qDebug() << QStringLiteral("---- Video ") << startText << OutputWithRet(ret);
    if (ret != 0)
        return false;
    *id = camera.id;
    updateCurrentLocal();
    return true;
}

void Com_Video::showLocalPublished(bool pub)
{
    if (pub) {
        localBitrates()->start();
    } else {
        if (dlg_localvb_)
            dlg_localvb_->stop();
        // The engine drops a pause with the publication.
        showPaused(false);
    }
}

void Com_Video::notePublished(bool pub, const DeviceId &id)
{
    publishId_ = pub ? id : DeviceId();
    updateCurrentLocal();
    showPublished(pub);
    showLocalPublished(pub);
}

bool Com_Video::on_muteCamera(bool mute)
{
    bool done = false;
    if (isAttach() && !curLocalId_.empty()) {
        const Result ret =
            mute ? api_muteLocalCamera(curLocalId_) : api_unmuteLocalCamera(curLocalId_);
        qDebug() << QStringLiteral("---- Video ")
                 << (mute ? QStringLiteral(" 暂停本地视频 ") : QStringLiteral(" 取消暂停本地视频 "))
                 << OutputWithRet(ret);
        done = ret == 0;
    }
    showPaused(done ? mute : !mute);
    return done;
}

void Com_Video::on_setBitrate()
{
    if (!isAttach() || curLocalId_.empty())
        return;
    const int bitRate = ui->edt_video_bitrate->text().toInt();
    localBitrates()->setTargetBitrate(bitRate);
    qDebug() << QStringLiteral("---- Video ") << QStringLiteral(" 设置本地视频码率：") << bitRate
             << " KBps";
    api_setVideoBitrate(curLocalId_, bitRate * 8000, bitRate * 8000);
}

void Com_Video::on_changeCapbility()
{
    if (!isAttach() || curLocalId_.empty())
        return;
    int minimum, maximum;
    CameraCapability capability;
    if (smallCapbility_) {
        minimum = 50000;
        maximum = 60000;
        capability.width = 160;
        capability.height = 120;
        capability.maxFPS = 10;
    } else {
        minimum = 500000;
        maximum = 800000;
        capability = getCurrentCapability();
    }
    smallCapbility_ = !smallCapbility_;
    api_setVideoBitrate(curLocalId_, minimum, maximum);
    api_changeCapability(curLocalId_, capability);
    qDebug() << QStringLiteral("---- Video ") << QStringLiteral(" 更改分辨率：") << capability.width
             << "x" << capability.height;
}

void Com_Video::on_showLocalBitrates()
{
    Dlg_VideoBitrates *dialog = localBitrates();
    if (dialog->isVisible())
        dialog->hide();
    else
        dialog->show();
}

bool Com_Video::on_subscribeRemote(bool sub)
{
    bool done = false;
    if (isAttach()) {
        if (sub) {
            const DeviceId selId = getSelectedDeviceId(ui->lst_video_remotePublishedCameras);
            if (!selId.empty()) {
                const Result ret = api_subscribe(selId);
                qDebug() << QStringLiteral("---- Video ") << QStringLiteral(" 订阅视频 ")
                         << OutputWithRet(ret);
                done = ret == 0;
                if (done)
                    curRemoteId_ = selId;
            }
        } else {
            const Result ret = api_unsubscribe(curRemoteId_);
            qDebug() << QStringLiteral("---- Video ") << QStringLiteral(" 取消订阅视频 ")
                     << OutputWithRet(ret);
            done = ret == 0;
            if (done)
                curRemoteId_.clear();
        }
    }
    showSubscribed(done ? sub : !sub);
    return done;
}

bool Com_Video::on_attachRemote(bool attach)
{
    bool done = false;
    if (isAttach()) {
        const Result ret =
            attach ? api_attachRender(curRemoteId_, remoteview_) : api_detachRender(curRemoteId_);
        qDebug() << QStringLiteral("---- Video ")
                 << (attach ? QStringLiteral(" 渲染视频 ") : QStringLiteral(" 取消渲染视频 "))
                 << OutputWithRet(ret);
        done = ret == 0;
    }
    showRendered(done ? attach : !attach);
    return done;
}

void Com_Video::on_localCameras_itemChanged()
{
    fillResolutions();
    api_switchIndexvideo(getSelectedDeviceId(ui->lst_video_localCameras));
}

// Every callback moves whole to the GUI thread, its message included. One
// queued before the panel was detached may run after it: its message is
// still written, but the module it would use is gone.

void Com_Video::onCameraStatusNotify(CameraStatus status, const DeviceId &)
{
    onGuiThread(this, [status] {
        qDebug() << QStringLiteral("---- Video ") << QStringLiteral(" 摄像头状态：")
                 << static_cast<int>(status);
    });
}

void Com_Video::onCameraDataNotify(int, const orvo::String &, const DeviceId &fromId)
{
    onGuiThread(this, [fromId] {
        qDebug() << QStringLiteral("---- Video ") << QStringLiteral(" 摄像头数据更新：")
                 << bareText(fromId);
    });
}

void Com_Video::onPublishCameraNotify(const Camera &camera)
{
    onGuiThread(this, [=] {
        qDebug() << QStringLiteral("---- Video ") << QStringLiteral(" 摄像头发布：")
                 << bareText(camera.id);
        if (!isAttach() || api_isSelfDevice(camera.id))
            return;
        QListWidgetAddItem(ui->lst_video_remotePublishedCameras, camera.name, camera.id);
    });
}

void Com_Video::onUnpublishCameraNotify(const Camera &camera)
{
    onGuiThread(this, [=] {
        qDebug() << QStringLiteral("---- Video ") << QStringLiteral(" 摄像头取消发布：")
                 << bareText(camera.id);
        if (!isAttach())
            return;
        if (api_isSelfDevice(camera.id)) {
            // Ours: the answer to our unpublish, or the engine ended it (the
            // camera went away or failed), which the button must show.
            if (unpublishAwaited_)
                unpublishAwaited_ = false;
            else if (!publishId_.empty() && publishId_ == camera.id)
                notePublished(false, camera.id);
            return;
        }
        getRemoteCameraRowByDeviceId(camera.id, true);
        if (curRemoteId_ == camera.id) {
            on_attachRemote(false);
            on_subscribeRemote(false);
            curRemoteId_.clear();
            showRendered(false);
            showSubscribed(false);
        }
    });
}

void Com_Video::onSubscribeResult(Result result, const DeviceId &fromId)
{
    onGuiThread(this, [=] {
        qDebug() << QStringLiteral("---- Video ") << QStringLiteral(" 远端摄像头订阅：")
                 << OutputWithRet(result);
        if (!isAttach())
            return;
        if (result != 0) {
            // Not subscribed after all.
            if (curRemoteId_ == fromId) {
                curRemoteId_.clear();
                showSubscribed(false);
            }
            return;
        }
        // The view draws from now on: the render button says so.
        if (api_attachRender(fromId, remoteview_) == 0)
            showRendered(true);
    });
}

void Com_Video::onUnsubscribeResult(Result result, const DeviceId &fromId)
{
    onGuiThread(this, [=] {
        qDebug() << QStringLiteral("---- Video ") << QStringLiteral(" 远端摄像头取消订阅：")
                 << OutputWithRet(result);
        if (!isAttach())
            return;
        if (result != 0) {
            // Still subscribed.
            curRemoteId_ = fromId;
            showSubscribed(true);
            return;
        }
        // Unsubscribed, it is drawn no more.
        api_detachRender_1(remoteview_);
        showRendered(false);
    });
}

void Com_Video::onPublishLocalResult(Result result, const DeviceId &fromId)
{
    onGuiThread(this, [=] {
        qDebug() << QStringLiteral("---- Video ") << QStringLiteral(" 本地摄像头打开：")
                 << OutputWithRet(result);
        if (!isAttach())
            return;
        if (result != 0) {
            // Not published after all.
            notePublished(false, fromId);
            return;
        }
        api_attachRender(fromId, localview_);
        on_setBitrate();
    });
}

void Com_Video::onUnpublishLocalResult(Result result, const DeviceId &fromId)
{
    onGuiThread(this, [=] {
        qDebug() << QStringLiteral("---- Video ") << QStringLiteral(" 本地摄像头关闭：")
                 << OutputWithRet(result);
        if (!isAttach())
            return;
        if (result != 0) {
            // Still published (or, if the engine ended it with this code, its
            // unpublish notification follows and says so).
            unpublishAwaited_ = false;
            notePublished(true, fromId);
            return;
        }
        api_detachRender_1(localview_);
    });
}

void Com_Video::onCameraCapabilityNotify(const DeviceId &, int, int, int)
{
    onGuiThread(this, [] {
        qDebug() << QStringLiteral("---- Video ") << QStringLiteral(" onCameraCapabilityNotify");
    });
}
