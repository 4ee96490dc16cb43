// The callback contract: callbacks on the engine thread, after the causing
// call returned, in order per object, and none after setListener(nullptr),
// release or uninit returned.

#include <atomic>
#include <memory>
#include <thread>

#include "engine_listeners.h"

using namespace enginetest;
namespace control = standin::control;

namespace {

// Holds a callback until the call that caused it has returned; if the engine
// delivered inside the call, the call never returns and the hold times out.
struct Gate {
    // Set by the test thread once the call has returned and read on the callback's thread, so this
    // flag and the others are atomic.
    std::atomic<bool> callReturned{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> sawReturn{false};
    std::atomic<bool> onTestThread{false};

    void onCallback()
    {
        // The thread is noted before entered is set, so a check that has seen entered reads a
        // settled value here.
        onTestThread = std::this_thread::get_id() == testThread();
        entered = true;
        sawReturn = waitFor([this] { return callReturned.load(); }, 5000);
    }
    void check()
    {
        CHECK(waitFor([this] { return entered.load(); }));
        CHECK(sawReturn.load());
        CHECK(!onTestThread.load());
    }
};

// Passes through the gate first and records second, so "init 0" appears in ev only after the gate
// has let the callback go. GateRoom and GateAudio keep the same order for their results.
class GateEngine : public EngineRec
{
public:
    void onInitResult(Result r) override
    {
        if (gate)
            gate->onCallback();
        EngineRec::onInitResult(r);
    }
    // May be null: the gate lives on a test's stack while this listener outlives the test, so the
    // test clears the pointer before its gate goes away.
    Gate *gate = nullptr;
};

class GateRoom : public RoomRec
{
public:
    void onJoinResult(Result r) override
    {
        gate.onCallback();
        RoomRec::onJoinResult(r);
    }
    Gate gate;
};

class GateAudio : public AudioRec
{
public:
    void onOpenMicrophoneResult(Result r) override
    {
        gate.onCallback();
        AudioRec::onOpenMicrophoneResult(r);
    }
    Gate gate;
};

// Created on first use and never deleted, so the listener handed to init stays valid until the
// process ends.
GateEngine &gateEngine()
{
    static GateEngine *e = new GateEngine;
    return *e;
}

// Takes init, join and openMicrophone through the same steps: make the call, set callReturned,
// then check the gate. Setting the flag straight after the call is what releases the held
// callback; without it the hold would run to its 5000 ms limit.
void callbacksComeLaterOnTheEngineThread()
{
    Gate initGate;
    gateEngine().gate = &initGate;
    CHECK_EQ(ILYNEngine::Instance()->init(&gateEngine(), "https://standin.example", "a", "s"), 0);
    initGate.callReturned = true;
    initGate.check();
    // The gate's check can pass before the base class has recorded the result, hence the wait.
    // Once "init 0" is there the callback has finished with the gate pointer, and clearing it on
    // the next line cannot race with it.
    CHECK(gateEngine().ev.waitHas("init 0"));
    gateEngine().gate = nullptr;

    IRoom *room = IRoom::obtain("gate-room");
    CHECK(room);
    GateRoom roomRec;
    room->setListener(&roomRec);
    User user;
    user.userId = "u-gate";
    CHECK_EQ(room->join(user, "", nullptr), 0);
    roomRec.gate.callReturned = true;
    roomRec.gate.check();

    IMAudio *audio = IMAudio::getAudio(room);
    GateAudio audioRec;
    audio->setListener(&audioRec);
    CHECK_EQ(audio->openMicrophone(), 0);
    audioRec.gate.callReturned = true;
    audioRec.gate.check();

    // Both recorders are locals, so they are unregistered before the room is released and before
    // they go out of scope.
    audio->setListener(nullptr);
    room->setListener(nullptr);
    room->release();
    CHECK_EQ(ILYNEngine::Instance()->uninit(), 0);
    // Looked up without waiting: the uninit result has to be recorded by the time uninit returns.
    CHECK(gateEngine().ev.has("uninit 0"));
}

void callbacksOfOneObjectKeepTheirOrder()
{
    initEngine();
    CHECK(control::loadScenario(R"({"members":[{"id":"m1","join_ms":0}]})"));
    Session s;
    s.join("order-room", "u-order");
    // Results of different delays still arrive in the order of the calls.
    for (int i = 0; i < 3; ++i) {
        // Six calls go out without waiting for any result, so several are pending at once and the
        // engine has to keep them in line.
        CHECK_EQ(s.audio->openMicrophone(), 0);
        CHECK_EQ(s.audio->closeMicrophone(), 0);
    }
    CamerasType cams;
    s.video->getCameraDevice()->getLocalCameras(cams);
    const std::string cam = cams.at(0).id;
    CHECK_EQ(s.video->publishLocalCamera(cams[0]), 0);
    CHECK_EQ(s.video->unpublishLocalCamera(), 0);
    CHECK_EQ(s.video->publishLocalCamera(cams[0]), 0);
    // Two members are the local user and m1; m1 has to be in the room before its microphone is
    // switched.
    CHECK(waitFor([&] { return control::members("order-room").size() == 2; }));
    for (int i = 0; i < 20; ++i)
        CHECK(control::memberMicrophone("order-room", "m1", i % 2 == 0));
    CHECK(s.audioRec.ev.waitHas("close 0") && control::drain());
    // The three open and close pairs give 6 notifications for the local user, and the 20 switches
    // of m1 give the rest, 26 in all.
    CHECK(waitFor([&] { return s.audioRec.ev.count("mic ") == 6 + 20; }));
    CHECK(s.videoRec.ev.waitHas("pubcam loopback#" + cam) && control::drain());
    CHECK(waitFor([&] { return s.videoRec.ev.count("pubcam loopback#") == 2; }));

    std::vector<std::string> results;
    // rfind with position 0 matches at the start of the line only, so it serves as a prefix test.
    for (const auto &l : s.audioRec.ev.lines()) {
        if (l.rfind("open ", 0) == 0 || l.rfind("close ", 0) == 0)
            results.push_back(l);
    }
    CHECK_EQ(results.size(), 6u);
    for (size_t i = 0; i < results.size(); ++i)
        CHECK_EQ(results[i], std::string(i % 2 ? "close 0" : "open 0"));
    const auto memberMic = s.audioRec.ev.matching("mic ");
    int m1 = 0;
    for (const auto &l : memberMic) {
        // Keeps the lines ending in " m1" and skips the local user's. The size test comes first
        // because the subtraction would wrap on a line shorter than three characters.
        if (l.size() > 3 && l.substr(l.size() - 3) == " m1") {
            // Even switches turned the microphone on and odd ones off: the first line must be "mic
            // 2 m1", the second "mic 1 m1", and so on to the twentieth.
            CHECK_EQ(l, std::string(m1 % 2 ? "mic 1 m1" : "mic 2 m1"));
            ++m1;
        }
    }
    CHECK_EQ(m1, 20);
    std::vector<std::string> sequence;
    for (const auto &l : s.videoRec.ev.lines()) {
        // The loopback# prefix keeps the local camera's notifications and leaves out those of
        // other cameras. Cutting at the first space then drops ids and codes, so "pubcam
        // loopback#..." becomes "pubcam".
        if (l.rfind("publocal ", 0) == 0 || l.rfind("unpublocal ", 0) == 0 ||
            l.rfind("pubcam loopback#", 0) == 0 || l.rfind("unpubcam loopback#", 0) == 0)
            sequence.push_back(l.substr(0, l.find(' ')));
    }
    // Each of the three calls yields its own result first and the room's notification second, and
    // no pair may overlap the next.
    const std::vector<std::string> expected = {"publocal", "pubcam",   "unpublocal",
                                               "unpubcam", "publocal", "pubcam"};
    CHECK(sequence == expected);
    s.leave();
    uninitEngine();
    control::reset();
}

// Many listeners registered and removed while callbacks flow: none is
// called after its removal returned, nor while it is being removed.
class CountingAudio : public AudioRec
{
public:
    void onMicrophoneStatusNotify(MicrophoneStatus, const UserId &) override
    {
        if (!registered.load())
            ++lateCalls;
        // Counted before the spin, so a test waiting for calls to rise goes on to remove the
        // listener while this callback is probably still running.
        ++calls;
        // Stay a while so that removals meet running callbacks.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (std::chrono::steady_clock::now() < until) {
        }
        // The second look catches a removal that returned while the callback was still running.
        // One callback may add two to lateCalls, which is harmless as the tests compare the count
        // with zero.
        if (!registered.load())
            ++lateCalls;
    }
    // True from before setListener until after the removing call has returned, so reading false
    // inside a callback means it ran outside its registration.
    std::atomic<bool> registered{false};
    std::atomic<int> calls{0};
    std::atomic<int> lateCalls{0};
};

void noCallbackAfterSetListenerNull()
{
    initEngine();
    CHECK(control::loadScenario(R"({"members":[{"id":"m1","join_ms":0}]})"));
    Session s;
    s.join("stress-room", "u-stress");
    CHECK(waitFor([&] { return control::members("stress-room").size() == 2; }));
    std::atomic<bool> stop{false};
    std::thread driver([&] {
        bool open = true;
        while (!stop.load()) {
            control::memberMicrophone("stress-room", "m1", open);
            open = !open;
        }
    });
    // All listeners stay alive to the end, so a late callback would be counted in a live object
    // instead of touching freed memory.
    std::vector<std::unique_ptr<CountingAudio>> listeners;
    int total = 0;
    for (int i = 0; i < 400; ++i) {
        listeners.emplace_back(new CountingAudio);
        CountingAudio *l = listeners.back().get();
        l->registered = true;
        s.audio->setListener(l);
        // The result is ignored on purpose: a round may pass without a callback in its 50 ms, and
        // the total checked at the end shows that enough rounds had one.
        waitFor([&] { return l->calls.load() > 0; }, 50);
        s.audio->setListener(nullptr);
        l->registered = false;
        total += l->calls.load();
    }
    stop = true;
    driver.join();
    // Drained after the driver has stopped and before the late calls are summed, so that a
    // straggler would still be counted.
    CHECK(control::drain());
    int late = 0;
    for (const auto &l : listeners)
        late += l->lateCalls.load();
    CHECK_EQ(late, 0);
    CHECK(total > 100); // the callbacks really flowed
    CHECK_EQ(control::callbacksInFlight(), 0);
    s.leave();
    uninitEngine();
    control::reset();
}

// A removal that meets a running callback waits for it to finish.
class HoldingAudio : public AudioRec
{
public:
    void onMicrophoneStatusNotify(MicrophoneStatus, const UserId &) override
    {
        // exchange returns the old value, so the first callback holds and later ones return at
        // once.
        if (held.exchange(true))
            return;
        inside = true;
        waitFor([this] { return letGo.load(); }, 10000);
        finished = true;
    }
    std::atomic<bool> held{false};
    std::atomic<bool> inside{false};
    std::atomic<bool> letGo{false};
    std::atomic<bool> finished{false};
};

void removalWaitsForARunningCallback()
{
    initEngine();
    CHECK(control::loadScenario(R"({"members":[{"id":"m1","join_ms":0}]})"));
    Session s;
    s.join("hold-room", "u-hold");
    CHECK(waitFor([&] { return control::members("hold-room").size() == 2; }));
    HoldingAudio holder;
    s.audio->setListener(&holder);
    CHECK(control::memberMicrophone("hold-room", "m1", true));
    CHECK(waitFor([&] { return holder.inside.load(); }));
    CHECK_EQ(control::callbacksInFlight(), 1);
    std::atomic<bool> removed{false};
    std::atomic<bool> finishedAtRemoval{false};
    // The removal blocks, so it needs its own thread; the test thread must stay free to set letGo.
    // finished is read right after setListener returns, which shows whether the callback had ended
    // by then.
    std::thread remover([&] {
        s.audio->setListener(nullptr);
        finishedAtRemoval = holder.finished.load();
        removed = true;
    });
    // While the callback is held the removal does not return.
    CHECK(!waitFor([&] { return removed.load(); }, 200));
    holder.letGo = true;
    remover.join();
    CHECK(finishedAtRemoval.load());
    CHECK_EQ(control::callbacksInFlight(), 0);
    s.leave();
    uninitEngine();
    control::reset();
}

// Unregistering, releasing and uninitialising from inside a callback on the
// engine thread neither deadlocks nor lets another callback through.
class SelfRemovingAudio : public AudioRec
{
public:
    void onMicrophoneStatusNotify(MicrophoneStatus s, const UserId &from) override
    {
        AudioRec::onMicrophoneStatusNotify(s, from);
        // Runs inside the very callback being removed, so a removal that waited for running
        // callbacks without exception would wait for itself.
        audio->setListener(nullptr);
        removed = true;
    }
    IMAudio *audio = nullptr;
    std::atomic<bool> removed{false};
};

class UninitInCallback : public EngineRec
{
public:
    void onInitResult(Result r) override
    {
        EngineRec::onInitResult(r);
        uninitResult = ILYNEngine::Instance()->uninit();
    }
    // Stays at -1 until uninit has returned inside the callback; the test waits for it to change.
    std::atomic<int> uninitResult{-1};
};

void engineCallsFromInsideCallbacks()
{
    initEngine();
    CHECK(control::loadScenario(R"({"members":[{"id":"m1","join_ms":0}]})"));
    Session s;
    s.join("inside-room", "u-inside");
    CHECK(waitFor([&] { return control::members("inside-room").size() == 2; }));
    SelfRemovingAudio self;
    self.audio = s.audio;
    s.audio->setListener(&self);
    CHECK(control::memberMicrophone("inside-room", "m1", true));
    CHECK(waitFor([&] { return self.removed.load(); }));
    // The second switch happens after the listener removed itself, so the count must stay at the
    // one line recorded before.
    CHECK(control::memberMicrophone("inside-room", "m1", false));
    CHECK(control::drain());
    CHECK_EQ(self.ev.count("mic "), 1);

    // A room released from another thread while its callbacks flow.
    CountingAudio counting;
    counting.registered = true;
    s.audio->setListener(&counting);
    std::atomic<bool> stop{false};
    std::thread driver([&] {
        bool open = true;
        // The loop also ends when memberMicrophone returns false, since the room is released while
        // this thread is still using its name.
        while (!stop.load() && control::memberMicrophone("inside-room", "m1", open))
            open = !open;
    });
    CHECK(waitFor([&] { return counting.calls.load() > 5; }));
    IRoom *room = s.room;
    // Cleared first so that the session does not keep a pointer to a room that is about to be
    // released.
    s.room = nullptr;
    room->release();
    // Cleared only after release has returned, so callbacks running during the release are allowed
    // and later ones count as late.
    counting.registered = false;
    stop = true;
    driver.join();
    CHECK(control::drain());
    CHECK_EQ(counting.lateCalls.load(), 0);
    uninitEngine();

    UninitInCallback inside;
    CHECK_EQ(ILYNEngine::Instance()->init(&inside, "https://standin.example", "a", "s"), 0);
    CHECK(waitFor([&] { return inside.uninitResult.load() != -1; }));
    CHECK_EQ(inside.uninitResult.load(), 0);
    CHECK(inside.ev.has("uninit 0"));
    CHECK(!ILYNEngine::Instance()->isWorking());
    control::reset();
}

} // namespace

int main(int argc, char **argv)
{
    // The result is dropped: the call is made for its effect, on the main thread before any case
    // has started the engine.
    testThread();
    const int failed = runCases(argc, argv,
                                {
                                    CASE(callbacksComeLaterOnTheEngineThread),
                                    CASE(callbacksOfOneObjectKeepTheirOrder),
                                    CASE(noCallbackAfterSetListenerNull),
                                    CASE(removalWaitsForARunningCallback),
                                    CASE(engineCallsFromInsideCallbacks),
                                });
    if (failed)
        return failed;
    // Reached when no case failed; it covers the callbacks of all the cases run, not just those
    // that passed through a gate.
    CHECK_EQ(callbacksOnTestThread().load(), 0);
    std::printf("all passed\n");
    return 0;
}
