// Engine life cycle, codes, options and the engine's own log file.

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "engine_listeners.h"
#include "errors.h"

using namespace enginetest;

namespace {

const char *kLogPath = "logs/nested/lifecycle.log";

// "YYYY-MM-DD HH:MM:SS.mmm " and some text.
bool isStamped(const std::string &line)
{
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd ";
    if (line.size() <= shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i])
            return false;
    }
    return true;
}

std::string readLog()
{
    std::ifstream in(kLogPath);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void logFileIsCreatedWithItsFolder()
{
    CHECK_EQ(ILYNEngine::setLogParams("verbose realtstamp stats", kLogPath), 0);
    struct stat st;
    CHECK(stat("logs/nested", &st) == 0 && S_ISDIR(st.st_mode));
    CHECK_EQ(standin::control::logFilePath(), std::string(kLogPath));
    const std::string log = readLog();
    CHECK(log.find("verbose realtstamp stats") != std::string::npos);
    // Every line starts with a date and a time to the millisecond.
    std::istringstream lines(log);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        CHECK(isStamped(line));
        ++count;
    }
    CHECK(count >= 1);
}

void errorMessagesCoverEveryCode()
{
    const std::string generic = ILYNEngine::getErrorMessage(987654);
    CHECK(!generic.empty());
    std::set<std::string> seen;
    int codes = 0;
    for (const standin::ErrorEntry *e = standin::errorTable(); e->name; ++e) {
        const std::string msg = ILYNEngine::getErrorMessage(e->code);
        CHECK(!msg.empty());
        CHECK(msg != generic);
        CHECK(seen.insert(msg).second); // one sentence per code
        ++codes;
    }
    CHECK(codes > 10);
}

void initAndUninitCodes()
{
    ILYNEngine *e = ILYNEngine::Instance();
    EngineRec &rec = engineRec();
    rec.ev.clear();
    CHECK(!e->isWorking());
    const Result neverInitialised = e->uninit();
    CHECK(neverInitialised != 0);

    const char *badSites[] = {"",          "standin.example", "ftp://standin.example",
                              "http://",   "https:///path",   "http://stand in.example",
                              "mailto:x@y"};
    for (const char *site : badSites) {
        const Result r = e->init(&rec, site, "ak", "sk");
        CHECK_EQ(r, Result(standin::kErrInvalidSite));
    }
    CHECK(!e->isWorking());
    CHECK(IRoom::obtain("room-before-init") == nullptr);

    CHECK_EQ(e->init(&rec, "HTTPS://standin.example:8443/api", "ak", "sk"), 0);
    const Result twice = e->init(&rec, "https://standin.example", "ak", "sk");
    CHECK(twice != 0);
    CHECK(rec.ev.waitHas("init 0"));
    CHECK(e->isWorking());
    CHECK_EQ(e->init(&rec, "https://standin.example", "ak", "sk"), twice);
    // No answer for refused calls: exactly one init result.
    CHECK(standin::control::drain());
    CHECK_EQ(rec.ev.count("init "), 1);

    // uninit answers before it returns.
    CHECK_EQ(e->uninit(), 0);
    CHECK(rec.ev.has("uninit 0"));
    CHECK(!e->isWorking());
    CHECK_EQ(e->uninit(), neverInitialised);

    // An initialisation that the scenario makes fail leaves the engine
    // initialisable.
    CHECK(standin::control::loadScenario(R"({"init_result": 4711})"));
    rec.ev.clear();
    CHECK_EQ(e->init(&rec, "http://standin.example", "ak", "sk"), 0);
    CHECK(rec.ev.waitHas("init 4711"));
    CHECK(!e->isWorking());
    CHECK(IRoom::obtain("r") == nullptr);
    standin::control::reset();
    initEngine();

    // Distinct codes for: init twice, uninit before init, and a room call
    // that needs an initialised engine (a room left open by uninit).
    IRoom *room = IRoom::obtain("lifecycle-room");
    CHECK(room);
    CHECK_EQ(e->uninit(), 0);
    User user;
    user.userId = "u1";
    const Result needsInit = room->join(user, "", nullptr);
    CHECK(needsInit != 0);
    CHECK(needsInit != twice && needsInit != neverInitialised && twice != neverInitialised);
    CHECK(!room->isWorking());
    CHECK_EQ(standin::control::roomsOpen(), 1);
    room->release();
    CHECK_EQ(standin::control::roomsOpen(), 0);
}

void uninitClosesRoomsSilently()
{
    initEngine();
    CHECK(standin::control::loadScenario(fastScenario()));
    {
        Session s;
        s.join("closing-room", "u-close");
        CHECK(s.audio->openMicrophone() == 0);
        CHECK(s.audioRec.ev.waitHas("open 0"));
        CHECK(s.videoRec.ev.waitHas("pubcam m1#cam1"));
        CHECK(standin::control::drain());
        const auto before = standin::control::callbacksDelivered();
        const size_t roomLines = s.roomRec.ev.lines().size();
        const size_t audioLines = s.audioRec.ev.lines().size();
        CHECK_EQ(ILYNEngine::Instance()->uninit(), 0);
        CHECK(!s.room->isWorking());
        CHECK(!standin::control::roomState("closing-room").microphoneOpen);
        // The listeners of the closed room hear nothing more.
        CHECK(s.audio->monitorAudioLevel() != 0);
        CHECK(standin::control::drain());
        CHECK_EQ(s.roomRec.ev.lines().size(), roomLines);
        CHECK_EQ(s.audioRec.ev.lines().size(), audioLines);
        CHECK(standin::control::callbacksDelivered() >= before + 1); // onUninitResult
        s.leave();
    }
    CHECK_EQ(standin::control::roomsOpen(), 0);
    initEngine();
    // Obtaining an id twice gives the same object, handed back by two releases.
    IRoom *again = IRoom::obtain("closing-room");
    CHECK(again);
    CHECK(IRoom::obtain("closing-room") == again);
    again->release();
    CHECK_EQ(standin::control::roomsOpen(), 1);
    again->release();
    CHECK_EQ(standin::control::roomsOpen(), 0);
    uninitEngine();
    standin::control::reset();
}

// The keys and the room password reach the engine but never its log file,
// not even a piece of them.
void secretsNeverReachTheLog()
{
    const std::string accessKey = "Qx7#Vb9!Zk2@Wm4$";
    const std::string secretKey = "Jr5%Tn8&Hp3*Lc6^";
    const std::string password = "Pw0~Gd1`Fy2|Ns3;";
    const std::string sitePassword = "Oy4]Ke5[Ua6}Ib7{";
    ILYNEngine *e = ILYNEngine::Instance();
    EngineRec &rec = engineRec();
    rec.ev.clear();
    CHECK_EQ(e->init(&rec, "https://tester:" + sitePassword + "@standin.example/x", accessKey,
                     secretKey),
             0);
    CHECK(rec.ev.waitHas("init 0"));
    CHECK(standin::control::lastInitHadKeys(accessKey, secretKey));
    CHECK(!standin::control::lastInitHadKeys(secretKey, accessKey));
    CHECK(!standin::control::lastInitHadKeys(accessKey, secretKey + "x"));
    CHECK(!standin::control::lastInitHadKeys("", ""));
    IRoom *room = IRoom::obtain("secret-room");
    CHECK(room);
    User user;
    user.userId = "u-secret";
    CHECK_EQ(room->join(user, password, nullptr), 0);
    CHECK(waitFor([&] { return room->isWorking(); }));
    room->leave(0);
    room->release();
    CHECK_EQ(e->uninit(), 0);
    // A refused init with keys is not logged with them either.
    CHECK(e->init(&rec, "not a site", accessKey, secretKey) != 0);

    const std::string log = readLog();
    CHECK(log.find("standin.example") != std::string::npos);
    CHECK(log.find("secret-room") != std::string::npos);
    for (const std::string &secret : {accessKey, secretKey, password, sitePassword}) {
        for (size_t i = 0; i + 4 <= secret.size(); ++i) {
            if (log.find(secret.substr(i, 4)) != std::string::npos) {
                std::fprintf(stderr, "log holds \"%s\" of a secret\n", secret.substr(i, 4).c_str());
                CHECK(false);
            }
        }
    }
}

void optionsAreRecordedInOrder()
{
    standin::control::reset();
    ILYNEngine *e = ILYNEngine::Instance();
    CameraCapability cap(320, 240, 15);
    int quality = quality_high;
    VideoRatio ratio = ratio_16_9;
    VideoCodec codec = codec_h264;
    bool on = true;
    bool off = false;
    float gain = 2.5f;
    CHECK_EQ(e->setOption(eo_camera_capability_default, &cap), 0);
    CHECK_EQ(e->setOption(eo_video_quality_publish_default, &quality), 0);
    CHECK_EQ(e->setOption(eo_video_ration_default, &ratio), 0);
    CHECK_EQ(e->setOption(eo_video_codec_priority, &codec), 0);
    CHECK_EQ(e->setOption(eo_video_publish_svc_default, &on), 0);
    CHECK_EQ(e->setOption(eo_audio_aec_Enable, &on), 0);
    CHECK_EQ(e->setOption(eo_audio_noiseSuppression_Enable, &off), 0);
    CHECK_EQ(e->setOption(eo_audio_agc_PlayoutGainMultipleValue, &gain), 0);
    // The value only has to live for the call.
    gain = -1;
    const auto opts = standin::control::engineOptions();
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "320x240@15"}, {2, "4"},     {3, "1"},      {6, "1"},
        {5, "true"},       {18, "true"}, {20, "false"}, {15, "2.5"}};
    CHECK_EQ(opts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        CHECK_EQ(opts[i].option, expected[i].first);
        CHECK_EQ(opts[i].value, expected[i].second);
    }
    CHECK_EQ(standin::control::engineOption(15), std::string("2.5"));

    CHECK(e->setOption(eo_audio_aec_Enable, nullptr) != 0);
    float badGain = std::nanf("");
    CHECK(e->setOption(eo_audio_agc_PlayoutGainMultipleValue, &badGain) != 0);
    int unknown = 1;
    CHECK(e->setOption(EngineOption(7), &unknown) != 0);
    CHECK_EQ(standin::control::engineOptions().size(), expected.size());

    const std::string log = readLog();
    CHECK(log.find("echo cancellation on") != std::string::npos);
    CHECK(log.find("noise suppression off") != std::string::npos);
    CHECK(log.find("playout gain = 2.5") != std::string::npos);
    standin::control::reset();
}

void publishVideoOptions()
{
    PublishVideoOptions o;
    CHECK(!o.mainStreamCap.isValid());
    CHECK_EQ(standin::control::streamCodec(o, stream_main), codec_default);
    CHECK_EQ(o.setStreamOptions(stream_main, CameraCapability(640, 480, 20), codec_h264), 0);
    CHECK_EQ(o.mainStreamCap.width, 640u);
    CHECK_EQ(o.mainStreamCap.maxFPS, 20u);
    CHECK_EQ(standin::control::streamCodec(o, stream_main), codec_h264);
    CHECK_EQ(o.setStreamOptions(stream_assist2, CameraCapability(160, 120, 15), codec_vp9), 0);
    CHECK_EQ(o.ass2StreamCap.height, 120u);
    CHECK_EQ(o.mainStreamCap.width, 640u);
    CHECK(o.setStreamOptions(StreamType(9), CameraCapability(1, 1, 1), codec_vp8) != 0);
    Camera cam;
    cam.publishedQualities = o;
    const Camera copy = cam;
    CHECK_EQ(standin::control::streamCodec(copy.publishedQualities, stream_assist2), codec_vp9);
    CHECK_EQ(standin::control::streamCodec(copy.publishedQualities, stream_main), codec_h264);
    CHECK_EQ(standin::control::streamCodec(copy.publishedQualities, stream_assist1), codec_default);
    // Setting a stream again replaces its codec.
    CHECK_EQ(o.setStreamOptions(stream_main, CameraCapability(640, 480, 20), codec_h265), 0);
    CHECK_EQ(standin::control::streamCodec(o, stream_main), codec_h265);
    CHECK_EQ(standin::control::streamCodec(o, stream_assist2), codec_vp9);
    CHECK_EQ(VideoDeviceOptions().optionset, 0u);
}

} // namespace

int main(int argc, char **argv)
{
    testThread();
    // Cases that read the log find it open even when run alone.
    CHECK_EQ(ILYNEngine::setLogParams("verbose realtstamp stats", kLogPath), 0);
    const int failed = runCases(argc, argv, {
        CASE(logFileIsCreatedWithItsFolder),
        CASE(errorMessagesCoverEveryCode),
        CASE(initAndUninitCodes),
        CASE(uninitClosesRoomsSilently),
        CASE(secretsNeverReachTheLog),
        CASE(optionsAreRecordedInOrder),
        CASE(publishVideoOptions),
    });
    if (failed)
        return failed;
    CHECK_EQ(callbacksOnTestThread().load(), 0);
    std::printf("all passed\n");
    return 0;
}
