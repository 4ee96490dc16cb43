// Headless members by the dozen, in a network namespace of the benchmark's
// own with a Janus of its own:
//  1. the CPU of one headless member (lyn_member: publishing a 320x240
//     camera at 30 fps and the test tone, receiving every other member's
//     camera and microphone) at 2, 8 and 16 members, against bare webrtcbin
//     programs of the same elements on the same server in the same run (per
//     member: a publisher of stamped pictures, a publisher of the tone, a
//     subscriber to every other member's camera and microphone), goal:
//     ratio at most 1.10; how the total grows with N, the server's CPU
//     beside it;
//  2. how many members this machine holds with every member still
//     receiving every camera at its frame rate (at least 90 % of it), and
//     where it stops.
// Usage: bench_members [seconds per figure] [most members tried]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_check.h"
#include "janus_server.h"
#include "launch_cpu.h"
#include "line_process.h"
#include "private_network.h"

using namespace enginetest;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string kVp8 =
    "queue max-size-buffers=2 leaky=downstream ! " + bench::engineVp8Encoder(800000) +
    " ! rtpvp8pay picture-id-mode=15-bit pt=96 ! "
    "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96";

// The engine's microphone path for the tone: processing (with silence as
// what is played), level, Opus at 32 kbit/s in 20 ms frames.
// The probe's chain comes first: the bare publisher puts webrtcbin after
// the last element of the line.
const std::string kTone =
    "audiotestsrc is-live=true wave=silence samplesperbuffer=480 ! "
    "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved ! "
    "webrtcechoprobe name=bare_probe ! fakesink sync=false "
    "audiotestsrc is-live=true samplesperbuffer=480 wave=sine freq=440 volume=0.1 ! "
    "audioconvert ! audioresample ! "
    "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved ! "
    "webrtcdsp probe=bare_probe ! level interval=100000000 post-messages=true ! volume ! "
    "audioconvert ! audioresample ! " +
    std::string(bench::kEngineOpusEncoder) +
    " ! rtpopuspay pt=111 ! "
    "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111";

double msSince(SteadyClock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Row {
    int n = 0;
    double memberCpu = 0, serverCpu = 0;   // engine, ms/s (per member; the server's)
    double bareCpu = 0, bareServerCpu = 0; // anchor
    double slowest = 0;                    // the lowest frame rate any member got, fps
    int missing = 0;                       // streams expected and not received
    int bareComplete = 0;                  // bare subscribers that received every feed
};

// N headless members for warm + measure + a margin; their CPU while all
// flows, the server's, and what their reports say they received.
Row runMembers(const JanusServer &janus, int n, double seconds, const std::string &room)
{
    Row row;
    row.n = n;
    std::string everyone;
    for (int i = 0; i < n; ++i)
        everyone += (i ? "," : "") + std::to_string(5000 + i);
    const double warm = 3 + 0.25 * n;
    const double runFor = warm + seconds + 3;
    std::vector<std::unique_ptr<LineProcess>> members;
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const std::string id = std::to_string(5000 + i);
        members.emplace_back(new LineProcess);
        members.back()->start(LYN_MEMBER_EXE,
                              {"lyn_member", "--site", janus.url(), "--room", room, "--id", id,
                               "--camera", "320x240@30", "--seconds", std::to_string(runFor),
                               "--expect", everyone, "--report", "member-" + id + ".json"});
        pids.push_back(members.back()->pid());
    }
    for (auto &m : members)
        CHECK(m->ev.waitHas("joined", 60000));
    const auto t0 = SteadyClock::now();
    while (msSince(t0) < warm * 1000)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double serverBefore = bench::processCpuMs(janus.pid());
    const auto s0 = SteadyClock::now();
    row.memberCpu = bench::processesCpuOver(pids, seconds) / n;
    row.serverCpu = (bench::processCpuMs(janus.pid()) - serverBefore) / (msSince(s0) / 1000);
    row.slowest = 1e9;
    for (int i = 0; i < n; ++i) {
        members[size_t(i)]->quitAfter(int(runFor * 1000) + 30000);
        const Json r = Json::parse(readFile("member-" + std::to_string(5000 + i) + ".json"));
        row.missing += int(r.value("missing", Json::array()).size());
        // Frames over the time since its first one (the subscription comes a
        // moment after the member joined).
        for (const Json &st : r.value("streams", Json::array())) {
            const double first = std::max(0.0, st.value("first_frame_ms", -1.0)) / 1000;
            row.slowest = std::min(row.slowest, double(st.value("frames", uint64_t(0))) /
                                                    std::max(1.0, runFor - first - 1));
        }
    }
    return row;
}

// The same room of bare programs: per member a publisher of stamped
// pictures, a publisher of the tone, and a subscriber to every other
// member's two feeds.
void runBare(const JanusServer &janus, const std::string &address, int n, double seconds,
             const std::string &room, Row *row)
{
    std::vector<std::unique_ptr<LineProcess>> procs;
    std::vector<pid_t> pids;
    auto feed = [](int member, int which) { return 20000 + member * 2 + which; };
    for (int i = 0; i < n; ++i) {
        const std::vector<std::string> launches = {
            std::string("stamped:320x240 ! videoconvert ! video/x-raw,format=I420 ! ") + kVp8,
            kTone};
        for (int which = 0; which < 2; ++which) {
            procs.emplace_back(new LineProcess);
            procs.back()->start(LYN_JANUS_BARE_PEER_EXE,
                                {"janus_bare_peer", "publish", janus.url(), room,
                                 std::to_string(feed(i, which)), address, launches[size_t(which)]});
            CHECK(procs.back()->ev.waitHas("ready", 20000));
            procs.back()->send("publish");
            CHECK(procs.back()->ev.waitHas("sending", 30000));
            pids.push_back(procs.back()->pid());
        }
    }
    for (int i = 0; i < n; ++i) {
        std::string feeds;
        for (int j = 0; j < n; ++j) {
            if (j == i)
                continue;
            for (int which = 0; which < 2; ++which)
                feeds += (feeds.empty() ? "" : ",") + std::to_string(feed(j, which));
        }
        procs.emplace_back(new LineProcess);
        procs.back()->start(LYN_JANUS_BARE_PEER_EXE,
                            {"janus_bare_peer", janus.url(), room, feeds, address, "40"});
        CHECK(procs.back()->ev.waitHas("ready", 20000));
        procs.back()->send("subscribe");
        pids.push_back(procs.back()->pid());
    }
    // A subscriber that does not get every feed within the bound is told,
    // not waited for without end: the anchor's row then says so.
    row->bareComplete = 0;
    for (size_t k = procs.size() - size_t(n); k < procs.size(); ++k)
        row->bareComplete +=
            waitFor([&] { return procs[k]->ev.count("receiving") >= 2 * (n - 1); }, 60000);
    const auto t0 = SteadyClock::now();
    while (msSince(t0) < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double serverBefore = bench::processCpuMs(janus.pid());
    const auto s0 = SteadyClock::now();
    row->bareCpu = bench::processesCpuOver(pids, seconds) / n;
    row->bareServerCpu = (bench::processCpuMs(janus.pid()) - serverBefore) / (msSince(s0) / 1000);
    for (auto &p : procs)
        p->quitAfter(20000);
}

} // namespace

static int run(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8;
    const int most = argc > 2 ? std::atoi(argv[2]) : 40;
    std::string why;
    const std::string address = enterPrivateNetwork(&why);
    if (address.empty()) {
        std::fprintf(stderr, "no network of our own: %s\n", why.c_str());
        return 77;
    }
    testThread();
    JanusServer::Options options;
    options.address = address;
    JanusServer janus(options);
    janus.start();

    std::vector<Row> rows;
    int room = 8000;
    for (int n : {2, 8, 16}) {
        Row row = runMembers(janus, n, seconds, std::to_string(room++));
        runBare(janus, address, n, seconds, std::to_string(room++), &row);
        rows.push_back(row);
    }
    // How many it holds: more members until one no longer receives every
    // camera at 90 % of its rate.
    int held = 0;
    Row stop;
    for (int n = 8; n <= most; n += 4) {
        const Row r = runMembers(janus, n, seconds, std::to_string(room++));
        if (r.missing || r.slowest < 27) {
            stop = r;
            break;
        }
        held = n;
    }

    std::printf("bench_members: %.0f s per figure, CPU in ms per second of wall time\n", seconds);
    for (const Row &r : rows) {
        std::printf("%2d members: CPU per member %7.1f   anchor bare webrtcbin programs %7.1f   "
                    "ratio %5.2f   goal ratio <= 1.10\n",
                    r.n, r.memberCpu, r.bareCpu, r.bareCpu > 0 ? r.memberCpu / r.bareCpu : 0.0);
        std::printf("            all members %7.0f (bare %7.0f); the server %6.0f (bare %6.0f); "
                    "slowest camera received at %.1f fps; %d streams missing\n",
                    r.memberCpu * r.n, r.bareCpu * r.n, r.serverCpu, r.bareServerCpu, r.slowest,
                    r.missing);
        if (r.bareComplete < r.n)
            std::printf("            the anchor is short: %d of %d bare subscribers received "
                        "every feed\n",
                        r.bareComplete, r.n);
    }
    if (stop.n)
        std::printf("members held with every camera at >= 27 fps: %d; at %d the slowest camera "
                    "arrived at %.1f fps, %d streams missing\n",
                    held, stop.n, stop.slowest, stop.missing);
    else
        std::printf("members held with every camera at >= 27 fps: at least %d (the most tried)\n",
                    held);
    return 0;
}

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_members: %s\n", e.what());
        return 1;
    }
}
