#include "use_screen.h"

#include <QDebug>
#include <QListWidget>
#include <limits>

#include "com/guithread.h"
#include "com/videoview.h"
#include "cpp/videoview2.h"
#include "log2ui.h"

using namespace orvo;
using namespace orvo::lyn;

namespace {

// A negative or non-numeric edit gives 0: the capability stores sizes unsigned.
uint32 editNumber(const QLineEdit *edit)
{
    return edit->text().toUInt();
}

// Kilobits from an edit to bits; kept inside int so that a huge figure cannot overflow.
int editKbpsToBps(const QLineEdit *edit)
{
    const qint64 bps = qint64(edit->text().toInt()) * 1000;
    if (bps > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (bps < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return int(bps);
}

} // namespace

Use_Screen::Use_Screen(QWidget *parent) : QWidget(parent)
{
    ui.setupUi(this);

    connect(ui.btn_screen_subscribe, &QPushButton::toggled, this,
            &Use_Screen::on_subscribeRemoteScreen);
    connect(ui.btn_screen_pub, &QPushButton::toggled, this, &Use_Screen::on_publishScreen);

    remoteScreen_ = new CVideoView2(ui.lst_screen_remoteview, 2);
    remoteScreen_->updateViewSize(ui.lst_screen_remoteview->width(),
                                  ui.lst_screen_remoteview->height());
    remoteScreen_->setScalingType(IVideoRenderView::Scale_Aspect_Fit);

    ui.lineEdit->setText("1920");
    ui.lineEdit_4->setText("1080");
    ui.lineEdit_5->setText("15");
    ui.lineEdit_2->setText("2000");
    ui.lineEdit_3->setText("4000");
}

Use_Screen::~Use_Screen()
{
    // Once setListener(nullptr) returns no callback can start; queued ones die with `this`.
    if (module_)
        module_->setListener(nullptr);
}

void Use_Screen::onAttach(IRoom *room)
{
    // A module we stop tracking must stop calling us, or the destructor could not unregister.
    if (module_)
        module_->setListener(nullptr);
    if (!room) {
        module_ = nullptr;
        return;
    }
    module_ = IMScreen::getScreen(room);
    if (!module_)
        return;
    module_->setListener(this);

    ScreensType screens;
    module_->getScreenWindows(screens);
    for (const ScreenWindow &screen : screens)
        QListWidgetAddItem(ui.lst_screen_lst, screen.name.c_str(), screen.id.c_str());

    qDebug() << "remote render = " << remoteScreen_->getRender();
}

void Use_Screen::onDetach()
{
    if (module_) {
        module_->setListener(nullptr);
        module_ = nullptr;
    }
    ui.lst_screen_lst_remote->clear();
    ui.lst_screen_lst->clear();
    ButtonChecked(ui.btn_screen_pub, false, "pubscrn");
    ButtonChecked(ui.btn_screen_subscribe, false, "订阅");
}

DeviceId Use_Screen::getSelectedDeviceId(QListWidget *listw)
{
    const QList<QListWidgetItem *> selected = listw->selectedItems();
    if (selected.isEmpty())
        return DeviceId();
    return selected.first()->data(Qt::UserRole).toString().toUtf8().toStdString();
}

ScreenWindow Use_Screen::getSelectedScreenParams()
{
    ScreenWindow result;
    const DeviceId id = getSelectedDeviceId(ui.lst_screen_lst);
    qDebug() << " getSelectedScreenParams selfId = " << id.c_str();
    if (id.empty() || !module_)
        return result;

    ScreensType screens;
    module_->getScreenWindows(screens);
    for (const ScreenWindow &screen : screens) {
        if (screen.id == id)
            result = screen;
    }
    return result;
}

bool Use_Screen::on_publishScreen(bool pub)
{
    if (!isAttach())
        return false;

    Result ret;
    if (pub) {
        ScreenWindow screen = getSelectedScreenParams();
        if (!screen.isValid())
            return false;

        const CameraCapability cap(float(editNumber(ui.lineEdit)), float(editNumber(ui.lineEdit_4)),
                                   editNumber(ui.lineEdit_5));
        screen.publishedQualities.setStreamOptions(stream_main, cap, codec_h264);
        ret = module_->publishScreen(screen);
        curLocalId_ = screen.id;
        qDebug() << QString(" 发布screen ") << OutputWithRet(ret);
    } else {
        curLocalId_.clear();
        ret = module_->unpublishScreen();
        qDebug() << QString(" 取消发布screen ") << OutputWithRet(ret);
    }

    if (ret == 0)
        ButtonChecked(ui.btn_screen_pub, pub, pub ? "unpubscrn" : "pubscrn");
    return ret == 0;
}

bool Use_Screen::on_subscribeRemoteScreen(bool sub)
{
    if (!isAttach())
        return false;

    Result ret;
    if (sub) {
        const DeviceId id = getSelectedDeviceId(ui.lst_screen_lst_remote);
        if (id.empty())
            return false;
        ret = module_->subscribe(id);
        curRemoteId_ = id;
        qDebug() << " subscribe screen.... ";
    } else {
        ret = module_->unsubscribe(curRemoteId_);
        curRemoteId_.clear();
        qDebug() << " un subscribe screen.... ";
    }

    if (ret == 0)
        ButtonChecked(ui.btn_screen_subscribe, sub, sub ? "取消订阅" : "订阅");
    return ret == 0;
}

void Use_Screen::onScreenStatusNotify(ScreenStatus status, const DeviceId &fromId)
{
    qDebug() << "onScreenStatusNotify " << int(status) << "," << fromId.c_str();
}

void Use_Screen::onScreenDataNotify(int, const String &, const DeviceId &)
{
    qDebug() << "onScreenDataNotify";
}

// The callbacks below touch widgets or module_, so they run whole on the GUI
// thread; by then the panel may have been detached, and they do nothing.

void Use_Screen::onPublishScreenNotify(const ScreenWindow &screen)
{
    onGuiThread(this, [this, screen] {
        qDebug() << "onPublishScreenNotify";
        if (!module_)
            return;
        if (!module_->isSelfUser(module_->getOwnerId(screen.id)))
            QListWidgetAddItem(ui.lst_screen_lst_remote, screen.name.c_str(), screen.id.c_str());
    });
}

void Use_Screen::onUnpublishScreenNotify(const ScreenWindow &screen)
{
    onGuiThread(this, [this, screen] {
        qDebug() << "onUnpublishScreenNotify";
        const QString id = QString::fromStdString(screen.id);
        for (int row = ui.lst_screen_lst_remote->count() - 1; row >= 0; --row) {
            if (ui.lst_screen_lst_remote->item(row)->data(Qt::UserRole).toString() == id)
                delete ui.lst_screen_lst_remote->takeItem(row);
        }
    });
}

void Use_Screen::onSubscribeScreenResult(Result result, const DeviceId &fromId)
{
    onGuiThread(this, [this, result, fromId] {
        qDebug() << "onSubscribeScreenResult " << result << "," << fromId.c_str();
        if (module_)
            module_->attachRender(fromId, remoteScreen_->getRender());
    });
}

void Use_Screen::onUnsubscribeScreenResult(Result result, const DeviceId &fromId)
{
    onGuiThread(this, [this, result, fromId] {
        qDebug() << "onUnsubscribeScreenResult " << result << "," << fromId.c_str();
        if (module_)
            module_->detachRender(remoteScreen_->getRender());
    });
}

void Use_Screen::onPublishScreenResult(Result result, const DeviceId &fromId)
{
    onGuiThread(this, [this, result, fromId] {
        // The bitrate figures are read now, not when the publish was requested.
        if (module_ && module_->isSelfDevice(fromId))
            module_->setScreenBitrate(fromId, editKbpsToBps(ui.lineEdit_2),
                                      editKbpsToBps(ui.lineEdit_3));
        qDebug() << "onPublishScreenResult " << result << "," << fromId.c_str();
    });
}

void Use_Screen::onUnpublishScreenResult(Result, const DeviceId &) {}
