/*
 * Turns engine callbacks into lines of text that a test can wait for, count and compare. Each
 * recorder implements one listener interface and appends to its own Events, a mutex-guarded list
 * that callback threads write while the test reads it. Session owns the recorders of one room,
 * registers them before joining and detaches those of the media modules before leaving, while the
 * engine's recorder is shared by the whole process. Lines stay until cleared, so an old one can
 * satisfy a later wait.
 */
#ifndef ENGINE_LISTENERS_H
#define ENGINE_LISTENERS_H

// Recording listeners for the plain C++ engine tests. Every callback is
// written as one line of text ("join 0", "pubcam loopback#u1#cam1") and
// checked to arrive on a thread other than the test's.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_check.h"
#include "lyn.h"
#include "standin_control.h"

namespace enginetest {

using namespace orvo;
using namespace orvo::lyn;

// The first call fixes the id for the rest of the process, so it has to come from the test's own
// thread before any callback is recorded. Otherwise the first callback's thread would be taken for
// the test's.
inline std::thread::id &testThread()
{
    static std::thread::id id = std::this_thread::get_id();
    return id;
}

// Atomic because recorders on different threads may raise it at once. It is a running total across
// all Events objects, and clear() does not reset it.
inline std::atomic<int> &callbacksOnTestThread()
{
    static std::atomic<int> n{0};
    return n;
}

class Events
{
public:
    void add(const std::string &line)
    {
        // A callback on the wrong thread is counted, not dropped: its line is still recorded
        // below, so waits for it succeed and the count has to be checked separately.
        if (std::this_thread::get_id() == testThread())
            ++callbacksOnTestThread();
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    // Returns a copy, so that the caller can walk the lines without the lock while callbacks go on
    // appending.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Matches the whole line: "join" does not find "join 0".
    bool has(const std::string &line) const
    {
        const auto l = lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    // Counts lines by how they begin. In a VideoRec, "pub" counts both "pubcam x" and "publocal 0
    // x" but not "unpubcam x"; an empty prefix counts every line.
    int count(const std::string &prefix) const
    {
        int n = 0;
        for (const auto &l : lines())
            n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    // Each check takes a fresh copy through has(), so the lock is not held between checks and
    // callbacks can add the awaited line. A line recorded before the call counts too; clear()
    // first when a repeat of it is meant.
    bool waitHas(const std::string &line, int timeoutMs = 10000) const
    {
        return waitFor([&] { return has(line); }, timeoutMs);
    }
    // Lines starting with prefix, in arrival order.
    std::vector<std::string> matching(const std::string &prefix) const
    {
        std::vector<std::string> out;
        for (const auto &l : lines()) {
            if (l.compare(0, prefix.size(), prefix) == 0)
                out.push_back(l);
        }
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Lets results and statuses, which convert to integers, appear in the lines as plain numbers.
inline std::string n(long long v)
{
    return std::to_string(v);
}

class EngineRec : public ILYNEngine::IListener
{
public:
    void onInitResult(Result r) override { ev.add("init " + n(r)); }
    void onUninitResult(Result r) override { ev.add("uninit " + n(r)); }
    void onGetRoomResult(uint32, Result, const RoomInfo &) override {}
    void onFindRoomsResult(uint32, Result, const RoomInfosType &) override {}
    void onScheduleRoomResult(uint32, Result, const RoomId &) override {}
    void onCancelRoomResult(uint32, Result, const RoomId &) override {}
    void onGetUsersCountResult(uint32, Result, uint32, const RoomId &) override {}
    void onCallOutgoingDeviceResult(uint32, Result, const UserId &) override {}
    void onStartMixrecord(uint32, Result) override {}
    void onStopMixrecord(uint32, Result) override {}
    Events ev;
};

class RoomRec : public IRoom::IListener
{
public:
    void onJoinResult(Result r) override { ev.add("join " + n(r)); }
    void onLeaveIndication(Result r, const UserId &from) override
    {
        ev.add("leave " + n(r) + " " + from);
    }
    void onPublicData(const char *, uint32, const UserId &) override {}
    void onPrivateData(const char *, uint32, const UserId &) override {}
    void onAppDataNotify(const String &, const String &) override {}
    void onRoomStatusNotify(RoomStatus s) override { ev.add("roomstatus " + n(s)); }
    void onConnectionStatus(ConnectionStatus s) override { ev.add("conn " + n(s)); }
    void onOutgoingInviteStatusNotify(OutgoingInviteType, std::string, std::string, OutgoingStatus,
                                      std::string) override
    {
    }
    void onStreamKeepAliveTimeoutNotify(std::string, std::string, int, std::string, int) override {}
    Events ev;
};

class AudioRec : public IMAudio::IListener
{
public:
    void onMicrophoneStatusNotify(MicrophoneStatus s, const UserId &from) override
    {
        ev.add("mic " + n(s) + " " + from);
    }
    // The report is stored before the "level" line is added, so a test that has seen the line
    // finds the report in levels(). The inner block releases this mutex before the one in Events
    // is taken, so the two are never held together.
    void onAudioLevelMonitorNotify(const AudioInfo &info) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(info);
        }
        ev.add("level");
    }
    void onOpenMicrophoneResult(Result r) override { ev.add("open " + n(r)); }
    void onCloseMicrophoneResult(Result r) override { ev.add("close " + n(r)); }
    std::vector<AudioInfo> levels()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    Events ev;
    std::mutex mutex;
    std::vector<AudioInfo> reports;
};

class VideoRec : public IMVideo::IListener
{
public:
    void onCameraStatusNotify(CameraStatus s, const DeviceId &from) override
    {
        ev.add("camstatus " + n(s) + " " + from);
    }
    void onCameraDataNotify(int, const String &, const DeviceId &from) override
    {
        ev.add("camdata " + from);
    }
    void onPublishCameraNotify(const Camera &c) override { ev.add("pubcam " + c.id); }
    void onUnpublishCameraNotify(const Camera &c) override { ev.add("unpubcam " + c.id); }
    void onSubscribeResult(Result r, const DeviceId &from) override
    {
        ev.add("sub " + n(r) + " " + from);
    }
    void onUnsubscribeResult(Result r, const DeviceId &from) override
    {
        ev.add("unsub " + n(r) + " " + from);
    }
    void onPublishLocalResult(Result r, const DeviceId &from) override
    {
        ev.add("publocal " + n(r) + " " + from);
    }
    void onUnpublishLocalResult(Result r, const DeviceId &from) override
    {
        ev.add("unpublocal " + n(r) + " " + from);
    }
    // Size and rate are joined into one word: device cam1 at 640 by 480 and 30 fps gives "camcap
    // cam1 640x480@30".
    void onCameraCapabilityNotify(const DeviceId &from, int w, int h, int fps) override
    {
        ev.add("camcap " + from + " " + n(w) + "x" + n(h) + "@" + n(fps));
    }
    Events ev;
};

// "pubscr" and "pubscrlocal" share a beginning, so a search by prefix needs the trailing space, as
// in "pubscr ", to leave out the results of local publishing.
class ScreenRec : public IMScreen::IListener
{
public:
    void onScreenStatusNotify(ScreenStatus s, const DeviceId &from) override
    {
        ev.add("scrstatus " + n(s) + " " + from);
    }
    void onScreenDataNotify(int, const String &, const DeviceId &from) override
    {
        ev.add("scrdata " + from);
    }
    void onPublishScreenNotify(const ScreenWindow &s) override { ev.add("pubscr " + s.id); }
    void onUnpublishScreenNotify(const ScreenWindow &s) override { ev.add("unpubscr " + s.id); }
    void onSubscribeScreenResult(Result r, const DeviceId &from) override
    {
        ev.add("subscr " + n(r) + " " + from);
    }
    void onUnsubscribeScreenResult(Result r, const DeviceId &from) override
    {
        ev.add("unsubscr " + n(r) + " " + from);
    }
    void onPublishScreenResult(Result r, const DeviceId &from) override
    {
        ev.add("pubscrlocal " + n(r) + " " + from);
    }
    void onUnpublishScreenResult(Result r, const DeviceId &from) override
    {
        ev.add("unpubscrlocal " + n(r) + " " + from);
    }
    Events ev;
};

// Engine listener that outlives every callback.
inline EngineRec &engineRec()
{
    // Allocated and never deleted, so no destructor runs at exit while an engine thread may still
    // be calling it.
    static EngineRec *rec = new EngineRec;
    return *rec;
}

inline void initEngine()
{
    ILYNEngine *e = ILYNEngine::Instance();
    // Without this, "init 0" from an earlier initialisation would end the wait below before the
    // new result arrived.
    engineRec().ev.clear();
    CHECK_EQ(e->init(&engineRec(), "https://standin.example", "ak", "sk"), 0);
    CHECK(engineRec().ev.waitHas("init 0"));
    CHECK(e->isWorking());
}

// Does nothing when the engine is not working. It checks only that the request was accepted; the
// outcome arrives later as an "uninit" line in engineRec().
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
        // All four listeners are set before the join request, so that what the engine reports
        // during the join is recorded too.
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

    // Null room means never joined or already left, which lets a test call this itself and the
    // destructor call it again.
    void leave()
    {
        if (!room)
            return;
        // The media recorders are members of this Session, so the modules must let go of them
        // before it is destroyed.
        audio->setListener(nullptr);
        video->setListener(nullptr);
        screen->setListener(nullptr);
        room->leave(0);
        room->release();
        room = nullptr;
    }

    // The body runs before the members are destroyed, so the recorders still exist while the room
    // is being left.
    ~Session() { leave(); }
};

} // namespace enginetest

#endif
