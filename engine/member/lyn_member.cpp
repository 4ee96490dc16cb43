// A member of a room on a Janus server with no window: it joins under an
// id and a nickname, publishes the stamped test picture and the test tone
// (or what its options say), receives every other member's camera as it is
// published, applies the network conditions of its scenario, and writes
// what it saw as JSON. It exits with 1 when a member it expected sent it
// nothing, 0 otherwise.
//
// Many at once: `--launch <file>` starts one process per member of a
// launch file (its slice of them with `--slice K/N`), each with its report
// in a folder, and `--merge <folder>` reads a folder of reports into one
// table of members and streams.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "control/standin_control.h"
#include "core/api.h"

using namespace orvo;
using namespace orvo::lyn;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The settings of one member, filled by run() from the command line and read by runMember(). An
// empty site, room or id means it was not given, and run() refuses that. launch() passes its own
// defaults for camera, codec, microphone and seconds as arguments, so a default changed here must
// be changed there too if both ways of starting are to behave alike.
struct Options {
    std::string site;
    std::string room;
    std::string id;
    std::string name;
    int width = 320, height = 240, fps = 30; // width 0: no camera
    VideoCodec codec = codec_vp8;
    std::string microphone = "tone"; // tone, silent, none
    double seconds = 20;
    std::vector<std::string> expect; // members whose cameras must arrive
    std::string report;              // where the JSON goes; empty: stdout
    std::string conditions;          // a scenario file with "conditions"
    bool commands = false;           // reads commands on stdin (see readCommands)
};

// Commands, a line each, for a test that drives a member as it runs:
// "condition <member> <stream> <up|down> [loss_percent=N] [burst=N]
// [delay_ms=N] [jitter_ms=N] [rate_kbps=N]" changes the network's
// conditions; "quit" ends the run early. Each is answered by a line.
std::mutex g_commandsMutex;
// Filled by the thread of readCommands() and emptied by the loop of runMember(), both under
// g_commandsMutex. It lives outside runMember() because the reading thread is detached and may
// outlast that call.
std::vector<std::string> g_commands;

// Reads stdin on a thread of its own, since fgets blocks until a line comes and the main loop has
// pictures to time meanwhile. The thread is detached because it may still sit in fgets when the
// run ends, and joining it then could hang.
void readCommands()
{
    std::thread([] {
        char line[512];
        // fgets hands over at most 511 characters at a time, so a longer line arrives as several
        // commands.
        while (std::fgets(line, sizeof line, stdin)) {
            std::string text = line;
            // For a line of nothing but line ends find_last_not_of gives npos, and npos + 1 wraps
            // to 0: the whole text is erased and an empty command is queued.
            text.erase(text.find_last_not_of("\r\n") + 1);
            std::lock_guard<std::mutex> lock(g_commandsMutex);
            g_commands.push_back(text);
        }
        std::lock_guard<std::mutex> lock(g_commandsMutex);
        // The end of stdin counts as "quit", so a test that closes the pipe ends the run instead
        // of leaving the member to use up its seconds.
        g_commands.push_back("quit");
    }).detach();
}

// Flushed at once because stdout into a pipe is buffered in blocks: a test waiting for an answer
// would otherwise not see the line until much later.
void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// False for "quit".
bool runCommand(const std::string &room, const std::string &command)
{
    std::istringstream in(command);
    std::string verb, member, stream, direction;
    in >> verb;
    if (verb == "quit")
        return false;
    // The reading fails when fewer than three words follow the verb. Such a command is answered as
    // unknown and the run goes on.
    if (verb != "condition" || !(in >> member >> stream >> direction) ||
        (direction != "up" && direction != "down")) {
        say("unknown " + command);
        return true;
    }
    // Made anew for each command: a setting the command does not name goes out with its default,
    // not with the value an earlier command gave it.
    standin::control::NetworkCondition c;
    std::string setting;
    while (in >> setting) {
        // "loss_percent=5" has its '=' at 12, so the key is the first 12 characters and v is 5.
        // Without '=' the whole word is the key and v is 0. A key not listed below is passed over,
        // and the whole-number settings drop a fraction: "delay_ms=2.9" sets 2.
        const size_t eq = setting.find('=');
        const std::string key = setting.substr(0, eq);
        const double v = eq == std::string::npos ? 0 : std::atof(setting.c_str() + eq + 1);
        if (key == "loss_percent")
            c.lossPercent = v;
        else if (key == "burst")
            c.burst = int(v);
        else if (key == "delay_ms")
            c.delayMs = int(v);
        else if (key == "jitter_ms")
            c.jitterMs = int(v);
        else if (key == "rate_kbps")
            c.rateKbps = int(v);
    }
    // The number in the answer is what setNetworkCondition() returned, so the test that sent the
    // command can check it.
    say("condition " + std::to_string(standin::control::setNetworkCondition(room, member, stream,
                                                                            direction == "up", c)));
    return true;
}

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes an element of the sorted values and does not interpolate: the index q * (n - 1) is cut to
// a whole number. For 20 delays and q 0.95 that is 18.05, so v[18], the 19th smallest. The vector
// is passed by value because sorting would reorder the caller's. No values give -1, which the
// report then shows.
double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[size_t(q * double(v.size() - 1))];
}

// What the engine tells, on its threads; read on the main one.
class Listeners : public ILYNEngine::IListener,
                  public IRoom::IListener,
                  public IMVideo::IListener,
                  public IMAudio::IListener
{
public:
    // Guards the fields below. The callbacks hold it just long enough to store a value, and the
    // main thread must hold it while it copies the lists.
    std::mutex mutex;
    // -1 stands until the callback comes, so a call refused outright or one that ran into the time
    // limit shows as -1 in the report's error text.
    Result initResult = -1, joinResult = -1;
    bool inited = false, joined = false;
    // Both lists only grow. The main loop remembers by count how far it has read them, so removing
    // or reordering entries would make it skip some or handle them twice.
    std::vector<std::string> published, unpublished; // other members' cameras
    std::map<std::string, int> loudest;              // member -> highest level heard

    void onInitResult(Result r) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        initResult = r;
        // Set under the same lock as the result, so whoever sees the flag also sees the result
        // that belongs to it.
        inited = true;
    }
    void onUninitResult(Result) override {}
    void onGetRoomResult(uint32, Result, const RoomInfo &) override {}
    void onFindRoomsResult(uint32, Result, const RoomInfosType &) override {}
    void onScheduleRoomResult(uint32, Result, const RoomId &) override {}
    void onCancelRoomResult(uint32, Result, const RoomId &) override {}
    void onGetUsersCountResult(uint32, Result, uint32, const RoomId &) override {}
    void onCallOutgoingDeviceResult(uint32, Result, const UserId &) override {}
    void onStartMixrecord(uint32, Result) override {}
    void onStopMixrecord(uint32, Result) override {}

    void onJoinResult(Result r) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        joinResult = r;
        joined = true;
    }
    void onLeaveIndication(Result, const UserId &) override {}
    void onPublicData(const char *, uint32, const UserId &) override {}
    void onPrivateData(const char *, uint32, const UserId &) override {}
    void onAppDataNotify(const String &, const String &) override {}
    void onRoomStatusNotify(RoomStatus) override {}
    void onConnectionStatus(ConnectionStatus) override {}
    void onOutgoingInviteStatusNotify(OutgoingInviteType, std::string, std::string, OutgoingStatus,
                                      std::string) override
    {
    }
    void onStreamKeepAliveTimeoutNotify(std::string, std::string, int, std::string, int) override {}

    void onCameraStatusNotify(CameraStatus, const DeviceId &) override {}
    void onCameraDataNotify(int, const String &, const DeviceId &) override {}
    // Only notes the id. Subscribing is left to the loop of runMember(), so the engine's thread is
    // not held up and is not called back into from its own callback.
    void onPublishCameraNotify(const Camera &camera) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        published.push_back(camera.id);
    }
    void onUnpublishCameraNotify(const Camera &camera) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        unpublished.push_back(camera.id);
    }
    void onSubscribeResult(Result, const DeviceId &) override {}
    void onUnsubscribeResult(Result, const DeviceId &) override {}
    void onPublishLocalResult(Result, const DeviceId &) override {}
    void onUnpublishLocalResult(Result, const DeviceId &) override {}
    void onCameraCapabilityNotify(const DeviceId &, int, int, int) override {}

    void onMicrophoneStatusNotify(MicrophoneStatus, const UserId &) override {}
    // Keeps the peak for each stream: a new key starts at 0, and the levels 12, 40 and 7 leave 40.
    // With the last level instead, a member that fell quiet before the end would look as if it had
    // not been heard.
    void onAudioLevelMonitorNotify(const AudioInfo &info) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &stream : info.active_streams)
            loudest[stream.first] = std::max(loudest[stream.first], stream.second);
    }
    void onOpenMicrophoneResult(Result) override {}
    void onCloseMicrophoneResult(Result) override {}
};

// What arrived of one other member's camera.
struct Received {
    std::string id;
    std::string owner;
    double subscribedMs = -1; // since the start
    double firstFrameMs = -1; // since it was subscribed
    uint64_t seen = 0;        // pictures read so far
    double lastFrameMs = -1;  // since the start
    // The rate that freezes are judged by. 30 stands when the camera announces none.
    int fps = 30;
    std::vector<double> delays;                     // capture to drawing, ms
    std::vector<double> frameTimes;                 // since the start, ms, of every picture read
    std::vector<std::pair<double, double>> freezes; // (since the start, how long), ms
    // This and the next two fields are filled once, after the loop, from the room's media
    // statistics.
    int64_t packetsLost = 0;
    int lossPercent = 0;
    std::string codec;
};

// Device ids have the form "owner#device": "anna#cam" gives "anna". An id without '#' is taken as
// the owner itself.
std::string ownerOf(const std::string &deviceId)
{
    const size_t hash = deviceId.find('#');
    return hash == std::string::npos ? deviceId : deviceId.substr(0, hash);
}

// Runs one member from init to uninit on the calling thread, while the engine answers through the
// listeners on its own threads. It returns 2 when init, the room or the join fails, 1 when an
// expected camera brought no picture and 0 otherwise. The report is written in each of these
// cases.
int runMember(const Options &o)
{
    // Set before the first call into the engine: whatever reads it there finds it, and the
    // environment is not changed while the engine's threads may be reading it. It replaces a value
    // inherited from the parent process.
    if (!o.conditions.empty())
        ::setenv("LYN_STANDIN_SCENARIO", o.conditions.c_str(), 1);
    ILYNEngine::setLogParams("", "logs/lyn_member_" + o.id + ".log");
    // The zero of joined_ms, of the run's length and of the times marked "since the start", so
    // they include the time that init and the join took.
    const auto t0 = Clock::now();
    Listeners l;
    ILYNEngine *engine = ILYNEngine::Instance();
    Json report;
    report["member"] = o.id;
    report["name"] = o.name;
    report["room"] = o.room;
    // Tests the condition every 5 ms, and once more before giving up on time. The condition takes
    // the listeners' lock itself and lets go of it between tests: held across the wait, it would
    // keep out the very callback being waited for.
    auto waitFor = [&](const std::function<bool()> &done, double ms) {
        const auto start = Clock::now();
        while (!done()) {
            if (msSince(start) > ms)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    // Writes the report as it stands at the call and hands the code back, so a way out can end in
    // one return. On stdout the JSON follows the lines of say().
    auto finish = [&](int code) {
        const std::string text = report.dump(2) + "\n";
        if (o.report.empty()) {
            std::fputs(text.c_str(), stdout);
        } else {
            std::ofstream out(o.report, std::ios::trunc);
            out << text;
        }
        return code;
    };
    // Init can fail in three ways: refused at the call, no callback within 15 s, or a callback
    // with a non-zero result.
    if (engine->init(&l, o.site, "", "") != 0 ||
        !waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(l.mutex);
                return l.inited;
            },
            15000) ||
        l.initResult != 0) {
        report["error"] = "init failed: " + std::to_string(l.initResult);
        return finish(2);
    }
    IRoom *room = IRoom::obtain(o.room);
    if (!room) {
        report["error"] = "no room " + o.room;
        engine->uninit();
        return finish(2);
    }
    // One object listens to the room, the video and the audio. It is set before join(), so a
    // camera announced as soon as the member is in the room is not lost.
    room->setListener(&l);
    IMVideo *video = IMVideo::getVideo(room);
    IMAudio *audio = IMAudio::getAudio(room);
    video->setListener(&l);
    audio->setListener(&l);
    User user;
    user.userId = o.id;
    user.userName = o.name.empty() ? o.id : o.name;
    // When join() refuses at once, && skips the wait, and joinResult is still -1.
    const bool joined =
        room->join(user, "", nullptr) == 0 && waitFor(
                                                  [&] {
                                                      std::lock_guard<std::mutex> lock(l.mutex);
                                                      return l.joined;
                                                  },
                                                  15000);
    if (!joined || l.joinResult != 0) {
        report["error"] = "join failed: " + std::to_string(l.joinResult);
        // The room is given back before the engine is shut down, in the same order as at the end
        // of the run.
        room->release();
        engine->uninit();
        return finish(2);
    }
    report["joined_ms"] = msSince(t0);
    if (o.width > 0) {
        Camera cam;
        cam.publishedQualities.setStreamOptions(
            stream_main, CameraCapability(float(o.width), float(o.height), uint32(o.fps)), o.codec);
        // A camera that could not be published is noted and does not end the run: the member can
        // still receive the others.
        report["camera_published"] = video->publishLocalCamera(cam) == 0;
    }
    if (o.microphone != "none") {
        // The device id is the member's id with a suffix, in the form that ownerOf() takes apart.
        // The device is chosen before the microphone is opened.
        audio->getAudioDevice()->setRecordingMicrophone(
            o.id + (o.microphone == "silent" ? "#mic-silent" : "#mic-tone"));
        report["microphone_opened"] = audio->openMicrophone() == 0;
    }
    audio->monitorAudioLevel();

    std::map<std::string, Received> received;
    size_t told = 0, toldGone = 0;
    if (o.commands)
        readCommands();
    // Comes after the reader is started and after the calls that publish, so a test that waits for
    // this line can send its commands right away.
    say("joined");
    bool running = true;
    while (running && msSince(t0) < o.seconds * 1000) {
        std::vector<std::string> commands;
        {
            // The queue is swapped out so that the commands run without the lock, and the reading
            // thread can go on adding lines meanwhile.
            std::lock_guard<std::mutex> lock(g_commandsMutex);
            commands.swap(g_commands);
        }
        // After "quit" the && skips runCommand(), so commands queued behind it are neither run nor
        // answered. The rest of this pass still runs, and then the loop ends.
        for (const std::string &c : commands)
            running = running && runCommand(o.room, c);
        std::vector<std::string> fresh, gone;
        {
            std::lock_guard<std::mutex> lock(l.mutex);
            // told counts the entries already handled: with told at 2 and five cameras published,
            // fresh gets entries 2 to 4. They are copied because the engine is called for them
            // below, and that must not happen under a lock its callbacks need.
            fresh.assign(l.published.begin() + long(told), l.published.end());
            told = l.published.size();
            gone.assign(l.unpublished.begin() + long(toldGone), l.unpublished.end());
            toldGone = l.unpublished.size();
        }
        for (const std::string &id : fresh) {
            // The member's own camera is not received. An id that already has an entry is passed
            // over too, so the entry and its counts are not overwritten.
            if (ownerOf(id) == o.id || received.count(id))
                continue;
            Received r;
            r.id = id;
            r.owner = ownerOf(id);
            // Taken before subscribe(), so first_frame_ms includes the time the subscription
            // itself takes.
            r.subscribedMs = msSince(t0);
            const Camera cam = video->getCameraDevice()->getCamera(id);
            if (cam.publishedQualities.mainStreamCap.maxFPS > 0)
                r.fps = int(cam.publishedQualities.mainStreamCap.maxFPS);
            video->subscribe(id);
            standin::control::receiveWithoutView(o.room, id, true);
            received[id] = r;
        }
        // Ends the receiving but leaves the entry in received, so a camera that went away during
        // the run still has its place in the report and still counts as arrived.
        for (const std::string &id : gone)
            standin::control::receiveWithoutView(o.room, id, false);
        const double now = msSince(t0);
        for (auto &kv : received) {
            Received &r = kv.second;
            // These are polled counters, not events: read above r.seen means that at least one
            // picture came since the last pass.
            const standin::control::DrawnStamps t = standin::control::networkStamps(o.room, r.id);
            // A stream that has ended reads as nothing: what it brought stays
            // counted.
            if (t.read <= r.seen)
                continue;
            if (r.seen == 0)
                r.firstFrameMs = now - r.subscribedMs;
            // No new picture for more than three frame times: a freeze.
            const double interval = 1000.0 / std::max(1, r.fps);
            // At 30 fps a frame time is 33.3 ms: a gap of 120 ms is stored, one of 90 ms is not. A
            // gap is noted when the picture that ends it arrives. The max above keeps the division
            // defined, since an announced rate of 0.5 is cut to 0.
            if (r.lastFrameMs >= 0 && now - r.lastFrameMs > 3 * interval)
                r.freezes.emplace_back(r.lastFrameMs, now - r.lastFrameMs);
            r.seen = t.read;
            r.lastFrameMs = now;
            r.frameTimes.push_back(now);
            r.delays.push_back(double(t.lastDelayUs) / 1000);
        }
        // This pause sets how fine the timings are: an arrival is noticed up to one pass late, 2
        // ms plus the work of the loop, against 16.7 ms for a frame at 60 fps.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Json streams = Json::array();
    for (auto &kv : received) {
        Received &r = kv.second;
        // Read while the member is still in the room, before the receiving is stopped and the room
        // is left and released.
        const MediaStats &st = room->getMediaStats(r.id);
        r.packetsLost = st.packets_lost_received;
        r.lossPercent = st.lostpercent_received;
        r.codec = st.codec_name;
        Json s;
        s["id"] = r.id;
        s["member"] = r.owner;
        s["first_frame_ms"] = r.firstFrameMs;
        s["frames"] = r.seen;
        // The rate at the end: what a member still gets once all is running.
        const double end = msSince(t0), window = std::min(5000.0, end);
        // After 20 s the window is the last 5000 ms: 150 arrivals since 15000 give 150 * 1000 /
        // 5000 = 30 fps. A run shorter than 5 s is measured over its whole length.
        const auto recent = std::count_if(r.frameTimes.begin(), r.frameTimes.end(),
                                          [&](double at) { return at >= end - window; });
        s["recent_fps"] = window > 0 ? double(recent) * 1000 / window : 0.0;
        s["latency_p50_ms"] = percentile(r.delays, 0.5);
        s["latency_p95_ms"] = percentile(r.delays, 0.95);
        Json freezes = Json::array();
        for (const auto &f : r.freezes)
            freezes.push_back({{"at_ms", f.first}, {"ms", f.second}});
        s["freezes"] = freezes;
        s["packets_lost"] = r.packetsLost;
        s["loss_percent"] = r.lossPercent;
        s["codec"] = r.codec;
        streams.push_back(s);
    }
    report["streams"] = streams;
    Json heard = Json::object();
    {
        // Still needed after the loop: the listeners are set until the teardown below, so a level
        // may arrive while this copies.
        std::lock_guard<std::mutex> lock(l.mutex);
        for (const auto &kv : l.loudest)
            heard[kv.first] = kv.second;
    }
    report["loudest_level"] = heard;
    Json missing = Json::array();
    // An expected member has arrived when at least one picture of a camera of its own was read;
    // being subscribed is not enough. The member itself is left out because the default list that
    // launch() passes names everyone, the receiver included.
    for (const std::string &member : o.expect) {
        bool arrived = false;
        for (const auto &kv : received)
            arrived = arrived || (kv.second.owner == member && kv.second.seen > 0);
        if (!arrived && member != o.id)
            missing.push_back(member);
    }
    report["expected"] = o.expect;
    report["missing"] = missing;
    // The teardown goes from the inside out: the receiving stops, the member leaves, the listeners
    // are unset, then the room is released and the engine shut down.
    for (const auto &kv : received)
        standin::control::receiveWithoutView(o.room, kv.first, false);
    room->leave(0);
    room->setListener(nullptr);
    video->setListener(nullptr);
    audio->setListener(nullptr);
    room->release();
    // The engine still holds the pointer to l that init() was given, so this must come before the
    // function returns and l is gone.
    engine->uninit();
    return finish(missing.empty() ? 0 : 1);
}

// "640x360@15" sets 640, 360 and 15, and "none" sets a width of 0, which runMember() takes as no
// camera. Sides under 16 and rates outside 1 to 60 are refused. The fields may already be changed
// when it returns false, so the options must not be used then.
bool parseSize(const std::string &text, Options *o)
{
    if (text == "none") {
        o->width = 0;
        return true;
    }
    return std::sscanf(text.c_str(), "%dx%d@%d", &o->width, &o->height, &o->fps) == 3 &&
           o->width >= 16 && o->height >= 16 && o->fps >= 1 && o->fps <= 60;
}

// Names are matched exactly, in lower case. An unknown one leaves *codec as it was.
bool parseCodec(const std::string &text, VideoCodec *codec)
{
    const std::map<std::string, VideoCodec> codecs = {
        {"vp8", codec_vp8}, {"vp9", codec_vp9}, {"h264", codec_h264}};
    const auto it = codecs.find(text);
    if (it == codecs.end())
        return false;
    *codec = it->second;
    return true;
}

// Empty parts are dropped, so "a,,b" gives a and b, and an empty text gives no members.
std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ','))
        if (!part.empty())
            out.push_back(part);
    return out;
}

// A file that cannot be opened reads as an empty string. The callers notice because parsing an
// empty text as JSON throws.
std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The members of a launch file, the conditions they share, and the slice
// of them this launcher starts.
int launch(const std::string &file, const std::string &slice, const std::string &out,
           const std::string &self)
{
    Json plan;
    try {
        plan = Json::parse(readAll(file));
    } catch (const Json::exception &e) {
        std::fprintf(stderr, "lyn_member: %s: %s\n", file.c_str(), e.what());
        return 2;
    }
    // Without a slice, 0 of 1 takes every member.
    int index = 0, count = 1;
    if (!slice.empty() && (std::sscanf(slice.c_str(), "%d/%d", &index, &count) != 2 || count < 1 ||
                           index < 0 || index >= count)) {
        std::fprintf(stderr, "lyn_member: a slice is K/N with 0 <= K < N\n");
        return 2;
    }
    // A key that is not in the object is added as null by [], so the type checks below catch
    // absent keys as well as wrong types. The reference survives those additions, since the
    // library keeps an object in a std::map, which does not move its elements.
    const Json &members = plan["members"];
    if (!members.is_array() || !plan["site"].is_string() || !plan["room"].is_string()) {
        std::fprintf(stderr,
                     "lyn_member: a launch file gives \"site\", \"room\" and \"members\"\n");
        return 2;
    }
    ::mkdir(out.c_str(), 0755);
    // The conditions, for every member alike: each applies those of what it
    // sends and of what it receives.
    const std::string conditions = out + "/conditions-" + std::to_string(index) + ".json";
    {
        // The file carries the slice's number, so launchers that share a folder each write their
        // own, and its "conditions-" prefix is what merge() knows it by.
        Json scenario = {{"members", Json::array()}, {"loopback", false}};
        if (plan.contains("conditions"))
            scenario["conditions"] = plan["conditions"];
        std::ofstream c(conditions, std::ios::trunc);
        c << scenario.dump();
    }
    // The default for --expect: the ids of the whole plan, not of this slice, since members
    // started by other launchers are in the same room.
    std::string everyone;
    for (const Json &m : members)
        everyone += (everyone.empty() ? "" : ",") + m.value("id", std::string());
    const double seconds = plan.value("seconds", 20.0);
    std::vector<pid_t> children;
    for (size_t i = 0; i < members.size(); ++i) {
        // Members are dealt out in turn: of ten members, slice 1/3 starts numbers 1, 4 and 7. The
        // slices 0/N to N-1/N do not overlap and together cover the plan.
        if (int(i % size_t(count)) != index)
            continue;
        const Json &m = members[i];
        const std::string id = m.value("id", std::string());
        std::vector<std::string> args = {self,
                                         "--site",
                                         plan["site"].get<std::string>(),
                                         "--room",
                                         plan["room"].get<std::string>(),
                                         "--id",
                                         id,
                                         "--name",
                                         m.value("name", id),
                                         "--camera",
                                         m.value("camera", std::string("320x240@30")),
                                         "--codec",
                                         m.value("codec", std::string("vp8")),
                                         "--microphone",
                                         m.value("microphone", std::string("tone")),
                                         "--seconds",
                                         std::to_string(seconds),
                                         "--expect",
                                         m.value("expect", everyone),
                                         "--conditions",
                                         conditions,
                                         "--report",
                                         out};
        // The last argument is still the bare folder here, and this makes it the report's path. An
        // argument added to the list must therefore go before "--report".
        args.back().append("/").append(id).append(".json");
        // execv wants writable pointers ended by a null one. They point into the strings of args,
        // which must not change or go away before the call.
        std::vector<char *> argv;
        argv.reserve(args.size() + 1);
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // The child does nothing but exec. If that fails it leaves by _exit, which neither flushes
        // the output buffers copied from the parent nor runs exit handlers, and its 127 is counted
        // as a failure below.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execv(self.c_str(), argv.data());
            ::_exit(127);
        }
        if (pid > 0)
            children.push_back(pid);
    }
    int failed = 0;
    // Waiting in the order of starting costs nothing, because the launcher has to wait for the
    // slowest child anyway. A wait cut short by a signal is repeated.
    for (pid_t pid : children) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal has no exit code, so WIFEXITED is tested first and it counts
        // as failed.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    std::printf("lyn_member: %zu members started, %d received less than expected or failed\n",
                children.size(), failed);
    return failed ? 1 : 0;
}

// Every report of a folder, as one table: a row per member and stream it
// received, and what each member missed.
int merge(const std::string &folder)
{
    std::vector<Json> reports;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) {
        std::fprintf(stderr, "lyn_member: %s cannot be read\n", folder.c_str());
        return 2;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // At least one character must stand before ".json". merged.json is this function's own
        // output: taking it in would make a second merge of the folder count an earlier one as a
        // report.
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0 ||
            name.compare(0, 11, "conditions-") == 0 || name == "merged.json")
            continue;
        try {
            std::string path = folder;
            path.append("/").append(name);
            // A file that does not parse is named on stderr and left out, and the rest are still
            // merged.
            reports.push_back(Json::parse(readAll(path)));
        } catch (const Json::exception &) {
            std::fprintf(stderr, "lyn_member: %s is not a report\n", name.c_str());
        }
    }
    ::closedir(dir);
    // readdir gives names in no set order. Sorting by member makes the table and merged.json come
    // out the same for the same reports.
    std::sort(reports.begin(), reports.end(), [](const Json &a, const Json &b) {
        return a.value("member", std::string()) < b.value("member", std::string());
    });
    Json merged = Json::array();
    int missing = 0;
    std::printf("%-12s %-22s %7s %9s %9s %9s %8s %6s\n", "member", "receives", "frames", "first ms",
                "p50 ms", "p95 ms", "freezes", "loss%");
    for (const Json &r : reports) {
        const std::string member = r.value("member", std::string());
        // A report written after a failed init or join has no "streams" and no "missing". The
        // empty defaults give it no rows, and it still goes into merged.json with its error.
        for (const Json &s : r.value("streams", Json::array())) {
            std::printf("%-12s %-22s %7llu %9.0f %9.1f %9.1f %8zu %6d\n", member.c_str(),
                        s.value("id", std::string()).c_str(),
                        static_cast<unsigned long long>(s.value("frames", uint64_t(0))),
                        s.value("first_frame_ms", -1.0), s.value("latency_p50_ms", -1.0),
                        s.value("latency_p95_ms", -1.0), s.value("freezes", Json::array()).size(),
                        s.value("loss_percent", 0));
        }
        for (const Json &m : r.value("missing", Json::array())) {
            std::printf("%-12s %-22s missing\n", member.c_str(), m.get<std::string>().c_str());
            ++missing;
        }
        merged.push_back(r);
    }
    std::ofstream out(folder + "/merged.json", std::ios::trunc);
    out << Json({{"reports", merged}, {"missing", missing}}).dump(2) << "\n";
    std::printf("%zu reports, %d streams expected and not received\n", reports.size(), missing);
    return missing ? 1 : 0;
}

int usage()
{
    std::fprintf(stderr, "usage: lyn_member --site ws://host:port/ --room R --id U [--name N]\n"
                         "         [--camera WxH@FPS|none] [--codec vp8|vp9|h264]\n"
                         "         [--microphone tone|silent|none] [--seconds S] [--expect a,b]\n"
                         "         [--conditions scenario.json] [--report file.json]\n"
                         "         [--commands stdin]\n"
                         "       lyn_member --launch plan.json [--slice K/N] [--out folder]\n"
                         "       lyn_member --merge folder\n");
    return 2;
}

} // namespace

static int run(int argc, char **argv)
{
    Options o;
    std::string launchFile, slice, out = "reports", mergeFolder;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Each option takes a value, so a last argument without one is refused whatever it is.
        // That is also why --commands is followed by a word, of which "stdin" turns it on.
        if (i + 1 >= argc)
            return usage();
        const std::string v = argv[++i];
        if (a == "--site")
            o.site = v;
        else if (a == "--room")
            o.room = v;
        else if (a == "--id")
            o.id = v;
        else if (a == "--name")
            o.name = v;
        else if (a == "--camera") {
            if (!parseSize(v, &o))
                return usage();
        } else if (a == "--codec") {
            if (!parseCodec(v, &o.codec))
                return usage();
        } else if (a == "--microphone") {
            if (v != "tone" && v != "silent" && v != "none")
                return usage();
            o.microphone = v;
        } else if (a == "--seconds")
            o.seconds = std::atof(v.c_str());
        else if (a == "--expect")
            o.expect = split(v);
        else if (a == "--conditions")
            o.conditions = v;
        else if (a == "--report")
            o.report = v;
        else if (a == "--commands")
            o.commands = v == "stdin";
        else if (a == "--launch")
            launchFile = v;
        else if (a == "--slice")
            slice = v;
        else if (a == "--out")
            out = v;
        else if (a == "--merge")
            mergeFolder = v;
        else
            return usage();
    }
    // Merging goes before launching, and both before running a member. The options of a single
    // member are ignored in the first two.
    if (!mergeFolder.empty())
        return merge(mergeFolder);
    if (!launchFile.empty())
        return launch(launchFile, slice, out, "/proc/self/exe");
    // Written as !(seconds > 0) so that NaN is refused as well. A text that is no number reads as
    // 0 and is refused too.
    if (o.site.empty() || o.room.empty() || o.id.empty() || !(o.seconds > 0))
        return usage();
    return runMember(o);
}

int main(int argc, char **argv)
{
    // The process ends right after uninit, while GStreamer's idle streaming
    // threads (the DTLS ones among them) may still be ending: OpenSSL's
    // cleanup at exit would free what they free again as they end. What it
    // holds goes with the process instead.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // A launch file or a report that cannot be read is said, not thrown.
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "lyn_member: %s\n", e.what());
        return 2;
    }
}
