/*
 * Turns engine callbacks into text that a test can wait for, count and compare. A callback enters
 * a recorder on the engine's thread; the recorder stores any richer value it keeps, such as a
 * result, an audio report or a published camera, and then appends a line to its own Events. The
 * test polls that Events through copies taken under a mutex. Because the line comes last, a test
 * that has seen it can read the stored value. Order is kept within one recorder, not between two.
 */
#ifndef LISTENER_STUBS_H
#define LISTENER_STUBS_H

// The tests' engine listeners, one per listener interface, plain C++ so that
// the engine tests share them with the console's. Every callback is written
// as one line of text ("join 0", "pubcam loopback#u1#cam1"); a test that
// watches a callback more closely overrides it and calls the base.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lyn.h"

namespace enginetest {

using namespace orvo;
using namespace orvo::lyn;

// The thread of the test's first call here; callbacks that arrive on it are
// counted, since the engine must call its listeners on its own threads.
inline std::thread::id &testThread()
{
    // Set once, by whichever thread calls first, and Events::add() calls this too. The test's
    // thread therefore has to call it before a callback can arrive, or the callback's thread is
    // taken for the test's.
    static std::thread::id id = std::this_thread::get_id();
    return id;
}

// One counter for the process, whichever Events took the line; Events::clear() does not reset it.
inline std::atomic<int> &callbacksOnTestThread()
{
    static std::atomic<int> n{0};
    return n;
}

// A log written by callback threads and read by the test. The searching methods work on the copy
// that lines() returns and hold no lock themselves: std::mutex is not recursive, so calling
// lines() with it held would deadlock.
class Events
{
public:
    void add(const std::string &line)
    {
        if (std::this_thread::get_id() == testThread())
            ++callbacksOnTestThread();
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool has(const std::string &line) const
    {
        // One named copy, so that begin() and end() belong to the same vector; two calls of
        // lines() would give two.
        const auto l = lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    // A plain prefix match: count("join 1") takes in "join 1" and also "join 10". An empty prefix
    // counts the whole log.
    int count(const std::string &prefix) const
    {
        int n = 0;
        for (const auto &l : lines())
            n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    // Returns at once if the line is already there, even from an earlier step, so a test that
    // waits for a repeat calls clear() first. The steady clock keeps the bound independent of
    // changes to the system time.
    bool waitHas(const std::string &line, int timeoutMs = 10000) const
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!has(line)) {
            // One last look, since the line may have arrived after the loop's check but before
            // this one.
            if (std::chrono::steady_clock::now() >= deadline)
                return has(line);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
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

// The engine's enums convert to long long without a cast, so they are logged as numbers, not
// names.
inline std::string n(long long v)
{
    return std::to_string(v);
}

class EngineRec : public ILYNEngine::IListener
{
public:
    void onInitResult(Result r) override
    {
        // Stored before the count rises and the line is added, so a poller that sees inits change
        // does not read kNoResult or an older result.
        initResult = r;
        ++inits;
        ev.add("init " + n(r));
    }
    void onUninitResult(Result r) override
    {
        ++uninits;
        ev.add("uninit " + n(r));
    }
    // These callbacks leave no line; waiting for one in ev runs to the timeout.
    void onGetRoomResult(uint32, Result, const RoomInfo &) override {}
    void onFindRoomsResult(uint32, Result, const RoomInfosType &) override {}
    void onScheduleRoomResult(uint32, Result, const RoomId &) override {}
    void onCancelRoomResult(uint32, Result, const RoomId &) override {}
    void onGetUsersCountResult(uint32, Result, uint32, const RoomId &) override {}
    void onCallOutgoingDeviceResult(uint32, Result, const UserId &) override {}
    void onStartMixrecord(uint32, Result) override {}
    void onStopMixrecord(uint32, Result) override {}

    // For callers that poll from an event loop: the latest init result (a
    // value no engine returns until one arrives) and how many of each came.
    std::atomic<int> initResult{kNoResult};
    std::atomic<int> inits{0};
    std::atomic<int> uninits{0};
    Events ev;
    static constexpr int kNoResult = -1000;
};

class RoomRec : public IRoom::IListener
{
public:
    void onJoinResult(Result r) override
    {
        // Holds the previous result until another arrives, so on a second join a value here does
        // not yet mean that the new attempt was answered.
        joinResult = r;
        ev.add("join " + n(r));
    }
    void onLeaveIndication(Result r, const UserId &from) override
    {
        ev.add("leave " + n(r) + " " + from);
    }
    void onPublicData(const char *data, uint32 len, const UserId &from) override
    {
        // Built from the length, so the data needs no terminating zero: "hi" with len 2 from u2
        // gives "pubdata u2 hi".
        ev.add("pubdata " + from + " " + std::string(data, len));
    }
    void onPrivateData(const char *data, uint32 len, const UserId &from) override
    {
        ev.add("privdata " + from + " " + std::string(data, len));
    }
    void onAppDataNotify(const String &key, const String &value) override
    {
        ev.add("appdata " + key + " " + value);
    }
    void onRoomStatusNotify(RoomStatus s) override { ev.add("roomstatus " + n(s)); }
    void onConnectionStatus(ConnectionStatus s) override { ev.add("conn " + n(s)); }
    void onOutgoingInviteStatusNotify(OutgoingInviteType, std::string, std::string, OutgoingStatus,
                                      std::string) override
    {
    }
    void onStreamKeepAliveTimeoutNotify(std::string userId, std::string, int mediaType,
                                        std::string deviceId, int) override
    {
        ev.add("stall " + userId + " " + n(mediaType) + " " + deviceId);
    }
    // The latest join result, for callers that poll from an event loop.
    std::atomic<int> joinResult{EngineRec::kNoResult};
    Events ev;
};

class AudioRec : public IMAudio::IListener
{
public:
    void onMicrophoneStatusNotify(MicrophoneStatus s, const UserId &from) override
    {
        ev.add("mic " + n(s) + " " + from);
    }
    // The report is stored before its line, so a test that has counted three "level" lines finds
    // at least three reports in levels(). The inner block releases this mutex before ev.add()
    // takes its own.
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

// The newest publish notification of each camera or screen, as it was told
// (its size, rate and codec).
template <typename Published> class Told
{
public:
    void add(const Published &p)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Replaces the earlier entry with the same id. Nothing removes entries, so get() still
        // finds a camera or screen after its unpublish notification.
        last_[p.id] = p;
    }
    bool get(const std::string &id, Published *out) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = last_.find(id);
        if (it == last_.end())
            return false;
        *out = it->second;
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Published> last_;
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
    void onPublishCameraNotify(const Camera &c) override
    {
        published.add(c);
        ev.add("pubcam " + c.id);
    }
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
    void onCameraCapabilityNotify(const DeviceId &from, int w, int h, int fps) override
    {
        // For cam1 with w 640, h 480 and fps 20: "camcap cam1 640x480@20".
        ev.add("camcap " + from + " " + n(w) + "x" + n(h) + "@" + n(fps));
    }
    Events ev;
    Told<Camera> published;
};

// Some line prefixes overlap: "pubscr" also matches the "pubscrlocal" results, so counting publish
// notifications alone needs the trailing space, "pubscr ".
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
    void onPublishScreenNotify(const ScreenWindow &s) override
    {
        published.add(s);
        ev.add("pubscr " + s.id);
    }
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
    Told<ScreenWindow> published;
};

// The engine listener, never destroyed, so that no engine callback, however
// late, reaches a destroyed listener.
inline EngineRec &engineRec()
{
    // Only the pointer is static; the object stays on the heap at exit. It serves the whole
    // process, so its lines and counts add up when a test runs several engines in turn.
    static EngineRec *rec = new EngineRec;
    return *rec;
}

} // namespace enginetest

#endif
