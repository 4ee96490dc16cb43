// Engine life cycle, codes, options and the engine's own log file.

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/log.h"
#include "engine_listeners.h"
#include "url_masks.h"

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

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        out.push_back(line);
    return out;
}

// What the process writes to stderr while it lives.
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        CHECK(saved_ >= 0 && fd >= 0);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::vector<std::string> lines()
    {
        restore();
        return splitLines(readFile(path_));
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    const char *path_ = "stderr.txt";
    int saved_ = -1;
};

int linesHolding(const std::vector<std::string> &lines, const std::string &text)
{
    int n = 0;
    for (const std::string &l : lines)
        n += l.find(text) != std::string::npos;
    return n;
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

    const char *badSites[] = {"",           "standin.example", "ftp://standin.example",
                              "http://",    "https:///path",   "http://stand in.example",
                              "mailto:x@y", "ws://",           "wss:///path"};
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

// Whatever the password holds, the log shows the user and "***" in its place.
void urlPasswordsAreMasked()
{
    // The console's table: one rule for both.
    for (const UrlMaskCase &row : kUrlMaskCases)
        CHECK_EQ(standin::redactUrl(row.site), std::string(row.shown));

    // And through init into the file.
    const std::vector<std::string> passwords = {"Zq/9?Xw#", "Pk@7%41Lm", "Jd#3/Ht@"};
    ILYNEngine *e = ILYNEngine::Instance();
    for (const std::string &password : passwords) {
        EngineRec &rec = engineRec();
        rec.ev.clear();
        CHECK_EQ(e->init(&rec, "https://deploy:" + password + "@standin.example/api", "ak", "sk"),
                 0);
        CHECK(rec.ev.waitHas("init 0"));
        CHECK_EQ(e->uninit(), 0);
    }
    const std::string log = readLog();
    CHECK(log.find("init site https://deploy:***@standin.example/api") != std::string::npos);
    for (const std::string &password : passwords) {
        for (size_t i = 0; i + 3 <= password.size(); ++i)
            CHECK(log.find(password.substr(i, 3)) == std::string::npos);
    }
}

// The log is a new file each time: an old one is replaced, never appended
// to, and nothing planted at its name is followed or written through.
void logFileIsCreatedFresh()
{
    const std::string path = "fresh/engine.log";
    ::mkdir("fresh", 0755);
    writeFile(path, "old line\n");
    CHECK_EQ(ILYNEngine::setLogParams("verbose", path), 0);
    standin::logLine("new line");
    std::string text = readFile(path);
    CHECK(text.find("old line") == std::string::npos);
    CHECK(text.find("new line") != std::string::npos);

    // A symbolic link at the name: the file it points to stays as it was.
    writeFile("fresh/target.txt", "precious\n");
    ::unlink(path.c_str());
    CHECK_EQ(::symlink("target.txt", path.c_str()), 0);
    {
        StderrCapture err;
        CHECK(ILYNEngine::setLogParams("verbose", path) != 0);
        standin::logLine("must go nowhere");
        CHECK(ILYNEngine::setLogParams("verbose", path) != 0);
        const auto lines = err.lines();
        CHECK_EQ(linesHolding(lines, path), 1);
        CHECK_EQ(linesHolding(lines, "symbolic link"), 1);
    }
    CHECK_EQ(readFile("fresh/target.txt"), std::string("precious\n"));
    CHECK_EQ(standin::control::logFilePath(), std::string());

    // A pipe at the name neither blocks nor is written.
    ::unlink(path.c_str());
    CHECK_EQ(::mkfifo(path.c_str(), 0644), 0);
    {
        StderrCapture err;
        CHECK(ILYNEngine::setLogParams("verbose", path) != 0);
        CHECK_EQ(linesHolding(err.lines(), path), 1);
    }
    ::unlink(path.c_str());
    CHECK_EQ(ILYNEngine::setLogParams("verbose", kLogPath), 0);
}

// A folder that cannot be made is told once on stderr, not at every open.
void unwritableLogFolderIsToldOnce()
{
    writeFile("blocker", "a file where a folder should be\n");
    const std::string path = "blocker/logs/engine.log";
    StderrCapture err;
    CHECK(ILYNEngine::setLogParams("verbose", path) != 0);
    CHECK(ILYNEngine::setLogParams("verbose", path) != 0);
    standin::logLine("nowhere to go");
    const auto lines = err.lines();
    CHECK_EQ(lines.size(), size_t(1));
    CHECK_EQ(linesHolding(lines, "blocker/logs"), 1);
    CHECK_EQ(ILYNEngine::setLogParams("verbose", kLogPath), 0);
}

// A full disk (here: the file size limit) cuts a line; the next write that
// succeeds ends it and says what was lost, and stderr hears of it once.
void fullDiskLeavesANote()
{
    const std::string path = "full/engine.log";
    CHECK_EQ(ILYNEngine::setLogParams("verbose", path), 0);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    CHECK_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const size_t before = readFile(path).size();
    struct rlimit small = saved;
    small.rlim_cur = before + 40; // room for part of the next line only
    CHECK_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string cut(100, 'c');
    {
        StderrCapture err;
        standin::logLine("%s", cut.c_str());
        standin::logLine("lost one");
        standin::logLine("lost two");
        CHECK_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        standin::logLine("after the disk has room again");
        const auto lines = err.lines();
        CHECK_EQ(lines.size(), size_t(1));
        CHECK_EQ(linesHolding(lines, path), 1);
    }
    const auto lines = splitLines(readFile(path));
    CHECK(lines.size() >= 3);
    const std::string &last = lines[lines.size() - 1];
    const std::string &note = lines[lines.size() - 2];
    const std::string &partial = lines[lines.size() - 3];
    CHECK(last.find("after the disk has room again") != std::string::npos);
    CHECK(isStamped(note));
    CHECK(note.find("3 line(s) before this one were cut or lost") != std::string::npos);
    // The cut line is a piece of what was written, ended before the note.
    CHECK(partial.find(cut) == std::string::npos);
    CHECK(partial.find("ccc") != std::string::npos);
    CHECK(readFile(path).find("lost one") == std::string::npos);
    CHECK_EQ(ILYNEngine::setLogParams("verbose", kLogPath), 0);
}

// The console must leave and release its room before it uninitialises the
// engine. A room call after uninit is refused and logged, so that a wrong
// shutdown order shows in the log; the right order logs no such line.
void callsAfterUninitAreRefusedAndLogged()
{
    standin::control::reset();
    CHECK(standin::control::loadScenario(fastScenario()));
    initEngine();
    {
        Session s;
        s.join("ordered-room", "u-ordered");
        s.leave(); // listeners off, leave(0), release(): the console's order
        CHECK_EQ(ILYNEngine::Instance()->uninit(), 0);
        const std::string log = readLog();
        const size_t left = log.find("room ordered-room: left (reason 0)");
        const size_t released = log.find("room ordered-room: released");
        const size_t uninit = log.find("uninit: closing 0 room(s)");
        CHECK(left != std::string::npos && released != std::string::npos &&
              uninit != std::string::npos);
        CHECK(left < released && released < uninit);
        CHECK(log.find("after uninit") == std::string::npos);
    }

    initEngine();
    IRoom *room = IRoom::obtain("late-room");
    CHECK(room);
    RoomRec roomRec;
    CHECK_EQ(room->setListener(&roomRec), 0);
    IMAudio *audio = IMAudio::getAudio(room);
    IMVideo *video = IMVideo::getVideo(room);
    IMScreen *screen = IMScreen::getScreen(room);
    User user;
    user.userId = "u-late";
    CHECK_EQ(room->join(user, "", nullptr), 0);
    CHECK(roomRec.ev.waitHas("join 0"));
    CHECK_EQ(ILYNEngine::Instance()->uninit(), 0);

    String codec = "opus";
    Camera camera;
    const struct {
        const char *op;
        std::function<Result()> call;
    } calls[] = {
        {"setListener", [&] { return room->setListener(nullptr); }},
        {"join", [&] { return room->join(user, "", nullptr); }},
        {"leave", [&] { return room->leave(0); }},
        {"enableStats", [&] { return room->enableStats(true); }},
        {"setOption", [&] { return room->setOption(ro_audio_option_codec, &codec); }},
        {"setListener", [&] { return audio->setListener(nullptr); }},
        {"openMicrophone", [&] { return audio->openMicrophone(); }},
        {"publishLocalCamera", [&] { return video->publishLocalCamera(camera); }},
        {"setVideoBitrate", [&] { return video->setVideoBitrate("u-late#cam1", 1, 2); }},
        {"unpublishScreen", [&] { return screen->unpublishScreen(); }},
        {"subscribe", [&] { return screen->subscribe("m1#screen1"); }},
    };
    for (const auto &c : calls) {
        const size_t linesBefore = splitLines(readLog()).size();
        const Result r = c.call();
        CHECK_EQ(r, Result(standin::kErrNotInitialised));
        const auto lines = splitLines(readLog());
        CHECK_EQ(lines.size(), linesBefore + 1);
        CHECK(lines.back().find(std::string("room late-room: ") + c.op +
                                " after uninit refused with 2001") != std::string::npos);
    }
    // Queries answer as for a room that is not working, and say so once.
    CHECK(!room->isWorking());
    CHECK(!room->isWorking());
    CHECK_EQ(room->getRoomStats().bps_received, 0);
    CHECK_EQ(linesHolding(splitLines(readLog()), "isWorking after uninit refused"), 1);
    // The late release still hands the room back, and is told too.
    room->release();
    CHECK_EQ(standin::control::roomsOpen(), 0);
    const auto lines = splitLines(readLog());
    CHECK_EQ(linesHolding(lines, "room late-room: release after uninit refused"), 1);
    CHECK_EQ(linesHolding(lines, "room late-room: released"), 1);
    standin::control::reset();
}

// A release before the init's answer: the init is not reported a success.
void uninitBeforeTheInitResult()
{
    ILYNEngine *e = ILYNEngine::Instance();
    EngineRec &rec = engineRec();
    for (int round = 0; round < 3; ++round) {
        rec.ev.clear();
        CHECK_EQ(e->init(&rec, "https://standin.example", "ak", "sk"), 0);
        CHECK_EQ(e->uninit(), 0);
        CHECK(!e->isWorking());
        CHECK(standin::control::drain());
        const std::vector<std::string> expected = {
            "init " + std::to_string(standin::kErrInitCancelled), "uninit 0"};
        CHECK(rec.ev.lines() == expected);
        CHECK(IRoom::obtain("after-cancel") == nullptr);
    }
    // The engine can be initialised again, and then works.
    initEngine();
    uninitEngine();
}

// The capture-size constructor truncates toward zero and never converts a
// float that does not fit.
void capabilityFromFloats()
{
    const struct {
        float w, h;
        uint32 width, height;
    } rows[] = {
        {640.9f, 480.2f, 640, 480},
        {4294967295.0f, 4294967040.0f, 4294967295u, 4294967040u},
        {1e30f, -1e30f, 4294967295u, 0},
        {-0.5f, std::nanf(""), 0, 0},
        {std::numeric_limits<float>::infinity(), 0.99f, 4294967295u, 0},
    };
    for (const auto &row : rows) {
        const CameraCapability cap(row.w, row.h, 20);
        CHECK_EQ(cap.width, row.width);
        CHECK_EQ(cap.height, row.height);
        CHECK_EQ(cap.maxFPS, 20u);
        CHECK_EQ(cap.rotation, 0u);
        CHECK(cap.catx == 0 && cap.caty == 0 && cap.catw == 0 && cap.cath == 0);
    }
}

} // namespace

int main(int argc, char **argv)
{
    testThread();
    // Cases that read the log find it open even when run alone.
    CHECK_EQ(ILYNEngine::setLogParams("verbose realtstamp stats", kLogPath), 0);
    const int failed = runCases(argc, argv,
                                {
                                    CASE(logFileIsCreatedWithItsFolder),
                                    CASE(errorMessagesCoverEveryCode),
                                    CASE(initAndUninitCodes),
                                    CASE(uninitClosesRoomsSilently),
                                    CASE(secretsNeverReachTheLog),
                                    CASE(optionsAreRecordedInOrder),
                                    CASE(publishVideoOptions),
                                    CASE(urlPasswordsAreMasked),
                                    CASE(logFileIsCreatedFresh),
                                    CASE(unwritableLogFolderIsToldOnce),
                                    CASE(fullDiskLeavesANote),
                                    CASE(callsAfterUninitAreRefusedAndLogged),
                                    CASE(uninitBeforeTheInitResult),
                                    CASE(capabilityFromFloats),
                                });
    if (failed)
        return failed;
    CHECK_EQ(callbacksOnTestThread().load(), 0);
    std::printf("all passed\n");
    return 0;
}
