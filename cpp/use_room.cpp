#include "use_room.h"

#include <QDebug>

using namespace orvo;
using namespace orvo::lyn;

Use_Room::Use_Room(QWidget *parent) : Com_Room(parent), room_(nullptr) {}

Use_Room::~Use_Room()
{
    // Destroyed while holding a room (the window leaves before the engine
    // is released, a panel on its own may not): stop every callback into
    // the panels before they go, and hand the room back.
    if (room_) {
        detachModules();
        releaseRoom(true);
    }
}

Result Use_Room::releaseRoom(bool leave)
{
    // No notification of this room may reach the panel once it is handed
    // back, so the listener goes first.
    listener_.reset();
    const Result ret = leave ? room_->leave(0) : 0;
    room_->release();
    room_ = nullptr;
    return ret;
}

bool Use_Room::roomIsInit() const
{
    return room_ != nullptr;
}

void Use_Room::modulesAttach()
{
    qDebug() << "modulesAttach";
    qDebug() << QStringLiteral(" 加载音频：");
    ui.audio->onAttach(room_);
    qDebug() << QStringLiteral(" 加载视频：");
    ui.video->onAttach(room_);
    qDebug() << QStringLiteral(" 加载屏幕：");
    ui.screen->onAttach(room_);
}

Result Use_Room::api_joinRoom(const char *roomId, const char *userId, const char *userName,
                              const char *userData)
{
    room_ = IRoom::obtain(roomId);
    if (!room_)
        return kNoRoomObject;
    listener_.attach(room_, this);

    User user;
    user.userId = userId;
    user.userName = userName;
    user.userData = userData;
    const Result ret = room_->join(user, String(), nullptr);
    // A refused request leaves the panel idle, so nothing may hold the room.
    if (ret != 0)
        releaseRoom(false);
    return ret;
}

Result Use_Room::api_leaveRoom()
{
    if (!room_)
        return kNoRoomObject;
    return releaseRoom(true);
}

bool Use_Room::api_isWorking() const
{
    return room_ && room_->isWorking();
}

Result Use_Room::api_enableStats(bool enable)
{
    if (!room_)
        return kNoRoomObject;
    return room_->enableStats(enable);
}

NetworkStats Use_Room::getRoomNetStats() const
{
    if (!room_)
        return NetworkStats();
    return NetworkStats(room_->getRoomStats());
}
