#ifndef ENGINE_LISTENERS_H
#define ENGINE_LISTENERS_H

// What the plain C++ engine tests share: engine start and stop, and a joined
// room with a recording listener on every module.

#include <string>

#include "control/standin_control.h"
#include "engine_check.h"
#include "listener_stubs.h"
#include "lyn.h"

namespace enginetest {

using namespace orvo;
using namespace orvo::lyn;

inline void initEngine()
{
    ILYNEngine *e = ILYNEngine::Instance();
    engineRec().ev.clear();
    CHECK_EQ(e->init(&engineRec(), "https://standin.example", "ak", "sk"), 0);
    CHECK(engineRec().ev.waitHas("init 0"));
    CHECK(e->isWorking());
}

inline void uninitEngine()
{
    if (ILYNEngine::Instance()->isWorking())
        CHECK_EQ(ILYNEngine::Instance()->uninit(), 0);
}

// Members that act within a few tens of milliseconds, so tests need not
// wait for the default timings.
inline const char *fastScenario()
{
    return R"({"members":[{"id":"m1","name":"成员一","join_ms":20,"mic_ms":20,
               "camera":{"at_ms":40},"screen":{"at_ms":40}}]})";
}

// A joined room with all module listeners registered.
struct Session {
    IRoom *room = nullptr;
    IMAudio *audio = nullptr;
    IMVideo *video = nullptr;
    IMScreen *screen = nullptr;
    RoomRec roomRec;
    AudioRec audioRec;
    VideoRec videoRec;
    ScreenRec screenRec;
    std::string roomId;
    std::string userId;

    void join(const std::string &rid, const std::string &uid)
    {
        roomId = rid;
        userId = uid;
        room = IRoom::obtain(rid);
        CHECK(room);
        CHECK_EQ(room->setListener(&roomRec), 0);
        audio = IMAudio::getAudio(room);
        video = IMVideo::getVideo(room);
        screen = IMScreen::getScreen(room);
        CHECK(audio && video && screen);
        audio->setListener(&audioRec);
        video->setListener(&videoRec);
        screen->setListener(&screenRec);
        User user;
        user.userId = uid;
        user.userName = "tester";
        CHECK_EQ(room->join(user, "", nullptr), 0);
        CHECK(roomRec.ev.waitHas("join 0"));
        CHECK(room->isWorking());
    }

    void leave()
    {
        if (!room)
            return;
        audio->setListener(nullptr);
        video->setListener(nullptr);
        screen->setListener(nullptr);
        room->leave(0);
        room->release();
        room = nullptr;
    }

    ~Session() { leave(); }
};

} // namespace enginetest

#endif
