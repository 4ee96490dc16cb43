// Bad networks on demand and members by the dozen: headless members
// (lyn_member) and a Janus of the test's own, in a network of the test's
// own (Janus gathers no candidates on loopback). The network's conditions
// act on the streams' RTP packets; the headless members report what they
// received, and the launcher merges their reports.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "engine_listeners.h"
#include "growth.h"
#include "janus_server.h"
#include "line_process.h"
#include "private_network.h"

using namespace enginetest;
using Json = nlohmann::json;

namespace {

std::string &privateAddress()
{
    static std::string address;
    return address;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    CHECK(out.good());
}

// waitFor at a slower pace, for conditions that ask the connections'
// statistics: each asking is a round trip to webrtcbin.
template <typename Pred> bool waitSlowly(Pred pred, int timeoutMs)
{
    return waitFor(
        [&] {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
        },
        timeoutMs);
}

JanusServer::Options janusOptions()
{
    JanusServer::Options o;
    o.address = privateAddress();
    return o;
}

// A headless member run by the test, driven by lines on its stdin.
class Headless : public LineProcess
{
public:
    void start(const std::string &site, const std::string &room, const std::string &id,
               const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args{"lyn_member", "--site", site,         "--room", room,
                                      "--id",       id,       "--commands", "stdin"};
        args.insert(args.end(), more.begin(), more.end());
        LineProcess::start(LYN_MEMBER_EXE, args);
        CHECK(ev.waitHas("joined", 20000));
    }
    void condition(const std::string &line)
    {
        const int before = ev.count("condition ");
        send("condition " + line);
        CHECK(waitFor([&] { return ev.count("condition ") > before; }, 5000));
        const std::string answer = ev.matching("condition ").back();
        CHECK_EQ(answer, std::string("condition 1"));
    }
};

// What the network does to a member's camera as sent: 10 % loss shows in
// what we receive (the receiver's statistics) and stops when it ends;
// 200 ms of delay shows in the stamped pictures' delay; a cap of 150
// kbit/s brings what arrives under it. Each change is one engine-log line
// of the member's.
void conditionsReachTheWire()
{
    JanusServer janus(janusOptions());
    janus.start();
    ILYNEngine::setLogParams("", "logs/headless-engine.log");
    ILYNEngine *e = ILYNEngine::Instance();
    engineRec().ev.clear();
    CHECK_EQ(e->init(&engineRec(), janus.url(), "", ""), 0);
    CHECK(engineRec().ev.waitHas("init 0", 12000));
    Session s;
    s.join("6100", "1001");
    Headless member;
    member.start(janus.url(), "6100", "2001", {"--camera", "640x480@30", "--seconds", "300"});
    const std::string theirs = "2001#cam1";
    CHECK(s.videoRec.ev.waitHas("pubcam " + theirs, 15000));
    CHECK_EQ(s.video->subscribe(theirs), 0);
    CHECK(standin::control::receiveWithoutView("6100", theirs, true));
    // One statistics call per sample: both counters come from it.
    MediaStats last;
    auto stats = [&] { return last; };
    auto sample = [&] { last = s.room->getMediaStats(theirs); };
    auto stamps = [&] { return standin::control::networkStamps("6100", theirs); };
    CHECK(waitFor([&] { return stamps().read > 30; }, 15000));

    // Loss: the share of the packets lost over two seconds.
    Growth lost([&] { return double(stats().packets_lost_received); });
    Growth got([&] { return double(stats().packets_received); });
    auto lossOver = [&](double seconds) {
        const double l = lost.grew(seconds), g = got.grew(seconds);
        return l < 0 || g < 0 || l + g <= 0 ? -1 : l * 100 / (l + g);
    };
    sample();
    CHECK_EQ(stats().packets_lost_received, 0);
    member.condition("2001 cam1 up loss_percent=10");
    double loss = -1;
    CHECK(waitSlowly(
        [&] {
            sample();
            return (loss = lossOver(2)) >= 5 && loss <= 16;
        },
        15000));
    std::fprintf(stderr, "10 %% loss: %.1f %% of the packets lost\n", loss);
    member.condition("2001 cam1 up");
    CHECK(waitSlowly(
        [&] {
            sample();
            return lossOver(2) == 0;
        },
        15000));

    // Delay: the pictures' delay from capture to drawing grows by it.
    auto delayMs = [&] { return double(stamps().lastDelayUs) / 1000; };
    const double before = delayMs();
    CHECK(before >= 0 && before < 150);
    member.condition("2001 cam1 up delay_ms=200");
    CHECK(waitFor([&] { return delayMs() >= before + 180 && delayMs() < before + 400; }, 15000));
    std::fprintf(stderr, "200 ms added: %.0f ms, %.0f before\n", delayMs(), before);
    member.condition("2001 cam1 up");
    CHECK(waitFor([&] { return delayMs() < before + 100; }, 15000));

    // A rate cap: what arrives keeps under it.
    Growth bytes([&] { return double(stats().bytes_received); });
    auto kbps = [&](double seconds) {
        const double b = bytes.grew(seconds);
        return b < 0 ? -1 : b * 8 / 1000 / seconds;
    };
    double rate = -1;
    CHECK(waitSlowly(
        [&] {
            sample();
            return (rate = kbps(2)) > 200;
        },
        15000));
    std::fprintf(stderr, "uncapped: %.0f kbit/s\n", rate);
    member.condition("2001 cam1 up rate_kbps=150");
    CHECK(waitSlowly(
        [&] {
            sample();
            return (rate = kbps(2)) >= 0 && rate < 165;
        },
        15000));
    std::fprintf(stderr, "capped at 150: %.0f kbit/s\n", rate);
    member.quit();

    const std::string log = readFile("logs/lyn_member_2001.log");
    for (const char *line : {"network conditions of 2001's cam1 as sent: loss 10%",
                             "network conditions of 2001's cam1 as sent: delay 200 ms ± 0",
                             "network conditions of 2001's cam1 as sent: at most 150 kbit/s",
                             "network conditions of 2001's cam1 as sent: none"})
        CHECK(log.find(line) != std::string::npos);
    s.leave();
    CHECK_EQ(e->uninit(), 0);
}

// Eight headless members from one launch file: every member receives every
// other member's camera, and the merged report says so; given 100 % loss
// on one member's camera, every other member reports it as not received,
// and the launcher and the merge both say so in their exit codes.
void headlessMembersFillARoom()
{
    JanusServer janus(janusOptions());
    janus.start();
    const struct {
        const char *what;
        const char *conditions;
        int missingEach; // streams each member other than 3001 misses
    } cases[] = {
        {"clean network", "[]", 0},
        {"3001's camera lost",
         R"([{"at_ms": 0, "member": "3001", "stream": "cam1", "up": {"loss_percent": 100}}])", 1},
    };
    int run = 0;
    for (const auto &c : cases) {
        std::fprintf(stderr, "case %s\n", c.what);
        const std::string out = "reports-" + std::to_string(run);
        Json plan;
        plan["site"] = janus.url();
        plan["room"] = "62" + std::to_string(run++);
        // Long enough for eight members to meet and connect on a loaded
        // machine, with a few seconds of pictures after that.
        plan["seconds"] = 25;
        plan["conditions"] = Json::parse(c.conditions);
        for (int i = 1; i <= 8; ++i)
            plan["members"].push_back({{"id", std::to_string(3000 + i)},
                                       {"name", "成员 " + std::to_string(i)},
                                       {"camera", "160x120@15"}});
        writeFile("plan.json", plan.dump());
        LineProcess launcher;
        launcher.start(LYN_MEMBER_EXE, {"lyn_member", "--launch", "plan.json", "--out", out});
        const int launched = launcher.quitAfter(120000);
        if (launched != (c.missingEach ? 1 : 0))
            std::fprintf(stderr, "launcher: %s\n", readFile(out + "/merged.json").c_str());
        CHECK_EQ(launched, c.missingEach ? 1 : 0);
        LineProcess merge;
        merge.start(LYN_MEMBER_EXE, {"lyn_member", "--merge", out});
        CHECK_EQ(merge.quitAfter(20000), c.missingEach ? 1 : 0);
        const Json merged = Json::parse(readFile(out + "/merged.json"));
        CHECK_EQ(merged["reports"].size(), size_t(8));
        CHECK_EQ(merged["missing"].get<int>(), c.missingEach * 7);
        for (const Json &r : merged["reports"]) {
            const std::string member = r["member"];
            const size_t streams = r["streams"].size();
            CHECK_EQ(streams, size_t(7));
            int arrived = 0;
            for (const Json &s : r["streams"]) {
                const bool fromLost = c.missingEach && s["member"] == "3001";
                if (fromLost) {
                    CHECK_EQ(s["frames"].get<uint64_t>(), uint64_t(0));
                    continue;
                }
                CHECK(s["frames"].get<uint64_t>() > 15);
                CHECK(s["first_frame_ms"].get<double>() >= 0);
                CHECK(s["latency_p50_ms"].get<double>() >= 0);
                ++arrived;
            }
            const bool lostOne = c.missingEach && member != "3001";
            CHECK_EQ(arrived, lostOne ? 6 : 7);
            CHECK_EQ(r["missing"].size(), size_t(lostOne ? 1 : 0));
            if (lostOne)
                CHECK_EQ(r["missing"][0].get<std::string>(), std::string("3001"));
        }
        // The table's last line counts the reports (its lines are read as
        // they come, after the process may have ended).
        CHECK(waitFor(
            [&] {
                for (const std::string &l : merge.ev.lines())
                    if (l.compare(0, 10, "8 reports,") == 0)
                        return true;
                return false;
            },
            5000));
    }
}

// The members' Job across machines, tried on one: the container entry run
// with the completion indexes 0 and 1 of 2, side by side, each starting its
// slice of one launch file's members; merged, their reports show every
// member receiving every other. No display: the members are headless.
void indexedSlicesFillTheRoom()
{
    JanusServer janus(janusOptions());
    janus.start();
    Json plan;
    plan["site"] = janus.url();
    plan["room"] = "6300";
    plan["seconds"] = 20;
    for (int i = 1; i <= 4; ++i)
        plan["members"].push_back({{"id", std::to_string(4000 + i)}, {"camera", "160x120@15"}});
    writeFile("plan.json", plan.dump());
    ::unsetenv("DISPLAY");
    ::setenv("LYN_SLICES", "2", 1);
    ::setenv("LYN_PLAN", "plan.json", 1);
    ::setenv("LYN_REPORTS", "slices", 1);
    ::setenv("LYN_MEMBER", LYN_MEMBER_EXE, 1);
    LineProcess pods[2];
    for (int index = 0; index < 2; ++index) {
        ::setenv("JOB_COMPLETION_INDEX", std::to_string(index).c_str(), 1);
        pods[index].start("/bin/sh", {"sh", LYN_MEMBER_ENTRY});
    }
    for (LineProcess &pod : pods)
        CHECK_EQ(pod.quitAfter(90000), 0);
    CHECK(pods[0].ev.waitHas("slice 0/2 ended with 0", 5000));
    CHECK(pods[1].ev.waitHas("slice 1/2 ended with 0", 5000));
    LineProcess merge;
    merge.start(LYN_MEMBER_EXE, {"lyn_member", "--merge", "slices"});
    CHECK_EQ(merge.quitAfter(20000), 0);
    const Json merged = Json::parse(readFile("slices/merged.json"));
    CHECK_EQ(merged["reports"].size(), size_t(4));
    CHECK_EQ(merged["missing"].get<int>(), 0);
    for (const Json &r : merged["reports"]) {
        CHECK_EQ(r["streams"].size(), size_t(3));
        for (const Json &st : r["streams"])
            CHECK(st["frames"].get<uint64_t>() > 15);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string why;
    privateAddress() = enterPrivateNetwork(&why);
    if (privateAddress().empty())
        skipTest("no network of our own: " + why);
    testThread();
    return runCases(argc, argv,
                    {
                        CASE(conditionsReachTheWire),
                        CASE(headlessMembersFillARoom),
                        CASE(indexedSlicesFillTheRoom),
                    });
}
