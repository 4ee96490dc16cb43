#include "use_room.h"

#include <QDebug>

using namespace orvo;
using namespace orvo::lyn;

Use_Room::Use_Room(QWidget *parent) : Com_Room(parent), room_(nullptr) {}

Use_Room::~Use_Room()
{
    // Closing the window while joined: stop every callback into the panels
    // before they go, and hand the room back.
    if (room_) {
        detachModules();
        room_->setListener(nullptr);
        room_->leave(0);
        room_->release();
        room_ = nullptr;
    }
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
        return 1008;
    room_->setListener(this);

    User user;
    user.userId = userId;
    user.userName = userName;
    user.userData = userData;
    return room_->join(user, String(), nullptr);
}

void Use_Room::api_leaveRoom()
{
    room_->leave(0);
    room_->release();
    room_ = nullptr;
}

bool Use_Room::api_isWorking() const
{
    return room_->isWorking();
}

Result Use_Room::api_enableStats(bool enable)
{
    return room_->enableStats(enable);
}

NetworkStats Use_Room::getRoomNetStats() const
{
    return NetworkStats(room_->getRoomStats());
}
