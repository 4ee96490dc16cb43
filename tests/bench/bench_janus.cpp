// Media through a Janus server of the benchmark's own, in a network
// namespace of its own (Janus gathers no ICE candidates on loopback):
//  1. subscribe to the first frame drawn of another member's camera,
//     median of warm runs, against a bare webrtcbin subscriber's first
//     decoded picture of the same feed (goal: under 150 ms and at most 1.2
//     times the bare one's), and the delay from capture
//     to drawing of its pictures, read from their stamps, beside a bare
//     webrtcbin publisher and subscriber of the same elements (goal: p50
//     within 10 % of theirs and under 100 ms);
//  2. CPU of one published 640x480 camera through the interface, against a
//     bare webrtcbin publisher of the same elements to the same server (both
//     counted once their connection is up and sending, ICE, DTLS and SRTP
//     included, at the same encoder target), and
//     of one subscribed 320x240 camera, against a bare webrtcbin subscriber
//     (janus_bare_peer) to the same feed (goal: the engine within 10 % of
//     them);
//  3. 2, 4, 8 and 16 members (processes) in one room, each publishing
//     320x240 and receiving all others: the time from the last member's join
//     until every member has pictures of every other, the CPU of the members
//     and of the server, against the same room of bare webrtcbin members
//     (janus_bare_peer member: one publication and one subscription per
//     other member) on the same server (goal: time and server CPU at most
//     1.2 times theirs), and the worst gap of any member's main loop while it
//     asks the room's statistics every second, as the console's GUI thread
//     does (goal: under 50 ms with 8 members).
// Usage: xvfb-run -a ./bench_janus [seconds per CPU figure] [runs] [members, as "2,4,8,16"]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_listeners.h"
#include "janus_member.h"
#include "janus_server.h"
#include "launch_cpu.h"
#include "private_network.h"
#include "render_window.h"
#include "tied_child.h"

#include <X11/Xlib.h>

using namespace enginetest;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Rounds of the subscribed camera's CPU figure and of its anchor.
constexpr int kCpuRounds = 3;
// Rounds of the published camera's CPU figure and of its anchor.
constexpr int kPublishRounds = 5;
// Rounds of each members' row and of its anchor.
constexpr int kMemberRounds = 3;
// The bare publisher's feed numbers (the engine's are hashed above 2^52).
constexpr int kBareCameraFeed = 9001;
constexpr int kBareStampedFeed = 9002;
// The bare members' feed numbers, from this one up, in rooms of their own.
constexpr int kBareMemberFeed = 30000;

// The engine's VP8 encoder at its default target, and its payloader.
const std::string kVp8Sender =
    "queue max-size-buffers=2 leaky=downstream ! " + bench::engineVp8Encoder(800000) +
    " ! rtpvp8pay picture-id-mode=15-bit pt=96 ! "
    "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96";

// The engine's published test camera as bare elements: the bars with the
// caption blended once and frozen, the counter laid out by Pango on every
// frame, converted to I420 and encoded as the engine does, into webrtcbin.
std::string bareCamera(int width, int height)
{
    return "videotestsrc num-buffers=1 pattern=smpte100 ! video/x-raw,format=BGRx,width=" +
           std::to_string(width) + ",height=" + std::to_string(height) +
           " ! textoverlay valignment=top halignment=center shaded-background=true "
           "font-desc=\"Sans Bold 18\" text=\"Test pattern camera A\" ! imagefreeze is-live=true ! "
           "video/x-raw,framerate=30/1 ! timeoverlay valignment=center halignment=center "
           "draw-shadow=false draw-outline=false font-desc=\"Sans Bold 16\" ! videoconvert ! "
           "video/x-raw,format=I420 ! " +
           kVp8Sender;
}

double percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[size_t(q * double(v.size() - 1))];
}

// The bare publisher (janus_bare_peer.cpp, publish mode): a launch line up
// to its payloader into webrtcbin with the engine's sender settings.
class BarePublisher : public LineProcess
{
public:
    void start(const std::string &url, const std::string &room, int feed,
               const std::string &iceAddress, const std::string &launch)
    {
        LineProcess::start(LYN_JANUS_BARE_PEER_EXE, {"janus_bare_peer", "publish", url, room,
                                                     std::to_string(feed), iceAddress, launch});
        CHECK(ev.waitHas("ready", 10000));
    }
    void publish()
    {
        send("publish");
        CHECK(ev.waitHas("sending", 15000));
    }

    // Its CPU so far, in ms, and the RTP packets and bytes it sent so far.
    double counters(double *packets, double *bytes)
    {
        const int before = ev.count("cpu ");
        send("cpu");
        CHECK(waitFor([&] { return ev.count("cpu ") > before; }, 5000));
        double ms = 0, frames = 0;
        CHECK(std::sscanf(ev.matching("cpu ").back().c_str(), "cpu %lf %lf %lf %lf", &ms, &frames,
                          packets, bytes) == 4);
        return ms;
    }
};

double msSince(SteadyClock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Our process's CPU over `seconds` of wall time, in ms per second.
double cpuOver(double seconds)
{
    const double c0 = bench::selfCpuMs();
    const auto t0 = SteadyClock::now();
    while (msSince(t0) < seconds * 1000)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return (bench::selfCpuMs() - c0) / (msSince(t0) / 1000);
}

// The bare subscriber (janus_bare_peer.cpp): webrtcbin with the engine's
// receiver settings and the same decoding elements, no engine. Driven by
// lines on its stdin; its lines come into `ev`.
class BareSubscriber : public LineProcess
{
public:
    void start(const std::string &url, const std::string &room, uint64_t feed,
               const std::string &iceAddress)
    {
        LineProcess::start(LYN_JANUS_BARE_PEER_EXE,
                           {"janus_bare_peer", url, room, std::to_string(feed), iceAddress, "40"});
        CHECK(ev.waitHas("ready", 10000));
    }

    // Subscribes and waits for the first decoded picture.
    void subscribe()
    {
        const int before = ev.count("receiving");
        send("subscribe");
        CHECK(waitFor([&] { return ev.count("receiving") > before; }, 10000));
    }

    void unsubscribe()
    {
        const int before = ev.count("idle");
        send("unsubscribe");
        CHECK(waitFor([&] { return ev.count("idle") > before; }, 10000));
    }

    // Capture-to-decoding delays of the stamped pictures decoded since the
    // last call, ms: the median and the 95th percentile.
    void latency(double *p50, double *p95)
    {
        const int before = ev.count("latency ");
        send("latency");
        CHECK(waitFor([&] { return ev.count("latency ") > before; }, 5000));
        size_t n = 0;
        CHECK(std::sscanf(ev.matching("latency ").back().c_str(), "latency %lf %lf %zu", p50, p95,
                          &n) == 3);
    }

    // Its CPU so far, as it reads its own, in ms; the pictures it decoded
    // so far in *frames.
    double cpuMs(double *frames)
    {
        const int before = ev.count("cpu ");
        send("cpu");
        CHECK(waitFor([&] { return ev.count("cpu ") > before; }, 5000));
        double ms = 0;
        CHECK(std::sscanf(ev.matching("cpu ").back().c_str(), "cpu %lf %lf", &ms, frames) == 2);
        return ms;
    }

    // Its CPU over `seconds` of wall time, in ms per second; the pictures
    // it decoded a second in *fps.
    double cpuOver(double seconds, double *fps)
    {
        double f0 = 0, f1 = 0;
        const double c0 = cpuMs(&f0);
        const auto t0 = SteadyClock::now();
        while (msSince(t0) < seconds * 1000)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double c1 = cpuMs(&f1);
        const double wall = msSince(t0) / 1000;
        *fps = (f1 - f0) / wall;
        return (c1 - c0) / wall;
    }
};

// The sender's elements up to the payloader, live at 30 fps, as the engine
// runs them for a 320x240 camera (webrtcbin, ICE, DTLS and SRTP are the
// engine's glue, as are its threads).
std::string senderElements(int frames,
                           const std::string &tail = "rtpvp8pay picture-id-mode=15-bit pt=96 ! "
                                                     "fakesink")
{
    const std::string f = std::to_string(frames);
    return "compositor name=mix sink_1::ypos=224 ! video/x-raw,width=320,height=240 ! "
           "textoverlay valignment=top halignment=center shaded-background=true "
           "font-desc=\"Sans Bold 18\" text=\"Bench camera\" ! videoconvert ! "
           "queue max-size-buffers=2 leaky=downstream ! " +
           bench::engineVp8Encoder(800000) + " ! " + tail +
           " videotestsrc is-live=true num-buffers=" + f +
           " pattern=smpte100 ! video/x-raw,width=320,height=240,framerate=30/1 ! mix.sink_0 "
           "videotestsrc is-live=true num-buffers=" +
           f +
           " pattern=snow ! video/x-raw,width=40,height=2,framerate=30/1 ! videoscale ! "
           "video/x-raw,width=320,height=16 ! mix.sink_1";
}

// The receiver's decoding alone, for reference (the bare subscriber is the
// anchor): depayloader, decoder and conversion to BGRx, fed a stream of the
// sender's elements (the same picture, encoder and bitrate) recorded once
// beforehand, at its own pace (30 fps); no ICE, DTLS, SRTP, jitter buffer
// or RTCP.
std::string receiverElements(const std::string &file)
{
    return "filesrc location=" + file +
           " ! matroskademux ! rtpvp8pay pt=96 ! rtpvp8depay ! vp8dec ! videoconvert ! "
           "video/x-raw,format=BGRx ! fakesink sync=true";
}

void print(const char *what, double value, const char *unit, double anchor, const char *anchorWhat,
           const char *goal)
{
    std::printf("%-34s %9.1f %s   anchor %-28s %9.1f %s   ratio %5.2f   goal %s\n", what, value,
                unit, anchorWhat, anchor, unit, anchor > 0 ? value / anchor : 0.0, goal);
}

// A member: joins, publishes its camera (printing "joined" once it is up on
// the server), receives every other member's as it appears, and runs the loop a console's GUI
// thread would: it wakes every 5 ms and asks the room's statistics once a second, as the console's
// timer does. Each second it prints "gap <ms>", the worst time between two
// turns of that loop in the second, and "receiving <n>" when the number of
// other cameras it has pictures of changes.
int runMember(const std::string &site, const std::string &room, const std::string &user)
{
    ILYNEngine::setLogParams("", "logs/bench-janus-" + room + "-" + user + ".log");
    ILYNEngine *e = ILYNEngine::Instance();
    CHECK_EQ(e->init(&engineRec(), site, "", ""), 0);
    CHECK(waitFor([] { return engineRec().inits > 0; }, 12000));
    {
        Session s;
        s.join(room, user);
        Camera cam;
        cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(320, 240, 30),
                                                codec_vp8);
        CHECK_EQ(s.video->publishLocalCamera(cam), 0);
        // In, once its camera is up on the server, as a bare member is once
        // it sends.
        CHECK(s.videoRec.ev.waitHas("publocal 0 " + user + "#cam1", 15000));
        std::printf("joined\n");
        std::fflush(stdout);
        std::vector<std::string> subscribed;
        size_t receiving = 0;
        auto last = SteadyClock::now();
        auto second = last;
        double worst = 0;
        for (;;) {
            for (const std::string &line : s.videoRec.ev.matching("pubcam ")) {
                const std::string id = line.substr(7);
                if (std::find(subscribed.begin(), subscribed.end(), id) == subscribed.end()) {
                    subscribed.push_back(id);
                    s.video->subscribe(id);
                }
            }
            pollfd p{0, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                char c;
                if (::read(0, &c, 1) <= 0)
                    break;
            }
            const auto now = SteadyClock::now();
            worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            const size_t n = size_t(
                std::count_if(subscribed.begin(), subscribed.end(), [&](const std::string &id) {
                    return standin::control::networkFramesReceived(room, id) > 0;
                }));
            if (n != receiving) {
                std::printf("receiving %zu\n", n);
                std::fflush(stdout);
            }
            receiving = n;
            if (now - second >= std::chrono::seconds(1)) {
                second = now;
                std::printf("gap %.1f\n", worst);
                std::fflush(stdout);
                worst = 0;
                // Its time is in the next turn's gap.
                s.room->getRoomStats();
            }
        }
        s.leave();
    }
    CHECK_EQ(e->uninit(), 0);
    return 0;
}

// The worst "gap" a member printed from its line `from` on.
double memberWorstGap(const MemberProcess &m, size_t from)
{
    double worst = 0;
    const std::vector<std::string> lines = m.ev.lines();
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].compare(0, 4, "gap ") == 0)
            worst = std::max(worst, std::atof(lines[i].c_str() + 4));
    }
    return worst;
}

// One room of N members, the last one joining once the others have each
// other's pictures: from its join until every member has pictures of every
// other, and then, over `seconds`, the CPU of all members and of the server.
struct MembersRun {
    double joinMs = 0, allPicturesMs = 0, membersCpu = 0, serverCpu = 0, ownGapMs = 0,
           worstGapMs = 0;
};

struct MembersRow {
    int n = 0;
    std::vector<MembersRun> engine, bare;
};

// Waits for every process to have printed `line` (nothing to wait for when
// empty); false, with what each printed, after a minute.
bool allSaid(const std::vector<LineProcess *> &procs, const std::string &line, const char *what)
{
    const bool all = waitFor(
        [&] {
            return std::all_of(procs.begin(), procs.end(),
                               [&](const LineProcess *p) { return p->ev.has(line); });
        },
        60000);
    if (!all) {
        std::fprintf(stderr, "%s: not every member said \"%s\"\n", what, line.c_str());
        for (const LineProcess *p : procs) {
            for (const std::string &l : p->ev.lines()) {
                if (l.compare(0, 4, "gap ") != 0)
                    std::fprintf(stderr, "  member %d: %s\n", int(p->pid()), l.c_str());
            }
        }
    }
    return all;
}

// Engine members: N - 1 processes of this program's member mode, and this
// process, which joins last.
MembersRun engineRoom(const JanusServer &janus, int n, const std::string &room, double seconds)
{
    MembersRun run;
    ILYNEngine *e = ILYNEngine::Instance();
    engineRec().ev.clear();
    CHECK_EQ(e->init(&engineRec(), janus.url(), "", ""), 0);
    CHECK(engineRec().ev.waitHas("init 0", 12000));
    std::vector<std::unique_ptr<MemberProcess>> members;
    std::vector<LineProcess *> procs;
    for (int i = 1; i < n; ++i) {
        members.emplace_back(new MemberProcess);
        members.back()->start("/proc/self/exe", janus.url(), room, std::to_string(2000 + i), "");
        procs.push_back(members.back().get());
    }
    CHECK(allSaid(procs, "joined", "engine members"));
    if (n > 2)
        CHECK(allSaid(procs, "receiving " + std::to_string(n - 2), "engine members"));
    Camera cam;
    cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(320, 240, 30), codec_vp8);
    Session m;
    const auto j0 = SteadyClock::now();
    m.join(room, "1001");
    run.joinMs = msSince(j0);
    CHECK_EQ(m.video->publishLocalCamera(cam), 0);
    // Our own camera is announced to us too.
    auto othersCameras = [&] {
        std::vector<std::string> ids;
        for (const std::string &line : m.videoRec.ev.matching("pubcam ")) {
            if (line.compare(7, 5, "1001#") != 0)
                ids.push_back(line.substr(7));
        }
        return ids;
    };
    // Subscribed as each is announced, as a console's user would.
    std::vector<std::string> subscribed;
    const bool flowing = waitFor(
        [&] {
            for (const std::string &id : othersCameras()) {
                if (std::find(subscribed.begin(), subscribed.end(), id) == subscribed.end()) {
                    subscribed.push_back(id);
                    m.video->subscribe(id);
                }
            }
            if (subscribed.size() < size_t(n - 1))
                return false;
            for (const std::string &id : subscribed) {
                if (standin::control::networkFramesReceived(room, id) == 0)
                    return false;
            }
            return true;
        },
        60000);
    if (!flowing) {
        std::fprintf(stderr, "%d members: not every picture arrived\n", n);
        for (const std::string &id : subscribed)
            std::fprintf(stderr, "  we have %llu of %s\n",
                         (unsigned long long)standin::control::networkFramesReceived(room, id),
                         id.c_str());
    }
    CHECK(flowing);
    CHECK(allSaid(procs, "receiving " + std::to_string(n - 1), "engine members"));
    run.allPicturesMs = msSince(j0);

    std::vector<size_t> from;
    std::vector<double> cpuBefore;
    for (auto &member : members) {
        from.push_back(member->ev.lines().size());
        cpuBefore.push_back(bench::processCpuMs(member->pid()));
    }
    const double serverBefore = bench::processCpuMs(janus.pid());
    const double selfBefore = bench::selfCpuMs();
    const auto t0 = SteadyClock::now();
    auto last = t0;
    auto lastStats = t0;
    while (msSince(t0) < seconds * 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto now = SteadyClock::now();
        run.ownGapMs =
            std::max(run.ownGapMs, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        if (now - lastStats > std::chrono::seconds(1)) {
            lastStats = now;
            m.room->getRoomStats();
        }
    }
    const double wall = msSince(t0) / 1000;
    double membersCpu = bench::selfCpuMs() - selfBefore;
    run.worstGapMs = run.ownGapMs;
    for (size_t i = 0; i < members.size(); ++i) {
        membersCpu += bench::processCpuMs(members[i]->pid()) - cpuBefore[i];
        run.worstGapMs = std::max(run.worstGapMs, memberWorstGap(*members[i], from[i]));
    }
    run.membersCpu = membersCpu / wall;
    run.serverCpu = (bench::processCpuMs(janus.pid()) - serverBefore) / wall;
    m.leave();
    for (auto &member : members)
        member->quit();
    members.clear();
    CHECK_EQ(e->uninit(), 0);
    return run;
}

// Bare members (janus_bare_peer member), each publishing the engine's test
// camera as bare elements at 320x240, the same way.
MembersRun bareRoom(const JanusServer &janus, const std::string &address, int n,
                    const std::string &room, double seconds)
{
    MembersRun run;
    std::vector<std::unique_ptr<LineProcess>> members;
    std::vector<LineProcess *> procs;
    auto start = [&](int i) {
        members.emplace_back(new LineProcess);
        members.back()->start(LYN_JANUS_BARE_PEER_EXE,
                              {"janus_bare_peer", "member", janus.url(), room,
                               std::to_string(kBareMemberFeed + i), address, bareCamera(320, 240)});
        CHECK(members.back()->ev.waitHas("ready", 20000));
        procs.push_back(members.back().get());
    };
    for (int i = 1; i < n; ++i) {
        start(i);
        members.back()->send("publish");
    }
    CHECK(allSaid(procs, "sending", "bare members"));
    if (n > 2)
        CHECK(allSaid(procs, "receiving " + std::to_string(n - 2), "bare members"));
    start(n);
    const auto j0 = SteadyClock::now();
    members.back()->send("publish");
    CHECK(allSaid(procs, "receiving " + std::to_string(n - 1), "bare members"));
    run.allPicturesMs = msSince(j0);
    std::vector<pid_t> pids;
    pids.reserve(members.size());
    for (auto &member : members)
        pids.push_back(member->pid());
    const double serverBefore = bench::processCpuMs(janus.pid());
    const auto t0 = SteadyClock::now();
    run.membersCpu = bench::processesCpuOver(pids, seconds);
    run.serverCpu = (bench::processCpuMs(janus.pid()) - serverBefore) / (msSince(t0) / 1000);
    for (auto &member : members)
        member->quitAfter(20000);
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && std::string(argv[1]) == "member")
        return runMember(argv[2], argv[3], argv[4]);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    std::vector<int> sizes;
    for (const char *at = argc > 3 ? argv[3] : "2,4,8,16"; *at;) {
        sizes.push_back(std::atoi(at));
        const char *comma = std::strchr(at, ',');
        at = comma ? comma + 1 : at + std::strlen(at);
    }
    std::string why;
    const std::string address = enterPrivateNetwork(&why);
    if (address.empty()) {
        std::fprintf(stderr, "no network of our own: %s\n", why.c_str());
        return 77;
    }
    testThread();
    ILYNEngine::setLogParams("", "logs/bench-janus.log");
    JanusServer::Options options;
    options.address = address;
    JanusServer janus(options);
    janus.start();
    ILYNEngine *e = ILYNEngine::Instance();
    CHECK_EQ(e->init(&engineRec(), janus.url(), "", ""), 0);
    CHECK(engineRec().ev.waitHas("init 0", 12000));
    Session s;
    s.join("7000", "1001");

    MemberProcess other;
    // The member mode of this very program; MemberProcess passes a name,
    // which is dropped here.
    other.start("/proc/self/exe", janus.url(), "7000", "1002", "");
    CHECK(s.videoRec.ev.waitHas("pubcam 1002#cam1", 15000));
    const std::string remote = "1002#cam1";
    double latencyP50 = 0, latencyP95 = 0, bareLatencyP50 = 0, bareLatencyP95 = 0;
    size_t latencyN = 0;

    // 1. Subscribe to the first frame drawn, warm: the first run is not
    // counted. Each subscription's drawn pictures are counted anew. The bare
    // subscriber's first decoded picture of the same feed before each, its
    // first run not counted either.
    auto drawn = [&] { return standin::control::networkStamps("7000", remote).read; };
    std::vector<double> firsts, bareFirsts;
    auto bare = std::make_unique<BareSubscriber>();
    bare->start(janus.url(), "7000", standin::control::janusNumber(remote), address);
    {
        RenderWindow view;
        for (int i = 0; i <= runs; ++i) {
            const auto b0 = SteadyClock::now();
            bare->subscribe();
            if (i > 0)
                bareFirsts.push_back(msSince(b0));
            bare->unsubscribe();
            const auto t0 = SteadyClock::now();
            CHECK_EQ(s.video->subscribe(remote), 0);
            CHECK_EQ(s.video->attachRender(remote, view.render), 0);
            CHECK(waitFor([&] { return drawn() > 0; }, 10000));
            const double ms = msSince(t0);
            if (i > 0)
                firsts.push_back(ms);
            if (i == runs)
                break;
            CHECK_EQ(s.video->unsubscribe(remote), 0);
            CHECK(waitFor(
                [&] { return standin::control::networkFramesReceived("7000", remote) == 0; },
                10000));
        }
        // Capture to drawing, from the stamps of every picture drawn.
        std::vector<double> delays;
        uint64_t seen = drawn();
        const auto t0 = SteadyClock::now();
        while (msSince(t0) < seconds * 1000) {
            const standin::control::DrawnStamps t = standin::control::networkStamps("7000", remote);
            if (t.read != seen) {
                seen = t.read;
                delays.push_back(double(t.lastDelayUs) / 1000);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        latencyP50 = percentile(delays, 0.5);
        latencyP95 = percentile(delays, 0.95);
        latencyN = delays.size();
        // Still subscribed: the CPU rounds below begin so, without a view.
        CHECK_EQ(s.video->detachRender(view.render), 0);
    }
    // The same through a bare publisher of stamped pictures (the engine's
    // encoder settings) and the bare subscriber, to the decoded picture.
    {
        BarePublisher pub;
        pub.start(janus.url(), "7000", kBareStampedFeed, address,
                  std::string("stamped:320x240 ! videoconvert ! video/x-raw,format=I420 ! ") +
                      kVp8Sender);
        pub.publish();
        BareSubscriber sub;
        sub.start(janus.url(), "7000", kBareStampedFeed, address);
        sub.subscribe();
        double p50 = 0, p95 = 0;
        sub.latency(&p50, &p95);
        const auto t0 = SteadyClock::now();
        while (msSince(t0) < seconds * 1000)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sub.latency(&bareLatencyP50, &bareLatencyP95);
        sub.quit();
        pub.quit();
    }
    // 2. The subscribed camera's CPU: subscribed, then the base (joined, the
    // other member there, nothing sent or received), alternately, each
    // difference once per round; the median of the rounds, as the small
    // figure moves with the machine's other load. The bare subscriber's the
    // same way in each round, right after ours: subscribed to the same
    // feed, then its base (its session open, nothing received).
    std::vector<double> receivings, idles, bareReceivings, bareIdles, fpss, bareFpss;
    for (int round = 0; round < kCpuRounds; ++round) {
        if (round > 0) {
            CHECK_EQ(s.video->subscribe(remote), 0);
            CHECK(
                waitFor([&] { return standin::control::networkFramesReceived("7000", remote) > 0; },
                        10000));
        }
        const uint64_t f0 = standin::control::networkFramesReceived("7000", remote);
        const auto t0 = SteadyClock::now();
        const double subscribed = cpuOver(seconds);
        fpss.push_back(double(standin::control::networkFramesReceived("7000", remote) - f0) /
                       (msSince(t0) / 1000));
        CHECK_EQ(s.video->unsubscribe(remote), 0);
        CHECK(waitFor([&] { return standin::control::networkFramesReceived("7000", remote) == 0; },
                      10000));
        idles.push_back(cpuOver(seconds));
        receivings.push_back(subscribed - idles.back());

        bare->subscribe();
        double fps = 0;
        const double bareSubscribed = bare->cpuOver(seconds, &fps);
        bareFpss.push_back(fps);
        bare->unsubscribe();
        bareIdles.push_back(bare->cpuOver(seconds, &fps));
        bareReceivings.push_back(bareSubscribed - bareIdles.back());
    }
    bare.reset();
    const double idle = median(idles);
    const double receiving = median(receivings);
    const double bareReceiving = median(bareReceivings);

    // The published 640x480 camera through the interface, live, over the
    // same state without it, against a bare publisher of the same elements
    // to webrtcbin on the same server (its own process, over its session
    // without it), alternately, round by round.
    // Both are counted from the moment their connection is up and has sent
    // 30 packets: what it takes to start (the pipeline, fonts, the DTLS
    // certificate and handshake) is neither's steady cost. The bitrates sent
    // in the window show that both encode at the same target.
    std::vector<double> sendings, bareSendings, sentKbps, bareSentKbps;
    Camera vga;
    vga.publishedQualities.setStreamOptions(stream_main, CameraCapability(640, 480, 30), codec_vp8);
    for (int round = 0; round < kPublishRounds; ++round) {
        const double base = cpuOver(seconds);
        CHECK_EQ(s.video->publishLocalCamera(vga), 0);
        CHECK(waitFor([&] { return s.room->getMediaStats("1001#cam1").packets_sent > 30; }, 15000));
        const int64 sent0 = s.room->getMediaStats("1001#cam1").bytes_sent;
        const auto e0 = SteadyClock::now();
        sendings.push_back(cpuOver(seconds) - base);
        sentKbps.push_back(double(s.room->getMediaStats("1001#cam1").bytes_sent - sent0) * 8 /
                           msSince(e0));
        CHECK_EQ(s.video->unpublishLocalCamera(), 0);

        BarePublisher pub;
        pub.start(janus.url(), "7000", kBareCameraFeed + round * 10, address, bareCamera(640, 480));
        double packets = 0, bytes = 0;
        auto bareCpu = [&](double *kbps) {
            double b0 = 0;
            const double c0 = pub.counters(&packets, &b0);
            const auto t0 = SteadyClock::now();
            while (msSince(t0) < seconds * 1000)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const double c1 = pub.counters(&packets, &bytes);
            if (kbps)
                *kbps = (bytes - b0) * 8 / msSince(t0);
            return (c1 - c0) / (msSince(t0) / 1000);
        };
        const double bareBase = bareCpu(nullptr);
        pub.publish();
        CHECK(waitFor(
            [&] {
                pub.counters(&packets, &bytes);
                return packets > 30;
            },
            15000));
        double kbps = 0;
        bareSendings.push_back(bareCpu(&kbps) - bareBase);
        bareSentKbps.push_back(kbps);
        pub.quit();
    }
    const double sending = median(sendings);
    const double bareSending = median(bareSendings);
    s.leave();
    other.quit();
    CHECK_EQ(e->uninit(), 0);

    const int frames = int(seconds * 30);
    const std::string file = "bench-janus-stream.mkv";
    const std::string record = senderElements(frames, "matroskamux ! filesink location=" + file);
    bench::launchCpuMs(record);
    std::vector<double> receiverAnchors;
    receiverAnchors.reserve(kCpuRounds);
    for (int round = 0; round < kCpuRounds; ++round)
        receiverAnchors.push_back(bench::launchCpuMs(receiverElements(file)) / seconds);
    const double receiverAnchor = median(receiverAnchors);
    std::remove(file.c_str());

    // 3. N members in one room, each publishing 320x240 and receiving all
    // others, against as many bare members; rounds alternate.
    std::vector<MembersRow> rows;
    int roomNumber = 7100;
    for (int n : sizes) {
        MembersRow row;
        row.n = n;
        for (int round = 0; round < kMemberRounds; ++round) {
            row.engine.push_back(engineRoom(janus, n, std::to_string(roomNumber++), seconds));
            row.bare.push_back(bareRoom(janus, address, n, std::to_string(roomNumber++), seconds));
        }
        rows.push_back(row);
    }

    std::printf("bench_janus: %d warm runs, %.0f s per CPU figure (the subscribed camera's the "
                "median of %d rounds), engine idle %.1f ms/s\n",
                runs, seconds, kCpuRounds, idle);
    print("subscribe to first frame drawn (median)", median(firsts), "ms", median(bareFirsts),
          "bare subscriber, to decoding", "< 150 ms, ratio <= 1.20");
    std::printf("    runs:");
    for (size_t i = 0; i < firsts.size() && i < bareFirsts.size(); ++i)
        std::printf(" %.1f (bare %.1f, ratio %.2f)", firsts[i], bareFirsts[i],
                    bareFirsts[i] > 0 ? firsts[i] / bareFirsts[i] : 0.0);
    std::printf(" ms\n");
    print("capture to drawing, p50", latencyP50, "ms", bareLatencyP50, "bare pair, to decoding",
          "ratio <= 1.10, < 100 ms");
    print("capture to drawing, p95", latencyP95, "ms", bareLatencyP95, "bare pair, to decoding",
          "none (reference)");
    std::printf("    %zu pictures drawn in %.0f s\n", latencyN, seconds);
    print("CPU of one published 640x480 camera", sending, "ms/s", bareSending,
          "bare webrtcbin publisher", "ratio <= 1.10");
    std::printf("    rounds:");
    for (size_t r = 0; r < sendings.size(); ++r)
        std::printf(" %.1f (bare %.1f, ratio %.2f)", sendings[r], bareSendings[r],
                    bareSendings[r] > 0 ? sendings[r] / bareSendings[r] : 0.0);
    std::printf(" ms/s\n    sent in the window:");
    for (size_t r = 0; r < sentKbps.size(); ++r)
        std::printf(" %.0f (bare %.0f)", sentKbps[r], bareSentKbps[r]);
    std::printf(" kbit/s\n");
    print("CPU of one subscribed camera", receiving, "ms/s", bareReceiving,
          "bare webrtcbin subscriber", "ratio <= 1.10");
    print("  the same, against decoding alone", receiving, "ms/s", receiverAnchor,
          "gst-launch of a recording", "none (reference)");
    std::printf("    rounds:");
    for (int round = 0; round < kCpuRounds; ++round) {
        const auto r = size_t(round);
        std::printf(" %.1f (bare %.1f, decoding %.1f; idle %.1f, bare %.1f)", receivings[r],
                    bareReceivings[r], receiverAnchors[r], idles[r], bareIdles[r]);
    }
    std::printf(" ms/s\n    pictures decoded a second, ours and the bare subscriber's:");
    for (int round = 0; round < kCpuRounds; ++round)
        std::printf(" %.1f and %.1f", fpss[size_t(round)], bareFpss[size_t(round)]);
    std::printf("\n");
    for (const MembersRow &r : rows) {
        auto field = [](const std::vector<MembersRun> &all, double MembersRun::*f) {
            std::vector<double> v;
            v.reserve(all.size());
            for (const MembersRun &run : all)
                v.push_back(run.*f);
            return v;
        };
        const std::string n = std::to_string(r.n) + " members: ";
        const struct {
            const char *what;
            double MembersRun::*field;
            const char *unit;
            const char *goal;
        } figures[] = {
            {"every member has every picture", &MembersRun::allPicturesMs, "ms", "ratio <= 1.20"},
            {"CPU of the server", &MembersRun::serverCpu, "ms/s", "ratio <= 1.20"},
            {"CPU of the members' processes", &MembersRun::membersCpu, "ms/s", "none (reference)"},
        };
        for (const auto &f : figures) {
            const std::vector<double> ours = field(r.engine, f.field);
            const std::vector<double> theirs = field(r.bare, f.field);
            print((n + f.what).c_str(), median(ours), f.unit, median(theirs),
                  "bare webrtcbin members", f.goal);
            std::printf("    rounds:");
            for (size_t i = 0; i < ours.size(); ++i)
                std::printf(" %.0f (bare %.0f, ratio %.2f)", ours[i], theirs[i],
                            theirs[i] > 0 ? ours[i] / theirs[i] : 0.0);
            std::printf(" %s\n", f.unit);
        }
        print((n + "worst loop gap of any").c_str(),
              median(field(r.engine, &MembersRun::worstGapMs)), "ms", 50, "the goal's bound",
              "< 50 ms");
        std::printf("    our own loop's worst gap %.1f ms; our join %.0f ms (medians)\n",
                    median(field(r.engine, &MembersRun::ownGapMs)),
                    median(field(r.engine, &MembersRun::joinMs)));
    }
    return 0;
}
