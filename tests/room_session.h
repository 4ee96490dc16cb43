#ifndef ROOM_SESSION_H
#define ROOM_SESSION_H

// Shared by the room and audio binding tests: an initialised stand-in engine
// and joining a room through the room panel.

#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <atomic>

#include "lyn_engine.h"
#include "standin_control.h"
#include "testsupport.h"
#include "use_room.h"

namespace roomtest {

class EngineListener : public orvo::lyn::ILYNEngine::IListener
{
public:
    void onInitResult(Result result) override
    {
        initResult = result;
        initDone = true;
    }
    void onUninitResult(Result) override { uninitDone = true; }
    void onGetRoomResult(uint32, Result, const orvo::lyn::RoomInfo &) override {}
    void onFindRoomsResult(uint32, Result, const orvo::lyn::RoomInfosType &) override {}
    void onScheduleRoomResult(uint32, Result, const orvo::RoomId &) override {}
    void onCancelRoomResult(uint32, Result, const orvo::RoomId &) override {}
    void onGetUsersCountResult(uint32, Result, uint32, const orvo::RoomId &) override {}
    void onCallOutgoingDeviceResult(uint32, Result, const orvo::UserId &) override {}
    void onStartMixrecord(uint32, Result) override {}
    void onStopMixrecord(uint32, Result) override {}

    std::atomic<bool> initDone{false};
    std::atomic<int> initResult{-1};
    std::atomic<bool> uninitDone{false};
};

// Outlives every engine callback: it lives until the process exits.
inline EngineListener &engineListener()
{
    static EngineListener listener;
    return listener;
}

inline bool initEngine()
{
    EngineListener &l = engineListener();
    l.initDone = false;
    if (orvo::lyn::ILYNEngine::Instance()->init(&l, "https://standin.test", "room-test-ak",
                                                "room-test-sk") != 0)
        return false;
    return QTest::qWaitFor([&l] { return l.initDone.load(); }, 10000) && l.initResult == 0;
}

inline bool uninitEngine()
{
    EngineListener &l = engineListener();
    l.uninitDone = false;
    if (orvo::lyn::ILYNEngine::Instance()->uninit() != 0)
        return false;
    return QTest::qWaitFor([&l] { return l.uninitDone.load(); }, 10000);
}

inline QString roomLine(const QString &roomId, const QString &rest)
{
    return QStringLiteral("\"--- Room \" ") + roomId + ' ' + rest;
}

inline QPushButton *joinButton(QWidget &room)
{
    return room.findChild<QPushButton *>("btn_roomJoin");
}

// Checks the join button with `roomId` in the edit, accepting the user
// dialog as it comes.
inline void requestJoin(Use_Room &room, const QString &roomId)
{
    room.findChild<QLineEdit *>("edt_roomId")->setText(roomId);
    acceptNextDialog();
    joinButton(room)->click();
}

// Joins and waits for the join result; false if it did not succeed.
inline bool joinAndWait(Use_Room &room, PaneCapture &pane, const QString &roomId)
{
    requestJoin(room, roomId);
    return pane.waitFor(roomLine(roomId, QStringLiteral("\" 加入：\" \"成功\"")));
}

inline QString audioLine(const QString &rest)
{
    return QStringLiteral("\"---- Audio \" ") + rest;
}

} // namespace roomtest

#endif
