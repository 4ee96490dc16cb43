/*
 * Starts and releases the engine from a panel that is also its listener. A button click makes the
 * request and logs the immediate return code; the outcome arrives later in a callback, which is
 * moved to the GUI thread before it logs. Release first announces itself through releasing(), so a
 * room can be left while the engine still runs. The destructor takes the same path.
 */
#include "use_engine.h"

#include "guithread.h"
#include "log2ui.h"
#include "roomprofile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEvent>

using namespace orvo::lyn;

// Static, so logging can be configured without a panel. The instance is obtained first, then the
// UTF-8 log path is handed over.
void Use_Engine::enableLog()
{
    const QByteArray logFile = GetLogFile().toUtf8();
    ILYNEngine::Instance();
    ILYNEngine::setLogParams("verbose realtstamp stats", logFile.toStdString());
}

Use_Engine::Use_Engine(QWidget *parent) : QWidget(parent)
{
    ui.setupUi(this);
    connect(ui.btn_engInit, SIGNAL(clicked(bool)), this, SLOT(engine_init()));
    connect(ui.btn_engUninit, SIGNAL(clicked(bool)), this, SLOT(engine_uninit()));
    connect(ui.btn_scheduleRoom, SIGNAL(clicked(bool)), this, SLOT(scheduleRoom()));
    connect(ui.btn_cancelRoom, SIGNAL(clicked(bool)), this, SLOT(cancelRoom()));
}

Use_Engine::~Use_Engine()
{
    // Releasing here stops the engine's callbacks before the listener goes;
    // the room panel, destroyed after this one, leaves its room first.
    engine_uninit();
    // The engine answered before uninit returned; no event loop runs that
    // answer for a panel that is going away, so its line is written now.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

bool Use_Engine::isWorking() const
{
    return ILYNEngine::Instance()->isWorking();
}

// True means only that the request was accepted; onInitResult brings the outcome. The engine
// receives this panel as listener, which is why the destructor has to release it. The server
// address is logged through a mask for its user info.
bool Use_Engine::engine_init()
{
    CRoomProfile *profile = CRoomProfile::Instance();
    const Result ret =
        ILYNEngine::Instance()->init(this, profile->GetSiteUrl().toUtf8().toStdString(),
                                     profile->getAppKey().toUtf8().toStdString(),
                                     profile->getSecretKey().toUtf8().toStdString());
    qDebug() << QStringLiteral("Engine 开始初始化 ") << OutputWithRet(ret)
             << QStringLiteral(" 服务器：") << maskUrlUserInfo(profile->GetSiteUrl());
    return ret == 0;
}

bool Use_Engine::engine_uninit()
{
    // Slots connected directly run to their end inside this emit, so their room work is finished
    // before uninit starts. A queued connection would run them too late.
    emit releasing();
    const Result ret = ILYNEngine::Instance()->uninit();
    qDebug() << QStringLiteral("Engine 释放 ") << OutputWithRet(ret);
    return ret == 0;
}

bool Use_Engine::scheduleRoom()
{
    return false;
}

bool Use_Engine::getRoomByRoomId()
{
    return false;
}

bool Use_Engine::getRoomByAppRoomId()
{
    return false;
}

bool Use_Engine::getUsersCount()
{
    return false;
}

bool Use_Engine::cancelRoom()
{
    return false;
}

// The lambda captures just the result code, by value, so the queued call does not depend on the
// engine's arguments or on panel state. A return code of 0 from init can still be followed by a
// failure here.
void Use_Engine::onInitResult(Result result)
{
    onGuiThread(
        this, [result] { qDebug() << QStringLiteral("Engine 初始化 ") << OutputWithRet(result); });
}

// During destruction this line is queued to a panel about to vanish; the destructor's
// sendPostedEvents is what still gets it written.
void Use_Engine::onUninitResult(Result result)
{
    onGuiThread(
        this, [result] { qDebug() << QStringLiteral("Engine 被释放 ") << OutputWithRet(result); });
}

void Use_Engine::onGetRoomResult(uint32, Result, const RoomInfo &) {}

void Use_Engine::onFindRoomsResult(uint32, Result, const RoomInfosType &) {}

void Use_Engine::onScheduleRoomResult(uint32, Result, const orvo::RoomId &) {}

void Use_Engine::onCancelRoomResult(uint32, Result, const orvo::RoomId &) {}

void Use_Engine::onGetUsersCountResult(uint32, Result, uint32, const orvo::RoomId &) {}

void Use_Engine::onCallOutgoingDeviceResult(uint32, Result, const orvo::UserId &) {}

void Use_Engine::onStartMixrecord(uint32, Result) {}

void Use_Engine::onStopMixrecord(uint32, Result) {}
