#include "com_room.h"

#include <QDebug>
#include <QTimer>

#include "dlg_userInfo.h"
#include "guithread.h"
#include "log2ui.h"
#include "toggle.h"

using namespace orvo;
using namespace orvo::lyn;

QString g_roomid = QStringLiteral("12345678917");

Com_Room::Com_Room(QWidget *parent) : QWidget(parent), timer_(nullptr)
{
    ui.setupUi(this);
    ui.edt_roomId->setText(g_roomid);

    // Connected here, not by name (the form turns that pass off): the slots'
    // names match no widget, and the pass would warn at every start.
    connect(ui.btn_roomJoin, &QAbstractButton::toggled, this, &Com_Room::on_join_leaveRoom);
    connect(ui.ckb_room_stats, &QAbstractButton::toggled, this, &Com_Room::on_enableStats);

    resetControls(false);
    ButtonChecked(ui.btn_roomJoin, false, QStringLiteral("加入房间"));
}

void Com_Room::showJoined(bool joined)
{
    SetToggle(ui.btn_roomJoin, joined, QStringLiteral("离开房间"), QStringLiteral("加入房间"));
}

bool Com_Room::isWorking() const
{
    return roomIsInit() && api_isWorking();
}

bool Com_Room::on_join_leaveRoom(bool isJoin)
{
    const bool done = isJoin ? joinRoom() : leaveRoom();
    // A refused or cancelled click leaves the button as it was before.
    showJoined(done ? isJoin : !isJoin);
    return done;
}

void Com_Room::leaveBeforeRelease()
{
    if (roomIsInit() && leaveRoom())
        showJoined(false);
}

bool Com_Room::joinRoom()
{
    if (isWorking())
        return false;

    Dlg_UserInfo dlg(nullptr);
    if (dlg.exec() != QDialog::Accepted)
        return false;
    const QString userName = dlg.getUserName();
    if (userName.isEmpty()) {
        dlg.showUserNameEmpty();
        return false;
    }

    const QByteArray roomId = ui.edt_roomId->text().toUtf8();
    if (roomId.isEmpty())
        return false;

    const String userId = GetRandomNumberWithPrefix("htd");
    const Result ret =
        api_joinRoom(roomId.constData(), userId.c_str(), userName.toUtf8().constData(),
                     dlg.getUserData().toUtf8().constData());
    if (ret == 0)
        roomId_ = roomId.toStdString();

    qDebug() << QStringLiteral("--- Room ") << bareText(roomId.toStdString())
             << QStringLiteral(" 开始加入 ") << OutputWithRet(ret);
    return ret == 0;
}

bool Com_Room::leaveRoom()
{
    if (!roomIsInit())
        return false;

    detachModules();
    const Result ret = api_leaveRoom();
    resetControls(false);

    // The room object is handed back whatever leave answered: the panel is
    // idle either way.
    qDebug() << QStringLiteral("--- Room ") << bareText(roomId_) << QStringLiteral(" 离开 ")
             << OutputWithRet(ret);
    return true;
}

void Com_Room::detachModules()
{
    ui.audio->onDetach();
    ui.video->onDetach();
    ui.screen->onDetach();
}

void Com_Room::resetControls(bool enable)
{
    ui.ckb_room_stats->setEnabled(enable);
    resetFigures();
}

void Com_Room::resetFigures()
{
    ui.gpb_stats_send->setText(QStringLiteral("0"));
    ui.gpb_stats_recv->setText(QStringLiteral("0"));
}

bool Com_Room::on_enableStats(bool enable)
{
    if (enable) {
        if (!timer_) {
            timer_ = new QTimer(this);
            timer_->setInterval(3000);
            connect(timer_, &QTimer::timeout, this, &Com_Room::on_timerOut);
        }
        timer_->start();
    } else if (timer_) {
        timer_->stop();
    }

    if (roomIsInit())
        return api_enableStats(enable) == 0;
    return false;
}

void Com_Room::on_timerOut()
{
    // Figures of a room that no longer works would only be stale.
    if (!isWorking()) {
        resetFigures();
        return;
    }
    // Kilobytes (of 1024 bytes) per second, as the box's title says and the
    // bitrate graph shows: the engine counts bits.
    const NetworkStats stats = getRoomNetStats();
    ui.gpb_stats_send->setText(QString::asprintf("%d", stats.bps_sent / 8192));
    ui.gpb_stats_recv->setText(QString::asprintf("%d", stats.bps_received / 8192));
}

bool Com_Room::on_sendPublicData()
{
    isWorking();
    return false;
}

bool Com_Room::on_sendPrivateData()
{
    isWorking();
    return false;
}

bool Com_Room::on_updateAppData()
{
    isWorking();
    return false;
}

void Com_Room::onJoinResult(Result result)
{
    onGuiThread(this, [this, result] {
        qDebug() << QStringLiteral("--- Room ") << bareText(roomId_) << QStringLiteral(" 加入：")
                 << OutputWithRet(result);
        // A result still queued when the room was left must not attach
        // the panels to a room that is gone.
        if (!roomIsInit())
            return;
        if (result != 0) {
            // Not in the room: hand the room object back, so that the
            // button, back at "加入房间", tells the truth and the next click
            // joins afresh.
            api_leaveRoom();
            showJoined(false);
            return;
        }
        resetControls(true);
        // A switch left on from the last room applies to this one too.
        if (ui.ckb_room_stats->isChecked())
            api_enableStats(true);
        modulesAttach();
    });
}

void Com_Room::onLeaveIndication(Result reason, const UserId &)
{
    onGuiThread(this, [this, reason] {
        qDebug() << QStringLiteral("--- Room ") << bareText(roomId_) << QStringLiteral(" 被踢出：")
                 << OutputWithRet(reason);
        // The engine tells only this member's own end in the room (removed,
        // the room closed, its server gone): the panel stops acting joined,
        // as after a leave, and that line is all it says.
        if (!roomIsInit())
            return;
        detachModules();
        api_leaveRoom();
        resetControls(false);
        showJoined(false);
    });
}

void Com_Room::onPublicData(const char *, uint32 len, const UserId &fromId)
{
    onGuiThread(this, [this, len, fromId] {
        qDebug() << QStringLiteral("--- Room ") << bareText(roomId_)
                 << QStringLiteral(" 接收到私人通道数据：") << len << QStringLiteral(" 用户：")
                 << bareText(fromId);
    });
}

void Com_Room::onPrivateData(const char *, uint32 len, const UserId &fromId)
{
    onGuiThread(this, [this, len, fromId] {
        qDebug() << QStringLiteral("--- Room ") << bareText(roomId_)
                 << QStringLiteral(" 接收到公共通道数据：") << len << QStringLiteral(" 用户：")
                 << bareText(fromId);
    });
}

void Com_Room::onAppDataNotify(const String &key, const String &value)
{
    onGuiThread(this, [this, key, value] {
        qDebug() << QStringLiteral("--- Room ") << bareText(roomId_)
                 << QStringLiteral(" 接收应用数据更新：key=") << bareText(key)
                 << QStringLiteral("  value=") << bareText(value);
    });
}

void Com_Room::onRoomStatusNotify(RoomStatus) {}

void Com_Room::onConnectionStatus(ConnectionStatus status)
{
    onGuiThread(this, [this, status] {
        qDebug() << QStringLiteral("--- Room ") << bareText(roomId_)
                 << QStringLiteral(" 网络状态：") << static_cast<int>(status);
    });
}

void Com_Room::onOutgoingInviteStatusNotify(OutgoingInviteType, std::string, std::string,
                                            OutgoingStatus status, std::string)
{
    onGuiThread(this, [this, status] {
        qDebug() << QStringLiteral("--- Room ") << bareText(roomId_)
                 << QStringLiteral(" onOutgoingInviteStatusNotify") << static_cast<int>(status);
    });
}

void Com_Room::onStreamKeepAliveTimeoutNotify(std::string userId, std::string, int, std::string,
                                              int)
{
    onGuiThread(this, [this, userId] {
        qDebug() << QStringLiteral("--- Room ") << bareText(roomId_)
                 << QStringLiteral(" onStreamKeepAliveTimeoutNotify") << bareText(userId);
    });
}
