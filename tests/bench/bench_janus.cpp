// Media through a Janus server of the benchmark's own, in a network
// namespace of its own (Janus gathers no ICE candidates on loopback):
//  1. subscribe to first decoded picture of another member's camera,
//     median of warm runs (goal: under 300 ms);
//  2. CPU of one published and of one subscribed 320x240 camera, against
//     the same elements without the engine in the same run: a bare
//     gst-launch-1.0 of the sender's, and a bare webrtcbin subscriber of our
//     own (janus_subscriber) to the same feed on the same server (goal: the
//     engine within 10 % of them);
//  3. 2, 4 and 8 members (processes) in one room, each publishing 320x240
//     and receiving all others: the join, the CPU of the members and of the
//     server, and the worst gap of any member's main loop while it asks the
//     room's statistics every second, as the console's GUI thread does
//     (goal: under 50 ms with 8 members).
// Usage: xvfb-run -a ./bench_janus [seconds per CPU figure] [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "tied_child.h"

using namespace enginetest;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Rounds of the subscribed camera's CPU figure and of its anchor.
constexpr int kCpuRounds = 3;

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

// A feed's number on the server, as the engine's network mode derives it
// from "<user>#<suffix>": 64-bit FNV-1a of the text, into [2^52, 2^53).
uint64_t janusFeed(const std::string &id)
{
    uint64_t h = 1469598103934665603ull;
    for (char c : id) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    const uint64_t limit = uint64_t(1) << 52;
    return limit | (h & (limit - 1));
}

// The bare subscriber (janus_subscriber.cpp): webrtcbin with the engine's
// receiver settings and the same decoding elements, no engine. Driven by
// lines on its stdin; its lines come into `ev`.
class BareSubscriber : public LineProcess
{
public:
    void start(const std::string &url, const std::string &room, uint64_t feed,
               const std::string &iceAddress)
    {
        LineProcess::start(LYN_JANUS_SUBSCRIBER_EXE,
                           {"janus_subscriber", url, room, std::to_string(feed), iceAddress, "40"});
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
           "queue max-size-buffers=2 leaky=downstream ! vp8enc deadline=1 cpu-used=8 "
           "end-usage=cbr lag-in-frames=0 error-resilient=default keyframe-max-dist=60 threads=2 "
           "undershoot=95 buffer-size=1000 buffer-initial-size=500 buffer-optimal-size=600 "
           "target-bitrate=800000 ! " +
           tail + " videotestsrc is-live=true num-buffers=" + f +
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

// A member: joins, publishes its camera, receives every other member's as
// it appears, and runs the loop a console's GUI thread would: it wakes
// every 5 ms and asks the room's statistics once a second, as the console's
// timer does. Each second it prints "gap <ms>", the worst time between two
// turns of that loop in the second, and "receiving <n>" when the number of
// other cameras it has pictures of changes.
int runMember(const std::string &site, const std::string &room, const std::string &user)
{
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

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && std::string(argv[1]) == "member")
        return runMember(argv[2], argv[3], argv[4]);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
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

    // 1. Subscribe to first picture, warm: the first run is not counted.
    std::vector<double> firsts;
    for (int i = 0; i <= runs; ++i) {
        const auto t0 = SteadyClock::now();
        CHECK_EQ(s.video->subscribe(remote), 0);
        CHECK(waitFor([&] { return standin::control::networkFramesReceived("7000", remote) > 0; },
                      10000));
        const double ms = msSince(t0);
        if (i > 0)
            firsts.push_back(ms);
        if (i < runs) {
            CHECK_EQ(s.video->unsubscribe(remote), 0);
            CHECK(waitFor(
                [&] { return standin::control::networkFramesReceived("7000", remote) == 0; },
                10000));
        }
    }
    // 2. The subscribed camera's CPU: subscribed, then the base (joined, the
    // other member there, nothing sent or received), alternately, each
    // difference once per round; the median of the rounds, as the small
    // figure moves with the machine's other load. The bare subscriber's the
    // same way in each round, right after ours: subscribed to the same
    // feed, then its base (its session open, nothing received).
    std::vector<double> receivings, idles, bareReceivings, bareIdles, fpss, bareFpss;
    auto bare = std::make_unique<BareSubscriber>();
    bare->start(janus.url(), "7000", janusFeed(remote), address);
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

    Camera cam;
    cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(320, 240, 30), codec_vp8);
    CHECK_EQ(s.video->publishLocalCamera(cam), 0);
    // The connection is made before the count starts.
    CHECK(waitFor([&] { return s.room->getMediaStats("1001#cam1").packets_sent > 30; }, 15000));
    const double sending = cpuOver(seconds) - idle;
    CHECK_EQ(s.video->unpublishLocalCamera(), 0);
    s.leave();
    other.quit();
    CHECK_EQ(e->uninit(), 0);

    const int frames = int(seconds * 30);
    const double senderAnchor = bench::launchCpuMs(senderElements(frames)) / seconds;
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
    // others: our join with the others in the room, how long until every
    // member has pictures of every other, the CPU of all members' processes
    // and of the server while all flows, and the worst gap of each
    // process's main loop (ours and each member's: a 5 ms loop asking the
    // room's statistics each second, as the console's GUI thread does).
    struct MembersRow {
        int n;
        double joinMs, allPicturesMs, membersCpu, serverCpu, ownGapMs, worstGapMs;
    };
    std::vector<MembersRow> rows;
    for (int n : {2, 4, 8}) {
        engineRec().ev.clear();
        CHECK_EQ(e->init(&engineRec(), janus.url(), "", ""), 0);
        CHECK(engineRec().ev.waitHas("init 0", 12000));
        const std::string room = "71" + std::to_string(n);
        std::vector<std::unique_ptr<MemberProcess>> members;
        for (int i = 1; i < n; ++i) {
            members.emplace_back(new MemberProcess);
            members.back()->start("/proc/self/exe", janus.url(), room, std::to_string(2000 + i),
                                  "");
        }
        for (auto &member : members)
            CHECK(member->ev.waitHas("joined", 30000));
        Session m;
        const auto j0 = SteadyClock::now();
        m.join(room, "1001");
        const double joinMs = msSince(j0);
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
        CHECK(waitFor([&] { return othersCameras().size() >= size_t(n - 1); }, 30000));
        const std::vector<std::string> others = othersCameras();
        for (const std::string &id : others)
            m.video->subscribe(id);
        const std::string all = "receiving " + std::to_string(n - 1);
        const bool flowing = waitFor(
            [&] {
                for (const std::string &id : others) {
                    if (standin::control::networkFramesReceived(room, id) == 0)
                        return false;
                }
                for (auto &member : members) {
                    if (!member->ev.has(all))
                        return false;
                }
                return true;
            },
            60000);
        if (!flowing) {
            std::fprintf(stderr, "%d members: not every picture arrived\n", n);
            for (const std::string &id : others)
                std::fprintf(stderr, "  we have %llu of %s\n",
                             (unsigned long long)standin::control::networkFramesReceived(room, id),
                             id.c_str());
            for (auto &member : members) {
                for (const std::string &line : member->ev.lines()) {
                    if (line.compare(0, 4, "gap ") != 0)
                        std::fprintf(stderr, "  member %d: %s\n", int(member->pid()), line.c_str());
                }
            }
        }
        CHECK(flowing);
        const double allPicturesMs = msSince(j0);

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
        double ownGap = 0;
        while (msSince(t0) < seconds * 1000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto now = SteadyClock::now();
            ownGap =
                std::max(ownGap, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            if (now - lastStats > std::chrono::seconds(1)) {
                lastStats = now;
                m.room->getRoomStats();
            }
        }
        const double wall = msSince(t0) / 1000;
        double membersCpu = bench::selfCpuMs() - selfBefore;
        double worstGap = ownGap;
        for (size_t i = 0; i < members.size(); ++i) {
            membersCpu += bench::processCpuMs(members[i]->pid()) - cpuBefore[i];
            worstGap = std::max(worstGap, memberWorstGap(*members[i], from[i]));
        }
        const double serverCpu = (bench::processCpuMs(janus.pid()) - serverBefore) / wall;
        m.leave();
        for (auto &member : members)
            member->quit();
        members.clear();
        CHECK_EQ(e->uninit(), 0);
        rows.push_back({n, joinMs, allPicturesMs, membersCpu / wall, serverCpu, ownGap, worstGap});
    }

    std::printf("bench_janus: %d warm runs, %.0f s per CPU figure (the subscribed camera's the "
                "median of %d rounds), engine idle %.1f ms/s\n",
                runs, seconds, kCpuRounds, idle);
    print("subscribe to first picture (median)", median(firsts), "ms", 300, "the goal's bound",
          "< 300 ms");
    print("CPU of one published camera", sending, "ms/s", senderAnchor, "gst-launch sender",
          "ratio <= 1.10");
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
        const std::string what = std::to_string(r.n) + " members: worst loop gap of any";
        print(what.c_str(), r.worstGapMs, "ms", 50, "the goal's bound", "< 50 ms");
        std::printf("    our own loop's worst gap %.1f ms; join %.0f ms, every member has every "
                    "picture %.0f ms after it\n",
                    r.ownGapMs, r.joinMs, r.allPicturesMs);
        std::printf("    CPU: the %d members' processes %.0f ms/s (%.0f each), the server %.0f "
                    "ms/s\n",
                    r.n, r.membersCpu, r.membersCpu / r.n, r.serverCpu);
    }
    return 0;
}
