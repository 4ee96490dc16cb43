#include "use_screen.h"

#include <QDebug>
#include <QListWidget>
#include <QRegularExpression>
#include <limits>

#include "com/guithread.h"
#include "com/videoview.h"
#include "cpp/videoview2.h"
#include "deviceid.h"
#include "log2ui.h"
#include "toggle.h"

using namespace orvo;
using namespace orvo::lyn;

namespace {

// A size or rate from an edit. A negative or non-numeric edit gives 0 (the
// engine's own choice); a figure beyond what an int holds, which is how the
// engine reads it, is clamped to that before anything converts it.
uint32 editNumber(const QLineEdit *edit)
{
    const QString text = edit->text().trimmed();
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok);
    if (ok)
        return n < 0 ? 0 : uint32(qMin<qlonglong>(n, std::numeric_limits<int>::max()));
    // Too long for 64 bits: digits only still mean "huge".
    static const QRegularExpression digits(QStringLiteral("^\\+?[0-9]+$"));
    return digits.match(text).hasMatch() ? uint32(std::numeric_limits<int>::max()) : 0;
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

    auto *view = new CVideoView2(ui.lst_screen_remoteview, 2);
    view->updateViewSizeWhenShown(ui.lst_screen_remoteview->width(),
                                  ui.lst_screen_remoteview->height());
    remoteScreen_ = view;
    remoteScreen_->setScalingType(IVideoRenderView::Scale_Aspect_Fit);

    ui.lineEdit->setText(QStringLiteral("1920"));
    ui.lineEdit_4->setText(QStringLiteral("1080"));
    ui.lineEdit_5->setText(QStringLiteral("15"));
    ui.lineEdit_2->setText(QStringLiteral("2000"));
    ui.lineEdit_3->setText(QStringLiteral("4000"));
}

// The registration unregisters the panel; once setListener(nullptr) returns
// no callback can start, and queued ones die with `this`.
Use_Screen::~Use_Screen() = default;

void Use_Screen::onAttach(IRoom *room)
{
    module_.attach(room ? IMScreen::getScreen(room) : nullptr, this);
    screens_.clear();
    if (!module_)
        return;

    // Read once: publishing resolves its selection in this copy.
    module_->getScreenWindows(screens_);
    for (const ScreenWindow &screen : screens_)
        QListWidgetAddItem(ui.lst_screen_lst, screen.name, screen.id);

    qDebug() << "remote render = " << remoteScreen_->getRender();
}

void Use_Screen::onDetach()
{
    module_.reset();
    screens_.clear();
    curLocalId_.clear();
    curRemoteId_.clear();
    unpublishAwaited_ = false;
    ui.lst_screen_lst_remote->clear();
    ui.lst_screen_lst->clear();
    showPublished(false);
    showSubscribed(false);
}

void Use_Screen::showPublished(bool on)
{
    SetToggle(ui.btn_screen_pub, on, QStringLiteral("unpubscrn"), QStringLiteral("pubscrn"));
}

void Use_Screen::showSubscribed(bool on)
{
    SetToggle(ui.btn_screen_subscribe, on, QStringLiteral("取消订阅"), QStringLiteral("订阅"));
}

DeviceId Use_Screen::getSelectedDeviceId(QListWidget *listw)
{
    return SelectedDeviceId(listw);
}

ScreenWindow Use_Screen::getSelectedScreenParams()
{
    const DeviceId id = getSelectedDeviceId(ui.lst_screen_lst);
    qDebug() << " getSelectedScreenParams selfId = " << bareText(id);
    if (id.empty() || !module_)
        return ScreenWindow();
    for (const ScreenWindow &screen : screens_) {
        if (screen.id == id)
            return screen;
    }
    return ScreenWindow();
}

bool Use_Screen::on_publishScreen(bool pub)
{
    bool done = false;
    if (isAttach()) {
        if (pub) {
            ScreenWindow screen = getSelectedScreenParams();
            if (screen.isValid()) {
                // Whole numbers all the way into the record.
                CameraCapability cap;
                cap.width = editNumber(ui.lineEdit);
                cap.height = editNumber(ui.lineEdit_4);
                cap.maxFPS = editNumber(ui.lineEdit_5);
                screen.publishedQualities.setStreamOptions(stream_main, cap, codec_h264);
                const Result ret = module_->publishScreen(screen);
                qDebug() << QStringLiteral(" 发布screen ") << OutputWithRet(ret);
                done = ret == 0;
                if (done)
                    curLocalId_ = screen.id;
            }
        } else {
            const Result ret = module_->unpublishScreen();
            qDebug() << QStringLiteral(" 取消发布screen ") << OutputWithRet(ret);
            done = ret == 0;
            if (done) {
                curLocalId_.clear();
                unpublishAwaited_ = true;
            }
        }
    }
    showPublished(done ? pub : !pub);
    return done;
}

bool Use_Screen::on_subscribeRemoteScreen(bool sub)
{
    bool done = false;
    if (isAttach()) {
        if (sub) {
            const DeviceId id = getSelectedDeviceId(ui.lst_screen_lst_remote);
            if (!id.empty()) {
                done = module_->subscribe(id) == 0;
                qDebug() << " subscribe screen.... ";
                if (done)
                    curRemoteId_ = id;
            }
        } else {
            done = module_->unsubscribe(curRemoteId_) == 0;
            qDebug() << " un subscribe screen.... ";
            if (done)
                curRemoteId_.clear();
        }
    }
    showSubscribed(done ? sub : !sub);
    return done;
}

// Every callback moves whole to the GUI thread, its message included; by then
// the panel may have been detached, and it only writes its message.

void Use_Screen::onScreenStatusNotify(ScreenStatus status, const DeviceId &fromId)
{
    onGuiThread(this, [status, fromId] {
        qDebug() << "onScreenStatusNotify " << int(status) << "," << bareText(fromId);
    });
}

void Use_Screen::onScreenDataNotify(int, const String &, const DeviceId &)
{
    onGuiThread(this, [] { qDebug() << "onScreenDataNotify"; });
}

void Use_Screen::onPublishScreenNotify(const ScreenWindow &screen)
{
    onGuiThread(this, [this, screen] {
        qDebug() << "onPublishScreenNotify";
        if (!module_)
            return;
        if (!module_->isSelfUser(module_->getOwnerId(screen.id)))
            QListWidgetAddItem(ui.lst_screen_lst_remote, screen.name, screen.id);
    });
}

void Use_Screen::onUnpublishScreenNotify(const ScreenWindow &screen)
{
    onGuiThread(this, [this, screen] {
        qDebug() << "onUnpublishScreenNotify";
        for (int row; (row = DeviceRow(ui.lst_screen_lst_remote, screen.id)) >= 0;)
            delete ui.lst_screen_lst_remote->takeItem(row);
        if (!module_)
            return;
        // Watching it ends with the publication.
        if (!curRemoteId_.empty() && curRemoteId_ == screen.id) {
            curRemoteId_.clear();
            showSubscribed(false);
        }
        if (module_->isSelfDevice(screen.id)) {
            // Ours: the answer to our unpublish, or the engine ended it (its
            // window or its capture went), which the button must show.
            if (unpublishAwaited_)
                unpublishAwaited_ = false;
            else if (!curLocalId_.empty() && curLocalId_ == screen.id)
                showLocalPublished(false, screen.id);
        }
    });
}

void Use_Screen::onSubscribeScreenResult(Result result, const DeviceId &fromId)
{
    onGuiThread(this, [this, result, fromId] {
        qDebug() << "onSubscribeScreenResult " << result << "," << bareText(fromId);
        if (!module_)
            return;
        if (result != 0) {
            // Not subscribed after all.
            if (curRemoteId_ == fromId) {
                curRemoteId_.clear();
                showSubscribed(false);
            }
            return;
        }
        module_->attachRender(fromId, remoteScreen_->getRender());
    });
}

void Use_Screen::onUnsubscribeScreenResult(Result result, const DeviceId &fromId)
{
    onGuiThread(this, [this, result, fromId] {
        qDebug() << "onUnsubscribeScreenResult " << result << "," << bareText(fromId);
        if (!module_)
            return;
        module_->detachRender(remoteScreen_->getRender());
        if (result != 0) {
            // Still subscribed: the button offers to unsubscribe again.
            curRemoteId_ = fromId;
            showSubscribed(true);
            return;
        }
        // Also the answer when the engine ends a subscription by itself.
        if (curRemoteId_ == fromId) {
            curRemoteId_.clear();
            showSubscribed(false);
        }
    });
}

void Use_Screen::onPublishScreenResult(Result result, const DeviceId &fromId)
{
    onGuiThread(this, [this, result, fromId] {
        if (module_ && module_->isSelfDevice(fromId)) {
            if (result == 0) {
                // The bitrate figures are read now, not when the publish was requested.
                module_->setScreenBitrate(fromId, editKbpsToBps(ui.lineEdit_2),
                                          editKbpsToBps(ui.lineEdit_3));
            } else if (curLocalId_ == fromId) {
                // Not published after all.
                showLocalPublished(false, fromId);
            }
        }
        qDebug() << "onPublishScreenResult " << result << "," << bareText(fromId);
    });
}

void Use_Screen::onUnpublishScreenResult(Result result, const DeviceId &fromId)
{
    onGuiThread(this, [this, result, fromId] {
        if (result == 0 || !module_ || !module_->isSelfDevice(fromId))
            return;
        // Still published (or, if the engine ended it with this code, its
        // unpublish notification follows and says so).
        unpublishAwaited_ = false;
        showLocalPublished(true, fromId);
    });
}

void Use_Screen::showLocalPublished(bool on, const DeviceId &id)
{
    curLocalId_ = on ? id : DeviceId();
    showPublished(on);
}
