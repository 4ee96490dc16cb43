#ifndef ROOM_SESSION_H
#define ROOM_SESSION_H

// Shared by the room and audio binding tests: an initialised stand-in engine
// and joining a room through the room panel.

#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "control/standin_control.h"
#include "listener_stubs.h"
#include "lyn_engine.h"
#include "testsupport.h"
#include "use_room.h"

namespace roomtest {

// The engine's listener: lives until the process exits, so it outlives
// every engine callback.
inline enginetest::EngineRec &engineListener()
{
    return enginetest::engineRec();
}

inline bool initEngine()
{
    enginetest::EngineRec &l = engineListener();
    const int before = l.inits;
    if (orvo::lyn::ILYNEngine::Instance()->init(&l, "https://standin.test", "room-test-ak",
                                                "room-test-sk") != 0)
        return false;
    return QTest::qWaitFor([&] { return l.inits > before; }, 10000) && l.initResult == 0;
}

inline bool uninitEngine()
{
    enginetest::EngineRec &l = engineListener();
    const int before = l.uninits;
    if (orvo::lyn::ILYNEngine::Instance()->uninit() != 0)
        return false;
    return QTest::qWaitFor([&] { return l.uninits > before; }, 10000);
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
