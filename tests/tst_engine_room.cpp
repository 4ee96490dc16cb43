// Rooms, members, device ownership, audio levels, statistics and scenario
// faults of the stand-in engine.

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "engine_listeners.h"
#include "growth.h"
#include "render_window.h"

using namespace enginetest;
namespace control = standin::control;

namespace {

const char *kLogPath = "logs/room.log";

std::string readLog()
{
    std::ifstream in(kLogPath);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Camera localCamera(IMVideo *video, size_t index)
{
    CamerasType cams;
    video->getCameraDevice()->getLocalCameras(cams);
    CHECK(index < cams.size());
    return cams[index];
}

void obtainRules()
{
    initEngine();
    CHECK(IRoom::obtain("") == nullptr);
    CHECK(IRoom::obtain(std::string("bad\nid")) == nullptr);
    CHECK(IRoom::obtain(std::string(200, 'x')) == nullptr);
    IRoom *a = IRoom::obtain("会议室-1");
    CHECK(a);
    CHECK_EQ(a->getRoomId(), std::string("会议室-1"));
    CHECK(!a->isWorking());
    CHECK_EQ(a->leave(0), Result(standin::kErrNotJoined));
    a->release();

    CHECK(control::loadScenario(R"({"refuse_rooms":["blocked"]})"));
    CHECK(IRoom::obtain("blocked") == nullptr);
    IRoom *open = IRoom::obtain("open");
    CHECK(open);
    open->release();
    CHECK(control::loadScenario(R"({"refuse_rooms":["*"]})"));
    CHECK(IRoom::obtain("open") == nullptr);
    control::reset();
    CHECK_EQ(control::roomsOpen(), 0);
    uninitEngine();
}

void joinResultsAndRefusals()
{
    initEngine();
    CHECK(control::loadScenario(R"({"join_result": 4321, "join_delay_ms": 5})"));
    IRoom *room = IRoom::obtain("refusing");
    CHECK(room);
    RoomRec rec;
    room->setListener(&rec);
    User user;
    CHECK(room->join(user, "", nullptr) != 0); // no user id
    user.userId = "bad#id";
    CHECK(room->join(user, "", nullptr) != 0);
    user.userId = "u1";
    static std::atomic<int> fnResult{-1};
    CHECK_EQ(room->join(user, "", [](Result r) { fnResult = r; }), 0);
    CHECK_EQ(room->join(user, "", nullptr), Result(standin::kErrAlreadyJoined));
    CHECK(rec.ev.waitHas("join 4321"));
    CHECK(waitFor([] { return fnResult.load() == 4321; }));
    CHECK(rec.ev.has("conn 1") && rec.ev.has("conn 3"));
    CHECK(!room->isWorking());

    control::reset();
    CHECK_EQ(room->join(user, "", nullptr), 0);
    CHECK(rec.ev.waitHas("join 0"));
    CHECK(rec.ev.has("conn 2"));
    CHECK(room->isWorking());
    CHECK_EQ(room->leave(0), 0);
    CHECK(!room->isWorking());
    // Leaving while the join is pending: no join result follows.
    rec.ev.clear();
    CHECK_EQ(room->join(user, "", nullptr), 0);
    CHECK_EQ(room->leave(0), 0);
    room->release();
    CHECK(control::drain());
    CHECK_EQ(rec.ev.count("join "), 0);
    uninitEngine();
}

void membersAndOwnership()
{
    initEngine();
    CHECK(control::loadScenario(R"({"members":[
        {"id":"m1","name":"成员一","join_ms":20,"mic_ms":20,"camera":{"at_ms":40},
         "screen":{"at_ms":40,"stop_ms":120},"leave_ms":200},
        {"id":"m2","join_ms":30,"camera":{"at_ms":0,"width":320,"height":240,"fps":10}}]})"));
    Session s;
    s.join("members-room", "u-me");
    CHECK(s.audioRec.ev.waitHas("mic 2 m1"));
    CHECK(s.videoRec.ev.waitHas("pubcam m1#cam1"));
    CHECK(s.videoRec.ev.waitHas("pubcam m2#cam1"));
    CHECK(s.screenRec.ev.waitHas("pubscr m1#screen1"));
    CHECK(s.screenRec.ev.waitHas("unpubscr m1#screen1"));
    CHECK(s.videoRec.ev.waitHas("unpubcam m1#cam1"));
    CHECK(s.audioRec.ev.waitHas("mic 0 m1"));
    CHECK(waitFor([&] { return control::members("members-room").size() == 2; }));
    CamerasType published;
    s.video->getPublishedCameras(published);
    CHECK_EQ(published.size(), 1u);
    CHECK_EQ(published[0].id, std::string("m2#cam1"));
    CHECK_EQ(published[0].publishedQualities.mainStreamCap.width, 320u);

    // Our own camera is listed too, and the loopback member republishes it.
    const Camera cam = localCamera(s.video, 0);
    CHECK_EQ(cam.id, std::string("u-me#cam1"));
    CHECK_EQ(s.video->publishLocalCamera(cam), 0);
    CHECK(s.videoRec.ev.waitHas("publocal 0 u-me#cam1"));
    CHECK(s.videoRec.ev.waitHas("pubcam loopback#u-me#cam1"));
    published.clear();
    s.video->getPublishedCameras(published);
    std::set<std::string> ids;
    for (const Camera &c : published)
        ids.insert(c.id);
    CHECK(ids == std::set<std::string>({"u-me#cam1", "m2#cam1", "loopback#u-me#cam1"}));

    struct Owner {
        const char *device;
        const char *owner;
        bool self;
    } owners[] = {{"u-me#cam1", "u-me", true},
                  {"u-me#mic-tone", "u-me", true},
                  {"m2#cam1", "m2", false},
                  {"loopback#u-me#cam1", "loopback", false},
                  {"no-owner", "", false},
                  {"", "", false},
                  {"u-me-not#cam1", "u-me-not", false}};
    for (const Owner &o : owners) {
        for (IModule *m : {static_cast<IModule *>(s.audio), static_cast<IModule *>(s.video),
                           static_cast<IModule *>(s.screen)}) {
            CHECK_EQ(m->getOwnerId(o.device), std::string(o.owner));
            CHECK_EQ(m->isSelfDevice(o.device), o.self);
            CHECK(m->getRoom() == s.room);
        }
    }
    CHECK(s.video->isSelfUser("u-me"));
    CHECK(!s.video->isSelfUser("m2"));
    CHECK(!s.video->isSelfUser(""));

    CHECK_EQ(s.video->subscribe("u-me#cam1"), Result(standin::kErrOwnDevice));
    CHECK_EQ(s.video->subscribe("nobody#cam9"), Result(standin::kErrUnknownDevice));
    CHECK_EQ(s.video->subscribe("loopback#u-me#cam1"), 0);
    CHECK(s.videoRec.ev.waitHas("sub 0 loopback#u-me#cam1"));
    CHECK_EQ(s.video->subscribe("loopback#u-me#cam1"), Result(standin::kErrAlreadySubscribed));
    // Unpublishing takes the loopback copy away; the subscriber can still
    // unsubscribe it.
    CHECK_EQ(s.video->unpublishLocalCamera(), 0);
    CHECK(s.videoRec.ev.waitHas("unpublocal 0 u-me#cam1"));
    CHECK(s.videoRec.ev.waitHas("unpubcam loopback#u-me#cam1"));
    CHECK_EQ(s.video->unpublishLocalCamera(), Result(standin::kErrNotPublished));
    CHECK_EQ(s.video->unsubscribe("loopback#u-me#cam1"), 0);
    CHECK(s.videoRec.ev.waitHas("unsub 0 loopback#u-me#cam1"));
    CHECK_EQ(s.video->unsubscribe("loopback#u-me#cam1"), Result(standin::kErrNotSubscribed));

    // Driven by the test-control interface.
    CHECK(control::memberJoin("members-room", "m3", "third"));
    CHECK(!control::memberJoin("members-room", "m3", "again"));
    CHECK(!control::memberJoin("members-room", "u-me", "me"));
    const std::string m3cam = control::memberPublishCamera("members-room", "m3");
    CHECK_EQ(m3cam, std::string("m3#cam1"));
    CHECK(s.videoRec.ev.waitHas("pubcam m3#cam1"));
    CHECK(control::memberLeave("members-room", "m3"));
    CHECK(s.videoRec.ev.waitHas("unpubcam m3#cam1"));
    CHECK(control::memberPublishCamera("members-room", "m3").empty());
    s.leave();
    uninitEngine();
    control::reset();
}

void devicesAreSyntheticAndOwned()
{
    initEngine();
    CHECK(control::loadScenario(R"({"members":[]})"));
    Session s;
    s.join("devices-room", "u-dev");
    MicrophonesType mics;
    s.audio->getAudioDevice()->getMicrophones(mics);
    CHECK_EQ(mics.size(), 2u);
    CHECK_EQ(mics[0].name, std::string("Test tone microphone"));
    CHECK_EQ(mics[0].id, std::string("u-dev#mic-tone"));
    CHECK_EQ(mics[1].name, std::string("Silent microphone"));
    SpeakersType speakers;
    s.audio->getAudioDevice()->getSpeakers(speakers);
    CHECK(speakers.size() >= 1);
    CHECK_EQ(speakers[0].name, std::string("Null speaker"));
    CHECK_EQ(s.audio->getAudioDevice()->setRecordingMicrophone("x#mic-tone"),
             Result(standin::kErrUnknownDevice));
    CHECK_EQ(s.audio->getAudioDevice()->setPlayoutSpeaker(speakers.back().id), 0);
    CHECK_EQ(control::roomState("devices-room").playoutSpeaker, speakers.back().id);

    CamerasType cams;
    s.video->getCameraDevice()->getLocalCameras(cams);
    CHECK_EQ(cams.size(), 2u);
    CHECK_EQ(cams[0].name, std::string("Test pattern camera A"));
    CHECK_EQ(cams[1].name, std::string("Test pattern camera B"));
    const CapabilitiesType caps = s.video->getCameraDevice()->getCameraCapability(cams[1].id);
    CHECK_EQ(caps.size(), 5u);
    CHECK_EQ(caps.front().width, 160u);
    CHECK_EQ(caps.front().height, 120u);
    CHECK_EQ(caps.back().width, 1920u);
    CHECK_EQ(caps.back().height, 1080u);
    CHECK(s.video->getCameraDevice()->getCameraCapability("m1#cam1").empty());
    CHECK_EQ(s.video->getCameraDevice()->getCamera(cams[1].id).name, cams[1].name);
    CHECK(!s.video->getCameraDevice()->getCamera("nobody#cam1").isValid());
    CHECK_EQ(s.video->getCameraDevice()->setDefaultCamera(cams[1].id), 0);
    CHECK_EQ(control::roomState("devices-room").defaultCamera, cams[1].id);
    CHECK(s.video->getCameraDevice()->setDefaultCamera("nobody#cam1") != 0);

    String codec = "opus";
    CHECK_EQ(s.room->setOption(ro_audio_option_codec, &codec), 0);
    CHECK(s.room->setOption(ro_audio_option_codec, nullptr) != 0);
    const auto opts = control::roomOptions("devices-room");
    CHECK_EQ(opts.size(), 1u);
    CHECK_EQ(opts[0].option, 6);
    CHECK_EQ(opts[0].value, std::string("opus"));
    CHECK(readLog().find("audio codec = opus") != std::string::npos);
    s.leave();
    uninitEngine();
    control::reset();
}

// Measured levels: within a sixth, or a little of nothing.
bool near(int level, int expected)
{
    return std::abs(level - expected) <= expected / 6 + 60;
}

AudioInfo nextLevel(Session &s)
{
    const size_t before = s.audioRec.levels().size();
    CHECK(waitFor([&] { return s.audioRec.levels().size() >= before + 2; }));
    return s.audioRec.levels().back();
}

void audioLevelsFollowTheMicrophoneAndGain()
{
    initEngine();
    CHECK(control::loadScenario(
        R"({"members":[{"id":"m1","join_ms":0,"mic_ms":0},{"id":"m2","join_ms":0}]})"));
    Session s;
    s.join("levels-room", "u-lvl");
    CHECK(s.audioRec.ev.waitHas("mic 2 m1"));
    CHECK_EQ(s.audio->monitorAudioLevel(), 0);
    AudioInfo info = nextLevel(s);
    CHECK_EQ(info.input_level, 0); // microphone closed
    CHECK_EQ(info.active_streams.size(), 1u);
    CHECK_EQ(info.active_streams[0].first, std::string("m1"));
    // Measured, so the first reports may come before the member's first
    // sound has been played; then, alone, the member is what is played.
    CHECK(waitFor([&] {
        info = nextLevel(s);
        return info.active_streams.size() == 1u && info.active_streams[0].second > 0 &&
               near(info.output_level, info.active_streams[0].second);
    }));

    // Levels are measured from the member's decoded tone and from what is
    // played: they follow the tone's loudness.
    for (const double amplitude : {0.3, 0.05, 0.15}) {
        CHECK(control::memberToneAmplitude("levels-room", "m1", amplitude));
        const int want = int(amplitude * 32767);
        CHECK(waitFor([&] {
            const AudioInfo i = nextLevel(s);
            return i.active_streams.size() == 1 && near(i.active_streams[0].second, want) &&
                   near(i.output_level, want);
        }));
    }
    CHECK(!control::memberToneAmplitude("levels-room", "m2", 0.1)); // sends nothing

    CHECK_EQ(s.audio->openMicrophone(), 0);
    std::set<int> inputs;
    for (int i = 0; i < 4; ++i) {
        info = nextLevel(s);
        CHECK(info.input_level > 0);
        inputs.insert(info.input_level);
    }
    CHECK(inputs.size() > 1); // a tone, not a constant

    // The loopback member sends our microphone back, through the codec.
    info = nextLevel(s);
    CHECK_EQ(info.active_streams.size(), 2u);
    CHECK_EQ(info.active_streams[1].first, std::string("loopback"));
    CHECK(waitFor([&] {
        info = nextLevel(s);
        return info.active_streams.size() == 2u && info.active_streams[1].second > 0;
    }));

    // The playout gain scales what is played; members stay as they are.
    CHECK(control::memberToneAmplitude("levels-room", "m1", 0.05));
    float gain = 2.5f;
    CHECK_EQ(ILYNEngine::Instance()->setOption(eo_audio_agc_PlayoutGainMultipleValue, &gain), 0);
    CHECK(control::memberMicrophone("levels-room", "m2", true));
    CHECK(control::memberToneAmplitude("levels-room", "m2", 0.05));
    CHECK(waitFor([&] {
        info = nextLevel(s);
        if (info.active_streams.size() != 3u || !near(info.active_streams[0].second, 1638) ||
            !near(info.active_streams[1].second, 1638))
            return false;
        // A mix of three: above the loudest times the gain, below the sum.
        int loudest = 0, sum = 0;
        for (const auto &a : info.active_streams) {
            loudest = std::max(loudest, a.second);
            sum += a.second;
        }
        return info.output_level > loudest * 2.5 * 0.9 && info.output_level < sum * 2.5 * 1.1;
    }));

    CHECK_EQ(s.audio->muteSpeaker(), 0);
    CHECK(waitFor([&] { return nextLevel(s).output_level == 0; }));
    info = nextLevel(s);
    CHECK_EQ(info.output_level, 0);
    CHECK(near(info.active_streams[0].second, 1638)); // still received
    CHECK_EQ(s.audio->unmuteSpeaker(), 0);
    CHECK(waitFor([&] { return nextLevel(s).output_level > 1638 * 2; }));
    gain = 1.0f;
    CHECK_EQ(ILYNEngine::Instance()->setOption(eo_audio_agc_PlayoutGainMultipleValue, &gain), 0);
    CHECK_EQ(s.audio->muteMicrophone(), 0);
    CHECK(s.audioRec.ev.waitHas("mic 3 u-lvl"));
    CHECK_EQ(nextLevel(s).input_level, 0);
    CHECK_EQ(s.audio->unmuteMicrophone(), 0);

    // The silent microphone is open but silent.
    CHECK_EQ(s.audio->closeMicrophone(), 0);
    CHECK_EQ(s.audio->getAudioDevice()->setRecordingMicrophone("u-lvl#mic-silent"), 0);
    CHECK_EQ(s.audio->openMicrophone(), 0);
    CHECK_EQ(s.audio->openMicrophone(), Result(standin::kErrAlreadyActive));
    CHECK_EQ(nextLevel(s).input_level, 0);

    CHECK_EQ(s.audio->unmonitorAudioLevel(), 0);
    CHECK(control::drain());
    const size_t count = s.audioRec.levels().size();
    // A report period passes with no report.
    CHECK(!waitFor([&] { return s.audioRec.levels().size() > count; }, 600));
    s.leave();
    uninitEngine();
    control::reset();
}

// Figures measured over the last two seconds: waited for until they
// satisfy `pred`.
template <typename Read, typename Pred> bool settles(Read read, Pred pred)
{
    return waitFor([&] { return pred(read()); }, 20000);
}

void statisticsFollowWhatFlows()
{
    initEngine();
    CameraCapability cap(320, 240, 15);
    CHECK_EQ(ILYNEngine::Instance()->setOption(eo_camera_capability_default, &cap), 0);
    CHECK(control::loadScenario(R"({"loss_percent":5,"members":[{"id":"m1","join_ms":0,
        "mic_ms":0,"camera":{"at_ms":0,"bitrate":300000}}]})"));
    Session s;
    s.join("stats-room", "u-st");
    CHECK(s.videoRec.ev.waitHas("pubcam m1#cam1"));
    CHECK(s.audioRec.ev.waitHas("mic 2 m1"));
    CHECK(control::drain());

    // Only the member's microphone flows so far: its Opus stream, measured.
    auto room = [&] { return s.room->getRoomStats(); };
    CHECK(settles(room, [](const RoomStats &r) {
        return r.bps_sent == 0 && r.bps_received > 16000 && r.bps_received < 64000;
    }));
    CHECK_EQ(room().lostpercent, 5);

    // A camera published without a valid size takes the default capability;
    // what it sends is what its encoder puts out, at the capture's rate.
    Camera cam = localCamera(s.video, 0);
    cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(0, 0, 0), codec_vp8);
    CHECK_EQ(s.video->publishLocalCamera(cam), 0);
    auto media = [&] { return s.room->getMediaStats(cam.id); };
    MediaStats ms = media();
    CHECK_EQ(ms.frame_width, 320);
    CHECK_EQ(ms.frame_height, 240);
    CHECK(settles(media, [](const MediaStats &m) {
        return m.frame_rate >= 13 && m.frame_rate <= 16 && m.bps_sent > 0;
    }));
    CHECK_EQ(media().lostpercent, 5);

    // The encoder's output follows the bitrate set, and so do the figures,
    // within a few seconds. The test picture is mostly still: it needs far
    // less than a high target, and what is reported is what was made. At
    // 10 kbit/s a key frame in the two seconds measured (one each eight)
    // lifts the figure well above the target on a loaded machine, where
    // frames come unevenly: three times the target is the bound.
    int low = 0;
    for (int round = 0; round < 2; ++round) {
        CHECK_EQ(s.video->setVideoBitrate(cam.id, 10000, 10000), 0);
        CHECK(settles(media,
                      [](const MediaStats &m) { return m.bps_sent > 0 && m.bps_sent < 30000; }));
        low = media().bps_sent;
        CHECK_EQ(s.video->setVideoBitrate(cam.id, 800000, 800000), 0);
        CHECK(settles(media, [&](const MediaStats &m) { return m.bps_sent > low * 2; }));
        CHECK(media().bps_sent < 400000);
        std::printf("   10 kbit/s: measured %d; 800 kbit/s: measured %d\n", low, media().bps_sent);
    }

    // Our microphone adds its encoder's output.
    const int cameraOnly = room().bps_sent;
    CHECK_EQ(s.audio->openMicrophone(), 0);
    CHECK(settles(room, [&](const RoomStats &r) {
        return r.bps_sent > cameraOnly + 16000 && r.bps_sent < cameraOnly + 80000;
    }));

    // The loopback copy is received as our encoder sent it; the member's
    // camera, not encoded here, at its publisher's rate.
    CHECK_EQ(s.video->subscribe("m1#cam1"), 0);
    CHECK_EQ(s.video->subscribe("loopback#u-st#cam1"), 0);
    auto copy = [&] { return s.room->getMediaStats("loopback#u-st#cam1"); };
    CHECK(settles(copy, [&](const MediaStats &m) {
        return m.bps_received > 0 && std::abs(m.bps_received - media().bps_sent) < 20000 &&
               m.frame_rate >= 13;
    }));
    ms = s.room->getMediaStats("m1#cam1");
    CHECK(ms.bps_received >= 285000 && ms.bps_received <= 300000);
    CHECK_EQ(ms.frame_width, 640);

    // Pausing the camera stops what it sends, and what the loopback returns.
    CHECK_EQ(s.video->muteLocalCamera(cam.id), 0);
    CHECK(s.videoRec.ev.waitHas("camstatus 3 u-st#cam1"));
    CHECK(settles(media, [](const MediaStats &m) { return m.bps_sent == 0 && m.frame_rate == 0; }));
    CHECK_EQ(copy().bps_received, 0);
    CHECK_EQ(copy().frame_rate, 0); // nothing came
    CHECK_EQ(s.video->unmuteLocalCamera(cam.id), 0);
    CHECK(settles(media, [](const MediaStats &m) { return m.bps_sent > 0 && m.frame_rate >= 13; }));

    // Counters grow with what flows; a packet is an encoded frame or buffer.
    const int64 sentBefore = room().bytes_sent;
    CHECK(waitFor([&] { return room().bytes_sent > sentBefore + 1000; }));
    RoomStats rs = room();
    CHECK(rs.packets_sent > 0);
    CHECK_EQ(rs.packets_lost_sent, rs.packets_sent * 5 / 100);

    // Unknown ids and switched-off statistics give zeros.
    ms = s.room->getMediaStats("nobody#cam3");
    CHECK(ms.bps_sent == 0 && ms.bps_received == 0 && ms.frame_width == 0 && ms.frame_rate == 0);
    CHECK_EQ(s.room->enableStats(false), 0);
    CHECK_EQ(room().bps_sent, 0);
    CHECK_EQ(media().bps_sent, 0);
    CHECK_EQ(s.room->enableStats(true), 0);
    CHECK(settles(room, [](const RoomStats &r) { return r.bps_sent > 0; }));
    s.leave();
    uninitEngine();
    control::reset();
}

// The embedded room's network conditions act on the wire inside our
// camera's codec copy, which the loopback member shows: the scenario's 10 %
// loss as sent shows in the copy's received statistics and stops when the
// phase is ended live; 200 ms of delay as received shows in the stamped
// pictures' delay; a cap of 150 kbit/s keeps what arrives under it while the
// encoder sends more. Each change is one log line.
void conditionsActOnTheLoopbackCopy()
{
    control::reset();
    CHECK(control::loadScenario(R"({"members":[],"conditions":[{"at_ms":0,"member":"u-nc",
        "stream":"cam1","up":{"loss_percent":10}}]})"));
    initEngine();
    {
        Session s;
        s.join("nc-room", "u-nc");
        RenderWindow view;
        Camera cam = localCamera(s.video, 0);
        cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(640, 480, 30),
                                                codec_vp8);
        CHECK_EQ(s.video->publishLocalCamera(cam), 0);
        CHECK_EQ(s.video->setVideoBitrate(cam.id, 1000000, 1000000), 0);
        const std::string copy = "loopback#u-nc#cam1";
        CHECK(s.videoRec.ev.waitHas("pubcam " + copy));
        CHECK_EQ(s.video->subscribe(copy), 0);
        CHECK_EQ(s.video->attachRender(copy, view.render), 0);
        MediaStats last;
        auto sample = [&] { last = s.room->getMediaStats(copy); };
        Growth lost([&] { return double(last.packets_lost_received); });
        Growth got([&] { return double(last.packets_received); });
        auto lossOver = [&](double seconds) {
            const double l = lost.grew(seconds), g = got.grew(seconds);
            return l < 0 || g < 0 || l + g <= 0 ? -1 : l * 100 / (l + g);
        };
        double loss = -1;
        CHECK(waitFor(
            [&] {
                sample();
                // The share the engine reports is over its own window.
                return (loss = lossOver(2)) >= 5 && loss <= 16 && last.lostpercent_received >= 3 &&
                       last.lostpercent_received <= 25;
            },
            15000));
        std::printf("   10 %% loss: %.1f %% of the packets lost, %d %% reported\n", loss,
                    last.lostpercent_received);
        control::NetworkCondition none;
        CHECK(control::setNetworkCondition("nc-room", "u-nc", "cam1", true, none));
        CHECK(waitFor(
            [&] {
                sample();
                return lossOver(2) == 0;
            },
            15000));

        // Delay on the way back: the pictures drawn are older by it.
        auto delayMs = [&] {
            return double(control::viewFigures(view.render).lastLatencyUs) / 1000;
        };
        CHECK(waitFor([&] { return delayMs() > 0; }));
        const double before = delayMs();
        CHECK(before < 150);
        control::NetworkCondition delayed;
        delayed.delayMs = 200;
        CHECK(control::setNetworkCondition("nc-room", "u-nc", "cam1", false, delayed));
        CHECK(
            waitFor([&] { return delayMs() >= before + 180 && delayMs() < before + 400; }, 15000));
        std::printf("   200 ms added: %.0f ms, %.0f before\n", delayMs(), before);
        CHECK(control::setNetworkCondition("nc-room", "u-nc", "cam1", false, none));
        CHECK(waitFor([&] { return delayMs() < before + 100; }, 15000));

        // A cap: what arrives stays under it, what is sent does not.
        control::NetworkCondition capped;
        capped.rateKbps = 150;
        CHECK(control::setNetworkCondition("nc-room", "u-nc", "cam1", true, capped));
        Growth bytes([&] { return double(last.bytes_received); });
        double rate = -1;
        CHECK(waitFor(
            [&] {
                sample();
                const double b = bytes.grew(2);
                rate = b < 0 ? -1 : b * 8 / 1000 / 2;
                return rate >= 0 && rate < 165 && s.room->getMediaStats(cam.id).bps_sent > 200000;
            },
            15000));
        std::printf("   capped at 150: %.0f kbit/s arrive\n", rate);
        s.video->unpublishLocalCamera();
        s.leave();
    }
    uninitEngine();
    const std::string log = readLog();
    for (const char *line : {"network conditions of u-nc's cam1 as sent: loss 10%",
                             "network conditions of u-nc's cam1 as sent: none",
                             "network conditions of u-nc's cam1 as received: delay 200 ms ± 0",
                             "network conditions of u-nc's cam1 as sent: at most 150 kbit/s"})
        CHECK(log.find(line) != std::string::npos);
    control::reset();
}

// A member's camera in the embedded room is drawn as made until a condition
// concerns it; then it is encoded at its bitrate over a wire of its own: the
// loss shows in its statistics, a cap keeps what arrives under it, and the
// view it was attached to goes on showing new pictures.
void conditionsActOnAMembersCamera()
{
    control::reset();
    CHECK(control::loadScenario(R"({"members":[{"id":"m1","join_ms":0,
        "camera":{"at_ms":0,"width":640,"height":480,"bitrate":400000}}]})"));
    initEngine();
    {
        Session s;
        s.join("nm-room", "u-nm");
        CHECK(s.videoRec.ev.waitHas("pubcam m1#cam1"));
        RenderWindow view;
        CHECK_EQ(s.video->subscribe("m1#cam1"), 0);
        CHECK_EQ(s.video->attachRender("m1#cam1", view.render), 0);
        auto pictures = [&] { return control::viewFigures(view.render).newPictures; };
        CHECK(waitFor([&] { return pictures() > 10; }));

        control::NetworkCondition lossy;
        lossy.lossPercent = 10;
        CHECK(control::setNetworkCondition("nm-room", "m1", "cam1", false, lossy));
        MediaStats last;
        auto sample = [&] { last = s.room->getMediaStats("m1#cam1"); };
        Growth lost([&] { return double(last.packets_lost_received); });
        Growth got([&] { return double(last.packets_received); });
        double loss = -1;
        CHECK(waitFor(
            [&] {
                sample();
                const double l = lost.grew(2), g = got.grew(2);
                loss = l < 0 || g <= 0 ? -1 : l * 100 / (l + g);
                return loss >= 5 && loss <= 16;
            },
            15000));
        std::printf("   member's camera, 10 %% loss: %.1f %% of the packets lost\n", loss);
        const uint64_t before = pictures();
        CHECK(waitFor([&] { return pictures() > before + 10; }));

        control::NetworkCondition capped;
        capped.rateKbps = 100;
        CHECK(control::setNetworkCondition("nm-room", "m1", "cam1", true, capped));
        CHECK(control::setNetworkCondition("nm-room", "m1", "cam1", false, {}));
        Growth bytes([&] { return double(last.bytes_received); });
        double rate = -1;
        CHECK(waitFor(
            [&] {
                sample();
                const double b = bytes.grew(2);
                rate = b < 0 ? -1 : b * 8 / 1000 / 2;
                return rate > 0 && rate < 110;
            },
            15000));
        std::printf("   member's camera capped at 100: %.0f kbit/s arrive\n", rate);
        s.leave();
    }
    uninitEngine();
    CHECK(readLog().find("m1#cam1 is encoded at 400000 bps for the network's conditions") !=
          std::string::npos);
    control::reset();
}

// A member's tone in the embedded room crosses a wire once a condition
// concerns its microphone: all of it lost as received, nothing of it
// arrives; the phase ended, it arrives and is heard again.
void conditionsActOnAMembersTone()
{
    control::reset();
    CHECK(control::loadScenario(R"({"members":[{"id":"m1","join_ms":0,"mic_ms":0}]})"));
    initEngine();
    {
        Session s;
        s.join("nt-room", "u-nt");
        CHECK(s.audioRec.ev.waitHas("mic 2 m1"));
        auto room = [&] { return s.room->getRoomStats(); };
        CHECK(settles(room, [](const RoomStats &r) { return r.bps_received > 16000; }));
        control::NetworkCondition lost;
        lost.lossPercent = 100;
        CHECK(control::setNetworkCondition("nt-room", "m1", "mic1", false, lost));
        CHECK(settles(room, [](const RoomStats &r) { return r.bps_received == 0; }));
        CHECK(control::setNetworkCondition("nt-room", "m1", "mic1", false, {}));
        CHECK(settles(room, [](const RoomStats &r) { return r.bps_received > 16000; }));
        CHECK_EQ(s.audio->monitorAudioLevel(), 0);
        CHECK(waitFor([&] {
            const AudioInfo i = nextLevel(s);
            return i.active_streams.size() == 1u && i.active_streams[0].second > 0;
        }));
        s.leave();
    }
    uninitEngine();
    CHECK(readLog().find("network conditions of m1's mic1 as received: loss 100%") !=
          std::string::npos);
    control::reset();
}

// The frame rates reported for a published camera and for the loopback
// copy of it are what its encoder took in: they follow the capture rate
// asked for, and fall to nothing while the camera is paused.
void frameRatesFollowWhatIsEncoded()
{
    initEngine();
    Session s;
    s.join("rate-room", "u-rate");
    Camera cam = localCamera(s.video, 0);
    const std::string copyId = "loopback#" + cam.id;
    auto media = [&] { return s.room->getMediaStats(cam.id); };
    auto copy = [&] { return s.room->getMediaStats(copyId); };
    int round = 0;
    for (int fps : {15, 5, 25}) {
        ++round;
        cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(320, 240, fps),
                                                codec_vp8);
        CHECK_EQ(s.video->publishLocalCamera(cam), 0);
        CHECK(waitFor([&] { return s.videoRec.ev.count("pubcam " + copyId) == round; }));
        CHECK_EQ(s.video->subscribe(copyId), 0);
        CHECK(settles(media, [&](const MediaStats &m) {
            return m.bps_sent > 0 && std::abs(m.frame_rate - fps) <= 1;
        }));
        CHECK(
            settles(copy, [&](const MediaStats &m) { return std::abs(m.frame_rate - fps) <= 1; }));
        std::printf("   %d fps: measured %d, copy %d\n", fps, media().frame_rate,
                    copy().frame_rate);
        CHECK_EQ(s.video->muteLocalCamera(cam.id), 0);
        CHECK(settles(copy, [](const MediaStats &m) { return m.frame_rate == 0; }));
        CHECK_EQ(s.video->unmuteLocalCamera(cam.id), 0);
        CHECK_EQ(s.video->unpublishLocalCamera(), 0);
        CHECK(waitFor([&] { return s.videoRec.ev.count("unpubcam " + copyId) == round; }));
    }
    s.leave();
    uninitEngine();
    control::reset();
}

// Each operation that a scenario can make fail, failing in the call or in its
// result callback.
void scenarioFaults()
{
    initEngine();
    CHECK(control::loadScenario(R"({"members":[{"id":"m1","join_ms":0,"camera":{"at_ms":0}}],
        "faults":{"open_microphone":{"code":5001,"in":"result","times":1},
                  "publish":5002,"subscribe":{"code":5003,"in":"result"}}})"));
    Session s;
    s.join("faults-room", "u-f");
    CHECK(s.videoRec.ev.waitHas("pubcam m1#cam1"));

    CHECK_EQ(s.audio->openMicrophone(), 0);
    CHECK(s.audioRec.ev.waitHas("open 5001"));
    CHECK(!control::roomState("faults-room").microphoneOpen);
    CHECK_EQ(s.audio->openMicrophone(), 0); // "times": 1
    CHECK(s.audioRec.ev.waitHas("open 0"));

    const Camera cam = localCamera(s.video, 0);
    CHECK_EQ(s.video->publishLocalCamera(cam), 5002);
    CHECK(control::roomState("faults-room").publishedCamera.empty());
    CHECK_EQ(s.video->subscribe("m1#cam1"), 0);
    CHECK(s.videoRec.ev.waitHas("sub 5003 m1#cam1"));
    CHECK(control::roomState("faults-room").subscribedCameras.empty());

    struct Case {
        control::Op op;
        bool inResult;
        int code;
    } cases[] = {
        {control::Op::CloseMicrophone, false, 5101}, {control::Op::CloseMicrophone, true, 5102},
        {control::Op::Publish, true, 5103},          {control::Op::Subscribe, false, 5104},
        {control::Op::Preview, false, 5105},         {control::Op::AttachRender, false, 5106}};
    for (const Case &c : cases) {
        control::clearFaults();
        control::injectFault(c.op, c.code, c.inResult, 1);
        Result r = -1;
        std::string expect;
        Events *events = &s.videoRec.ev;
        switch (c.op) {
        case control::Op::CloseMicrophone:
            r = s.audio->closeMicrophone();
            expect = "close " + n(c.code);
            events = &s.audioRec.ev;
            break;
        case control::Op::Publish:
            r = s.video->publishLocalCamera(cam);
            expect = "publocal " + n(c.code) + " " + cam.id;
            break;
        case control::Op::Subscribe:
            r = s.video->subscribe("m1#cam1");
            break;
        case control::Op::Preview:
            r = s.video->previewLocalCamera(cam.id, nullptr);
            break;
        case control::Op::AttachRender:
            r = s.video->attachRender(cam.id, nullptr);
            break;
        default:
            CHECK(false);
        }
        if (c.inResult) {
            CHECK_EQ(r, 0);
            CHECK(events->waitHas(expect));
        } else {
            CHECK_EQ(r, c.code);
        }
    }
    // Without faults the same calls go through again.
    control::clearFaults();
    CHECK_EQ(s.audio->closeMicrophone(), 0);
    CHECK_EQ(s.video->subscribe("m1#cam1"), 0);
    CHECK(s.videoRec.ev.waitHas("sub 0 m1#cam1"));

    // A failed unpublish or unsubscribe, in the call or in its result,
    // leaves the camera published and the subscription in place.
    CHECK_EQ(s.video->publishLocalCamera(cam), 0);
    CHECK(s.videoRec.ev.waitHas("publocal 0 " + cam.id));
    const Case undos[] = {{control::Op::Unpublish, false, 5201},
                          {control::Op::Unpublish, true, 5202},
                          {control::Op::Unsubscribe, false, 5203},
                          {control::Op::Unsubscribe, true, 5204}};
    for (const Case &c : undos) {
        control::injectFault(c.op, c.code, c.inResult, 1);
        const bool unpublish = c.op == control::Op::Unpublish;
        const Result r =
            unpublish ? s.video->unpublishLocalCamera() : s.video->unsubscribe("m1#cam1");
        if (c.inResult) {
            CHECK_EQ(r, 0);
            CHECK(s.videoRec.ev.waitHas(unpublish ? "unpublocal " + n(c.code) + " " + cam.id
                                                  : "unsub " + n(c.code) + " m1#cam1"));
        } else {
            CHECK_EQ(r, c.code);
        }
        const control::RoomState state = control::roomState("faults-room");
        CHECK_EQ(state.publishedCamera, cam.id);
        CHECK(state.subscribedCameras == std::vector<std::string>{"m1#cam1"});
    }
    CHECK_EQ(s.video->unpublishLocalCamera(), 0);
    CHECK(s.videoRec.ev.waitHas("unpublocal 0 " + cam.id));
    CHECK_EQ(s.video->unsubscribe("m1#cam1"), 0);
    CHECK(s.videoRec.ev.waitHas("unsub 0 m1#cam1"));
    CHECK(control::roomState("faults-room").publishedCamera.empty());
    CHECK(readLog().find("fault injected: publish fails with 5002") != std::string::npos);
    s.leave();
    uninitEngine();
    control::reset();
}

void scenarioFilesAndParsing()
{
    const char *bad[] = {
        "", "[]", "{", "{\"members\":[{}]}", "{\"members\":[{\"id\":\"a#b\"}]}",
        "{\"faults\":{\"fly\":1}}", "{\"faults\":{\"publish\":{\"code\":1,\"in\":\"later\"}}}",
        "{\"loss_percent\":500}", "{\"loopback\":1}", "{\"refuse_rooms\":\"all\"}",
        "{\"members\":[{\"id\":\"m\",\"camera\":{\"width\":-4}}]}",
        "{\"init_result\":\"x\"} trailing", "{\"a\":\"\\ud800\"}",
        // Out of range for the field, not read as a default.
        "{\"faults\":{\"publish\":1e20}}", "{\"faults\":{\"publish\":{\"code\":-1e12}}}",
        "{\"init_result\":3000000000}",
        "{\"members\":[{\"id\":\"m\",\"camera\":{\"width\":150.5}}]}",
        "{\"members\":[{\"id\":\"m\",\"camera\":{\"fps\":12.5}}]}",
        "{\"members\":[{\"id\":\"m\",\"leave_ms\":-2}]}",
        "{\"members\":[{\"id\":\"m\",\"join_ms\":-1}]}", "{\"join_delay_ms\":1e300}",
        // One id, two members.
        "{\"members\":[{\"id\":\"m\"},{\"id\":\"m\"}]}",
        // Names reach the log and the console as text: ill-formed UTF-8 is refused.
        "{\"members\":[{\"id\":\"m\xff\"}]}"};
    for (const char *text : bad) {
        std::string error;
        CHECK(!control::loadScenario(text, &error));
        CHECK(!error.empty());
    }
    CHECK(!control::loadScenario(std::string(100000, '[')));
    // Well formed, under a key that is ignored, but nested past any scenario's need.
    std::string error;
    CHECK(!control::loadScenario(
        "{\"notes\":" + std::string(100, '[') + std::string(100, ']') + "}", &error));
    CHECK(error.find("nest") != std::string::npos);
    CHECK(control::loadScenario("{\"notes\":" + std::string(60, '[') + std::string(60, ']') + "}"));
    // -1 is "never" for every time but the join; a byte-order mark is fine.
    CHECK(control::loadScenario(R"({"members":[{"id":"m","leave_ms":-1,"mic_ms":-1,
        "mic_close_ms":-1,"camera":{"at_ms":-1,"stop_ms":-1},"screen":{"at_ms":5,"stop_ms":-1}}]})",
                                &error));
    CHECK(control::loadScenario("\xEF\xBB\xBF{\"members\":[]}", &error));
    CHECK(control::loadScenario(R"({"faults":{"publish":0}})", &error));
    CHECK(control::loadScenario(R"({"faults":{"unpublish":2018,
        "unsubscribe":{"code":2018,"in":"result"},"unpublish_screen":{"code":2018,"times":1},
        "unsubscribe_screen":2018}})",
                                &error));
    control::clearFaults();
    CHECK(control::loadScenario(R"({"members":[{"id":"m\u00e9","name":"\u6d4b\u8bd5"}],
                                    "loopback":false, "unknown_keys_are_ignored": [1, 2.5e3]})",
                                &error));

    // A broken file named by the environment is logged and the defaults
    // apply: the default member joins.
    {
        std::ofstream f("broken.json");
        f << "{\"members\": [ {\"id\": ";
    }
    setenv("LYN_STANDIN_SCENARIO", "broken.json", 1);
    initEngine();
    CHECK(readLog().find("broken.json") != std::string::npos);
    CHECK(readLog().find("using the default scenario") != std::string::npos);
    {
        Session s;
        s.join("default-room", "u-def");
        CHECK(s.audioRec.ev.waitHas("mic 2 member-01"));
        CHECK(s.videoRec.ev.waitHas("pubcam member-01#cam1"));
        CHECK(s.screenRec.ev.waitHas("pubscr member-01#screen1"));
        const auto ids = control::members("default-room");
        CHECK(ids == std::vector<std::string>({"loopback", "member-01"}));
    }
    uninitEngine();

    setenv("LYN_STANDIN_SCENARIO", "does-not-exist.json", 1);
    initEngine();
    uninitEngine();
    {
        std::ofstream f("good.json");
        f << R"({"init_result": 77})";
    }
    setenv("LYN_STANDIN_SCENARIO", "good.json", 1);
    engineRec().ev.clear();
    CHECK_EQ(ILYNEngine::Instance()->init(&engineRec(), "http://x.example", "a", "s"), 0);
    CHECK(engineRec().ev.waitHas("init 77"));
    unsetenv("LYN_STANDIN_SCENARIO");
    control::reset();
}

// Unlike cameras, screens cannot be listed: a listener that attaches after a
// screen was published hears of it, once.
void screensPublishedBeforeAttachAreAnnounced()
{
    initEngine();
    CHECK(control::loadScenario(fastScenario()));
    Session s;
    s.join("late-attach-room", "u-late");
    CHECK_EQ(s.screen->setListener(nullptr), 0);
    CHECK(s.videoRec.ev.waitHas("pubcam m1#cam1")); // m1 publishes both at once
    CHECK(control::drain());
    s.screenRec.ev.clear();
    CHECK_EQ(s.screen->setListener(&s.screenRec), 0);
    CHECK(s.screenRec.ev.waitHas("pubscr m1#screen1"));
    // The same listener again, or a stream published later: nothing twice.
    CHECK_EQ(s.screen->setListener(&s.screenRec), 0);
    const std::string m2 = "m2";
    CHECK(control::memberJoin("late-attach-room", m2, "second"));
    const std::string m2screen = control::memberPublishScreen("late-attach-room", m2);
    CHECK(s.screenRec.ev.waitHas("pubscr " + m2screen));
    CHECK(control::drain());
    CHECK_EQ(s.screenRec.ev.count("pubscr m1#screen1"), 1);
    CHECK_EQ(s.screenRec.ev.count("pubscr " + m2screen), 1);
    // Another listener hears of both; a screen that went is not announced.
    CHECK(control::memberUnpublish("late-attach-room", m2screen));
    ScreenRec other;
    CHECK_EQ(s.screen->setListener(&other), 0);
    CHECK(other.ev.waitHas("pubscr m1#screen1"));
    CHECK(control::drain());
    CHECK_EQ(other.ev.count("pubscr"), 1);
    CHECK_EQ(s.screen->setListener(&s.screenRec), 0);
    s.leave();
    uninitEngine();
    control::reset();
}

// A screen subscription ends when its publisher unpublishes or leaves, and
// the subscriber is told; its own unsubscribe afterwards still succeeds
// without a second answer.
void screenSubscriptionEndsWithItsPublisher()
{
    for (const bool leaves : {false, true}) {
        initEngine();
        CHECK(control::loadScenario(fastScenario()));
        Session s;
        s.join("sub-ends-room", "u-sub");
        CHECK(s.screenRec.ev.waitHas("pubscr m1#screen1"));
        CHECK_EQ(s.screen->subscribe("m1#screen1"), 0);
        CHECK(s.screenRec.ev.waitHas("subscr 0 m1#screen1"));
        CHECK(control::roomState("sub-ends-room").subscribedScreens ==
              std::vector<std::string>{"m1#screen1"});
        if (leaves)
            CHECK(control::memberLeave("sub-ends-room", "m1"));
        else
            CHECK(control::memberUnpublish("sub-ends-room", "m1#screen1"));
        CHECK(s.screenRec.ev.waitHas("unsubscr 0 m1#screen1"));
        const auto lines = s.screenRec.ev.lines();
        const auto gone = std::find(lines.begin(), lines.end(), "unpubscr m1#screen1");
        const auto ended = std::find(lines.begin(), lines.end(), "unsubscr 0 m1#screen1");
        CHECK(gone < ended);
        CHECK(control::roomState("sub-ends-room").subscribedScreens.empty());
        CHECK_EQ(s.screen->unsubscribe("m1#screen1"), 0);
        CHECK(control::drain());
        CHECK_EQ(s.screenRec.ev.count("unsubscr "), 1);
        CHECK_EQ(s.screen->unsubscribe("m1#screen1"), Result(standin::kErrNotSubscribed));
        CHECK_EQ(s.screen->subscribe("m1#screen1"), Result(standin::kErrUnknownDevice));
        s.leave();
        uninitEngine();
    }
    control::reset();
}

std::string testData(const std::string &name)
{
    const char *dir = std::getenv("LYN_TEST_DATA");
    CHECK(dir && *dir);
    return std::string(dir) + "/" + name;
}

std::string logAfterInitWith(const std::string &path, Result *initResult = nullptr)
{
    std::ofstream(kLogPath, std::ios::trunc).close();
    CHECK_EQ(ILYNEngine::setLogParams("verbose", kLogPath), 0);
    setenv("LYN_STANDIN_SCENARIO", path.c_str(), 1);
    engineRec().ev.clear();
    // A file that blocked would hang init: it runs on its own thread, waited for with a bound.
    auto done = std::async(std::launch::async, [] {
        return ILYNEngine::Instance()->init(&engineRec(), "https://standin.example", "a", "s");
    });
    CHECK(done.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    CHECK_EQ(done.get(), 0);
    CHECK(waitFor([] { return engineRec().ev.count("init ") == 1; }));
    const auto lines = engineRec().ev.lines();
    if (initResult)
        *initResult = std::stoi(lines.front().substr(5));
    uninitEngine();
    unsetenv("LYN_STANDIN_SCENARIO");
    return readLog();
}

// Scenario files that are not plain files, or too large, are never read:
// the defaults apply and stderr says which file and why, in one line.
void scenarioFilesThatCannotBeUsed()
{
    ::mkfifo("pipe.json", 0644);
    ::mkdir("folder.json", 0755);
    {
        std::ofstream big("big.json");
        big << "{\"members\": []" << std::string(size_t(1024) * 1024, ' ') << "}";
    }
    const struct {
        const char *path;
        const char *why;
    } rows[] = {
        {"pipe.json", "is not a regular file"}, {"folder.json", "is not a regular file"},
        {"/dev/zero", "is not a regular file"}, {"big.json", "is larger than 1 MiB"},
        {"missing.json", "cannot be opened"},
    };
    for (const auto &row : rows) {
        std::fflush(stderr);
        const int saved = ::dup(2);
        const int fd = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
        Result outcome = -1;
        const std::string log = logAfterInitWith(row.path, &outcome);
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        CHECK_EQ(outcome, 0); // the default scenario
        const std::string expected = std::string("scenario file ") + row.path + " " + row.why;
        CHECK(log.find(expected) != std::string::npos);
        std::ifstream in("stderr.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        CHECK_EQ(lines.size(), size_t(1));
        CHECK(lines[0].find(expected) != std::string::npos);
    }
}

// Files the tests keep: a byte-order mark loads, one id for two members and
// a code out of range are refused with a line naming what is wrong.
void scenarioFileRules()
{
    Result outcome = 0;
    std::string log = logAfterInitWith(testData("scenario-bom.json"), &outcome);
    CHECK_EQ(outcome, 77);
    CHECK(log.find("scenario-bom.json loaded: 0 member(s)") != std::string::npos);

    log = logAfterInitWith(testData("scenario-duplicate-member.json"));
    CHECK(log.find("members[2].id \"twin\" is given to two members") != std::string::npos);
    CHECK(log.find("using the default scenario") != std::string::npos);

    log = logAfterInitWith(testData("scenario-fault-out-of-range.json"));
    CHECK(log.find("faults.publish must be a whole number") != std::string::npos);
    CHECK(log.find("using the default scenario") != std::string::npos);
}

// Every scenario the README shows is a file that loads.
void readmeScenariosLoad()
{
    std::ifstream in(testData("../../README.md"));
    CHECK(in);
    std::vector<std::string> examples;
    std::string line, block;
    bool inJson = false;
    while (std::getline(in, line)) {
        if (!inJson && line.rfind("```json", 0) == 0) {
            inJson = true;
            block.clear();
        } else if (inJson && line.rfind("```", 0) == 0) {
            inJson = false;
            examples.push_back(block);
        } else if (inJson) {
            block += line + "\n";
        }
    }
    CHECK(!inJson);
    CHECK(!examples.empty());
    for (size_t i = 0; i < examples.size(); ++i) {
        std::string error;
        if (!control::loadScenario(examples[i], &error)) {
            std::fprintf(stderr, "README example %zu: %s\n", i + 1, error.c_str());
            CHECK(false);
        }
        const std::string path = "readme-" + std::to_string(i + 1) + ".json";
        std::ofstream(path) << examples[i];
        CHECK(logAfterInitWith(path).find(path + " loaded") != std::string::npos);
    }
    control::reset();
}

} // namespace

int main(int argc, char **argv)
{
    testThread();
    CHECK_EQ(ILYNEngine::setLogParams("verbose", kLogPath), 0);
    const int failed = runCases(argc, argv,
                                {
                                    CASE(obtainRules),
                                    CASE(joinResultsAndRefusals),
                                    CASE(membersAndOwnership),
                                    CASE(devicesAreSyntheticAndOwned),
                                    CASE(audioLevelsFollowTheMicrophoneAndGain),
                                    CASE(statisticsFollowWhatFlows),
                                    CASE(frameRatesFollowWhatIsEncoded),
                                    CASE(conditionsActOnTheLoopbackCopy),
                                    CASE(conditionsActOnAMembersCamera),
                                    CASE(conditionsActOnAMembersTone),
                                    CASE(scenarioFaults),
                                    CASE(scenarioFilesAndParsing),
                                    CASE(scenarioFilesThatCannotBeUsed),
                                    CASE(scenarioFileRules),
                                    CASE(readmeScenariosLoad),
                                    CASE(screensPublishedBeforeAttachAreAnnounced),
                                    CASE(screenSubscriptionEndsWithItsPublisher),
                                });
    if (failed)
        return failed;
    CHECK_EQ(callbacksOnTestThread().load(), 0);
    std::printf("all passed\n");
    return 0;
}
