// Rooms on a Janus server: the engine's network mode against a Janus of the
// test's own on 127.0.0.1. Other members are other processes (the engine is
// one per process): this executable started again as "member".

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <glib.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "engine_listeners.h"
#include "fake_room_server.h"
#include "fake_room_server_main.h"
#include "janus_member.h"
#include "janus_server.h"
#include "private_network.h"
#include "render_window.h"
#include "resident_memory.h"
#include "test_devices.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace enginetest;

namespace {

const char *kLogPath = "logs/janus-engine.log";
// What the member's machine camera shows, all of it.
const uint32_t kHostCameraColour = 0xC000C0;
// What the member's shared window shows, all of it.
const uint32_t kSharedWindowColour = 0x20C040;

// Nothing the test sends may leave the machine: no proxy from the
// environment routes the loopback traffic.
void loopbackOnly()
{
    for (const char *v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(v);
}

bool contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A token for a server with signed-token authentication: an expiry an hour
// ahead, the realm, the plugin it opens, and their HMAC-SHA1 in base64.
std::string signedToken(const std::string &secret, const std::string &plugin)
{
    const std::string data = std::to_string(::time(nullptr) + 3600) + ",janus," + plugin;
    GHmac *hmac =
        g_hmac_new(G_CHECKSUM_SHA1, reinterpret_cast<const guchar *>(secret.data()), secret.size());
    g_hmac_update(hmac, reinterpret_cast<const guchar *>(data.data()), gssize(data.size()));
    guint8 digest[20];
    gsize len = sizeof digest;
    g_hmac_get_digest(hmac, digest, &len);
    g_hmac_unref(hmac);
    gchar *b64 = g_base64_encode(digest, len);
    std::string token = data + ":" + b64;
    g_free(b64);
    return token;
}

void initNetwork(const std::string &site, const std::string &accessKey = "",
                 const std::string &secretKey = "")
{
    ILYNEngine *e = ILYNEngine::Instance();
    engineRec().ev.clear();
    CHECK_EQ(e->init(&engineRec(), site, accessKey, secretKey), 0);
    CHECK(engineRec().ev.waitHas("init 0", 12000));
    CHECK(e->isWorking());
}

void uninitNetwork()
{
    engineRec().ev.clear();
    CHECK_EQ(ILYNEngine::Instance()->uninit(), 0);
    CHECK(engineRec().ev.has("uninit 0"));
}

int runMember(const std::string &site, const std::string &room, const std::string &user,
              const std::string &name, const std::string &media)
{
    // A NUL is written as "\\0", so that a line keeps the length it came with.
    auto say = [](const std::string &line) {
        std::string shown;
        for (char c : line)
            shown += c ? std::string(1, c) : std::string("\\0");
        std::printf("%s\n", shown.c_str());
        std::fflush(stdout);
    };
    // What it does, in words joined by ",": "screen" shares a window of one
    // colour (green) as its screen, "media" publishes its camera
    // and opens its microphone ("media-vga": at 640x480), "h264" or "vp9"
    // in that codec, "host-camera" a camera of the machine (a test device
    // all magenta) instead of the test picture, "preview" shows its camera
    // in a window of its own and prints each frame's stamp seen there.
    std::vector<std::string> words;
    {
        std::string word;
        for (char c : media + ",") {
            if (c != ',') {
                word += c;
                continue;
            }
            if (word == "media-vga")
                words.insert(words.end(), {"media", "vga"});
            else if (!word.empty())
                words.push_back(word);
            word.clear();
        }
    }
    auto has = [&](const char *word) { return contains(words, word); };
    if (has("host-camera")) {
        gst_init(nullptr, nullptr);
        testdevices::install();
        testdevices::setCameraColour("net-cam", kHostCameraColour);
        testdevices::plug(testdevices::Camera, "net-cam", "Network test camera", {{320, 240, 30}});
    }
    ILYNEngine::setLogParams("", "logs/janus-member-" + user + ".log");
    ILYNEngine *e = ILYNEngine::Instance();
    CHECK_EQ(e->init(&engineRec(), site, "", ""), 0);
    CHECK(waitFor([] { return engineRec().inits > 0; }, 12000));
    say("init " + std::to_string(engineRec().initResult));
    if (engineRec().initResult != 0)
        return 1;
    {
        Session s;
        s.roomId = room;
        s.room = IRoom::obtain(room);
        CHECK(s.room);
        s.room->setListener(&s.roomRec);
        User u;
        u.userId = user;
        u.userName = name;
        CHECK_EQ(s.room->join(u, "", nullptr), 0);
        CHECK(waitFor([&] { return s.roomRec.joinResult != EngineRec::kNoResult; }, 12000));
        if (s.roomRec.joinResult != 0) {
            say("join " + std::to_string(s.roomRec.joinResult));
            s.room->release();
            s.room = nullptr;
            CHECK_EQ(e->uninit(), 0);
            return 1;
        }
        say("joined");
        s.video = IMVideo::getVideo(s.room);
        s.audio = IMAudio::getAudio(s.room);
        s.screen = IMScreen::getScreen(s.room);
        s.video->setListener(&s.videoRec);
        s.audio->setListener(&s.audioRec);
        s.screen->setListener(&s.screenRec);
        std::unique_ptr<RenderWindow> preview;
        // A window of one colour, shared as its screen.
        Display *shared = nullptr;
        Window sharedWindow = 0;
        if (has("screen")) {
            shared = XOpenDisplay(nullptr);
            CHECK(shared);
            sharedWindow = XCreateSimpleWindow(shared, DefaultRootWindow(shared), 800, 0, 320, 240,
                                               0, 0, kSharedWindowColour);
            XStoreName(shared, sharedWindow, "Shared test window");
            XMapWindow(shared, sharedWindow);
            XSync(shared, False);
            ScreenWindow chosen;
            CHECK(waitFor(
                [&] {
                    ScreensType screens;
                    s.screen->getScreenWindows(screens);
                    for (const ScreenWindow &w : screens) {
                        if (w.name.find("Shared test window") != std::string::npos)
                            chosen = w;
                    }
                    return !chosen.id.empty();
                },
                10000));
            chosen.publishedQualities.setStreamOptions(stream_main, CameraCapability(320, 240, 15),
                                                       codec_vp8);
            say("screen " + std::to_string(s.screen->publishScreen(chosen)));
        }
        if (has("media")) {
            Camera cam;
            if (has("host-camera")) {
                CamerasType cams;
                CHECK_EQ(s.video->getCameraDevice()->getLocalCameras(cams), 0);
                cam.id = user + "#dev:net-cam";
                CHECK(std::any_of(cams.begin(), cams.end(),
                                  [&](const Camera &c) { return c.id == cam.id; }));
            }
            const VideoCodec codec = has("h264") ? codec_h264 : has("vp9") ? codec_vp9 : codec_vp8;
            cam.publishedQualities.setStreamOptions(stream_main,
                                                    has("vga") ? CameraCapability(640, 480, 30)
                                                               : CameraCapability(320, 240, 30),
                                                    codec);
            say("publish " + std::to_string(s.video->publishLocalCamera(cam)));
            CHECK_EQ(s.audio->openMicrophone(), 0);
            if (has("preview")) {
                preview = std::make_unique<RenderWindow>(400);
                CHECK_EQ(s.video->previewLocalCamera(user + "#cam1", preview->render), 0);
            }
        }
        std::vector<std::string> seen;
        size_t told = 0;
        size_t toldRoom = 0;
        std::vector<std::string> candidates, agents;
        std::string command;
        uint32_t previewed = 0;
        auto lastStats = std::chrono::steady_clock::now();
        for (;;) {
            // What its connections use, for the test to check as its own;
            // the statistics, asked now and then, name the pairs in use.
            if (std::chrono::steady_clock::now() - lastStats > std::chrono::milliseconds(500)) {
                lastStats = std::chrono::steady_clock::now();
                s.room->getRoomStats();
            }
            for (const std::string &c : standin::control::networkCandidates()) {
                if (!contains(candidates, c)) {
                    candidates.push_back(c);
                    say("candidate " + c);
                }
            }
            for (const std::string &a : standin::control::networkIceAgents()) {
                if (!contains(agents, a)) {
                    agents.push_back(a);
                    say("agent " + a);
                }
            }
            const std::vector<std::string> lines = s.videoRec.ev.lines();
            for (; told < lines.size(); ++told)
                say(lines[told]);
            const std::vector<std::string> roomLines = s.roomRec.ev.lines();
            for (; toldRoom < roomLines.size(); ++toldRoom) {
                if (roomLines[toldRoom].compare(0, 4, "join") != 0)
                    say(roomLines[toldRoom]);
            }
            const std::vector<std::string> now = standin::control::members(room);
            for (const std::string &m : now) {
                if (!contains(seen, m))
                    say("+" + m);
            }
            for (const std::string &m : seen) {
                if (!contains(now, m))
                    say("-" + m);
            }
            seen = now;
            uint32_t frame = 0;
            uint64_t at = 0;
            if (preview && preview->stamp(&frame, &at) && frame != previewed) {
                previewed = frame;
                say("preview " + std::to_string(frame) + " " + std::to_string(at));
            }
            pollfd p{0, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char c;
                if (::read(0, &c, 1) <= 0)
                    break;
                if (c != '\n') {
                    command += c;
                    continue;
                }
                const std::string camera = user + "#cam1";
                if (command.compare(0, 8, "bitrate ") == 0) {
                    const int bps = std::atoi(command.c_str() + 8);
                    say("bitrate " + std::to_string(s.video->setVideoBitrate(camera, 0, bps)));
                } else if (command == "pause") {
                    say("pause " + std::to_string(s.video->muteLocalCamera(camera)));
                } else if (command == "resume") {
                    say("resume " + std::to_string(s.video->unmuteLocalCamera(camera)));
                } else if (command == "mute") {
                    say("mute " + std::to_string(s.audio->muteMicrophone()));
                } else if (command == "unmute") {
                    say("unmute " + std::to_string(s.audio->unmuteMicrophone()));
                } else if (command == "agc on" || command == "agc off") {
                    bool on = command == "agc on";
                    say("agc " + std::to_string(ILYNEngine::Instance()->setOption(
                                     eo_audio_autoGainControl_Enable, &on)));
                } else if (command == "codec") {
                    say("codec " + s.room->getMediaStats(camera).codec_name);
                } else if (command.compare(0, 5, "send ") == 0) {
                    say("send " + std::to_string(standin::control::sendRoomData(
                                      room, "pub", "", "", command.substr(5))));
                }
                command.clear();
            }
        }
        if (preview)
            s.video->unpreviewLocalCamera();
        preview.reset();
        if (shared) {
            s.screen->unpublishScreen();
            XDestroyWindow(shared, sharedWindow);
            XCloseDisplay(shared);
        }
        s.video->setListener(nullptr);
        s.audio->setListener(nullptr);
        s.screen->setListener(nullptr);
        s.room->leave(0);
        s.room->release();
        s.room = nullptr;
    }
    CHECK_EQ(e->uninit(), 0);
    say("uninit");
    return 0;
}

// Room and user ids become the server's numbers by one documented rule that
// every engine, of any version, must share: plain decimal numbers below
// 2^52 as they are, any other text hashed into [2^52, 2^53).
void idsBecomeServerNumbers()
{
    const uint64_t two52 = uint64_t(1) << 52;
    const struct {
        const char *id;
        uint64_t expected;
    } cases[] = {
        {"1", 1},
        {"1234", 1234},
        {"4503599627370495", two52 - 1},           // the largest kept as it is
        {"4503599627370496", 8761439550193214ull}, // 2^52: hashed
        {"0012", 6227841656541668ull},             // leading zero: not the room 12
        {"-5", 7646007177563693ull},
        {"room-1001", 6751638833772173ull},
        {"大厅 A", 8642509058855108ull},
        {"alice", 5281833341603237ull},
    };
    for (const auto &c : cases) {
        const uint64_t got = standin::control::janusNumber(c.id);
        if (got != c.expected)
            std::fprintf(stderr, "id \"%s\"\n", c.id);
        CHECK_EQ(got, c.expected);
        // A JSON number, exactly: below 2^53.
        CHECK(got < (two52 << 1) && double(got) == double(int64_t(got)));
    }
}

// init against the server opens a session that uninit destroys; a server
// that is not there, says nothing, or refuses the keys is a result code
// within a bound, and the engine can be initialised again afterwards.
void initOutcomes()
{
    ILYNEngine::setLogParams("", kLogPath);
    JanusServer open;
    open.start();
    JanusServer guarded(JanusServer::Options{60, "s3cret-Ω", ""});
    guarded.start();
    JanusServer tokens(JanusServer::Options{60, "", "tok-secret"});
    tokens.start();

    // A peer that accepts the connection and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(::bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
    CHECK(::listen(silent, 4) == 0);
    socklen_t len = sizeof a;
    CHECK(::getsockname(silent, reinterpret_cast<sockaddr *>(&a), &len) == 0);
    const std::string silentUrl = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    const std::string closedUrl = "ws://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/";

    // A wss:// server whose certificate nobody trusts.
    FakeRoomServer untrusted;
    untrusted.start("/proc/self/exe", "", true);

    const std::string token = signedToken("tok-secret", "janus.plugin.videoroom");
    const std::string otherPluginToken = signedToken("tok-secret", "janus.plugin.echotest");
    const struct {
        const char *what;
        std::string site;
        std::string accessKey;
        std::string secretKey;
        Result expected;
    } cases[] = {
        {"open server", open.url(), "", "", 0},
        {"closed port", closedUrl, "", "", standin::kErrServerUnreachable},
        {"silent peer", silentUrl, "", "", standin::kErrServerTimeout},
        {"secret given", guarded.url(), "", "s3cret-Ω", 0},
        {"wrong secret", guarded.url(), "", "wrong-Ψ", standin::kErrInitRefused},
        {"no secret", guarded.url(), "", "", standin::kErrInitRefused},
        {"token given", tokens.url(), token, "", 0},
        {"forged token", tokens.url(), signedToken("not-the-secret", "janus.plugin.videoroom"), "",
         standin::kErrInitRefused},
        {"no token", tokens.url(), "", "", standin::kErrInitRefused},
        {"certificate refused", untrusted.url(), "", "", standin::kErrServerCertificate},
    };
    ILYNEngine *e = ILYNEngine::Instance();
    for (const auto &c : cases) {
        std::fprintf(stderr, "case %s\n", c.what);
        engineRec().ev.clear();
        CHECK_EQ(e->init(&engineRec(), c.site, c.accessKey, c.secretKey), 0);
        CHECK(engineRec().ev.waitHas("init " + std::to_string(c.expected), 12000));
        CHECK_EQ(engineRec().ev.count("init "), 1);
        CHECK_EQ(e->isWorking(), c.expected == 0);
        if (c.expected == 0) {
            // The keys go with every request: a room is joined with them too.
            Session s;
            s.join("1", "1001");
            s.leave();
            uninitNetwork();
        }
    }
    // A token that does not name the room plugin opens a session, but no room.
    engineRec().ev.clear();
    CHECK_EQ(e->init(&engineRec(), tokens.url(), otherPluginToken, ""), 0);
    CHECK(engineRec().ev.waitHas("init 0", 12000));
    {
        IRoom *room = IRoom::obtain("1");
        CHECK(room);
        RoomRec rec;
        room->setListener(&rec);
        User u;
        u.userId = "1001";
        CHECK_EQ(room->join(u, "", nullptr), 0);
        CHECK(rec.ev.waitHas("join " + std::to_string(standin::kErrJoinRefused), 12000));
        CHECK(rec.ev.has("conn 3"));
        CHECK(!room->isWorking());
        room->release();
    }
    uninitNetwork();
    ::close(silent);
    // One session each for those that opened, and each destroyed.
    for (const JanusServer *s : {&open, &guarded, &tokens}) {
        const std::string out = s->output();
        CHECK(out.find("Creating new session") != std::string::npos);
        CHECK(out.find("Destroying session") != std::string::npos);
    }
    // Neither the secret that worked nor the one that did not is written.
    const std::string log = readFile(kLogPath);
    CHECK(log.find("rooms on a Janus server") != std::string::npos);
    CHECK(log.find("certificate was refused: its issuer is not trusted") != std::string::npos);
    CHECK(log.find("s3cret") == std::string::npos);
    CHECK(log.find("wrong-") == std::string::npos);
    CHECK(log.find(token.substr(token.find(':'))) == std::string::npos);
}

// The session outlives the server's session timeout by its keep-alives.
void keepAliveHoldsTheSession()
{
    JanusServer janus(JanusServer::Options{3, "", ""});
    janus.start();
    initNetwork(janus.url());
    // More than twice the timeout of acknowledged keep-alives.
    CHECK(waitFor([] { return standin::control::networkKeepalives() >= 7; }, 20000));
    CHECK(janus.output().find("Timeout expired") == std::string::npos);
    Session s;
    s.join("31", "3101");
    s.leave();
    uninitNetwork();
}

// Two engines in one room see each other arrive, whatever the room id, each
// by its own user id; the one that is killed is gone from the other's
// members, which the log says by its nickname and no leave indication (that
// is for one's own removal) tells.
void membersMeetAndLeave()
{
    ILYNEngine::setLogParams("", kLogPath);
    JanusServer janus;
    janus.start();
    initNetwork(janus.url());
    const struct {
        const char *room;
        const char *otherUser;
        std::string otherSeenAs;
    } cases[] = {
        {"4242", "1002", "1002"},
        {"大厅 A", "1002", "1002"},
        {"room-9", "alice", "alice"},
    };
    for (const auto &c : cases) {
        std::fprintf(stderr, "room %s\n", c.room);
        Session s;
        s.join(c.room, "1001");
        const std::vector<std::string> conn = s.roomRec.ev.matching("conn ");
        CHECK(conn == std::vector<std::string>({"conn 1", "conn 2"}));
        CHECK(s.roomRec.ev.waitHas("roomstatus 1"));
        // Nothing but signalling travels over loopback, where the server has
        // no media address: a microphone opened is refused in its result,
        // the log says why, and the statistics say nothing was sent.
        CHECK_EQ(s.audio->openMicrophone(), 0);
        CHECK(s.audioRec.ev.waitHas("open " + std::to_string(standin::kErrMediaFailed), 5000));
        CHECK(!s.audioRec.ev.has("open 0"));
        CHECK_EQ(s.audio->closeMicrophone(), Result(standin::kErrNotOpen));
        CHECK(readFile(kLogPath).find("reached over loopback") != std::string::npos);
        CHECK_EQ(s.room->getRoomStats().bps_sent, 0);
        CHECK_EQ(s.room->getRoomStats().transport_type, "websocket");
        MemberProcess other;
        other.start("/proc/self/exe", janus.url(), c.room, c.otherUser, "第二位");
        CHECK(other.ev.waitHas("joined", 15000));
        CHECK_WAIT(contains(standin::control::members(c.room), c.otherSeenAs));
        CHECK(other.ev.waitHas("+1001", 5000));
        other.kill();
        CHECK(waitFor([&] { return !contains(standin::control::members(c.room), c.otherSeenAs); },
                      5000));
        CHECK(readFile(kLogPath).find("member " + c.otherSeenAs + " (第二位) left") !=
              std::string::npos);
        CHECK_EQ(s.roomRec.ev.count("leave "), 0);
        CHECK(s.room->isWorking());
        s.leave();
    }

    // A member that leaves politely is reported the same way, and a room
    // left and joined again works.
    Session s;
    s.join("4242", "1001");
    // The server refuses a second member with the same id.
    MemberProcess twin;
    twin.start("/proc/self/exe", janus.url(), "4242", "1001", "twin");
    CHECK(twin.ev.waitHas("join " + std::to_string(standin::kErrJoinRefused), 15000));
    CHECK_EQ(twin.quit(), 1);
    CHECK(s.room->isWorking());
    MemberProcess polite;
    polite.start("/proc/self/exe", janus.url(), "4242", "1003", "third");
    CHECK(polite.ev.waitHas("+1001", 15000));
    CHECK_WAIT(contains(standin::control::members("4242"), "1003"));
    CHECK_EQ(polite.quit(), 0);
    CHECK(polite.ev.has("uninit"));
    CHECK(waitFor([] { return !contains(standin::control::members("4242"), "1003"); }, 5000));
    CHECK_EQ(s.roomRec.ev.count("leave "), 0);
    s.leave();
    uninitNetwork();
}

// A room destroyed on the server ends for every member in it: its status
// is closed and each is told it left, with the code for that.
// Returns false only when the server itself crashed while destroying the
// room, which says nothing of the engine.
bool roomClosedOnServerOnce()
{
    JanusServer janus;
    janus.start();
    initNetwork(janus.url());
    Session s;
    s.join("606", "1001");
    MemberProcess other;
    other.start("/proc/self/exe", janus.url(), "606", "1002", "other");
    CHECK(other.ev.waitHas("+1001", 15000));
    CHECK(standin::control::destroyServerRoom("606"));
    const std::string closed = "leave " + std::to_string(standin::kErrRoomClosed) + " 1001";
    if (!s.roomRec.ev.waitHas(closed, 5000) && janus.crashed()) {
        std::fprintf(stderr, "the server crashed destroying the room; its output:\n%s\n",
                     janus.output().c_str());
        s.leave();
        uninitNetwork();
        return false;
    }
    CHECK(s.roomRec.ev.has(closed));
    CHECK(s.roomRec.ev.has("roomstatus 3"));
    CHECK(!s.room->isWorking());
    CHECK(standin::control::members("606").empty());
    // The other member's engine ends its room too: it reports the member
    // list emptied.
    CHECK(other.ev.waitHas("-1001", 5000));
    s.leave();
    // The room is made again by the next join.
    Session again;
    again.join("606", "1001");
    again.leave();
    uninitNetwork();
    return true;
}

// Debian's Janus 1.1.2 now and then segfaults in its own room-destroy code
// (in janus_plugin_close_pc); such a run is made again on a fresh server.
void roomClosedOnServer()
{
    for (int attempt = 1; !roomClosedOnServerOnce(); ++attempt)
        CHECK(attempt < 3);
}

// A server that stops answering without closing anything is found out by
// its unanswered keep-alives, within a bound, as if it had gone away.
void serverHangs()
{
    JanusServer janus(JanusServer::Options{3, "", ""});
    janus.start();
    initNetwork(janus.url());
    Session s;
    s.join("78", "1001");
    janus.freeze();
    CHECK(
        s.roomRec.ev.waitHas("leave " + std::to_string(standin::kErrServerLost) + " 1001", 15000));
    CHECK(s.roomRec.ev.has("conn 3"));
    CHECK(!s.room->isWorking());
    s.leave();
    uninitNetwork();
}

// A server that goes away mid-call: the room says so and ends; a join while
// it is away opens a new session and fails with why, and once the server is
// back a join opens one and succeeds, without a new init; uninit still answers.
void serverGoesAway()
{
    JanusServer janus;
    janus.start();
    initNetwork(janus.url());
    Session s;
    s.join("77", "1001");
    janus.kill();
    CHECK(s.roomRec.ev.waitHas("conn 3", 5000));
    CHECK(s.roomRec.ev.waitHas("leave " + std::to_string(standin::kErrServerLost) + " 1001", 5000));
    CHECK(!s.room->isWorking());
    s.leave();

    IRoom *again = IRoom::obtain("78");
    CHECK(again);
    RoomRec rec;
    again->setListener(&rec);
    User u;
    u.userId = "1001";
    CHECK_EQ(again->join(u, "", nullptr), 0);
    CHECK(rec.ev.waitHas("join " + std::to_string(standin::kErrServerUnreachable), 12000));
    CHECK(!again->isWorking());
    again->release();

    JanusServer::Options same;
    same.port = janus.port();
    JanusServer back(same);
    back.start();
    Session rejoined;
    rejoined.join("78", "1001");
    CHECK(back.output().find("Creating new session") != std::string::npos);
    rejoined.leave();
    uninitNetwork();
    // The embedded rooms are there again at the next init.
    initEngine();
    Session local;
    local.join("room-1", "1001");
    CHECK(!local.roomRec.ev.has("conn 3"));
    local.leave();
    uninitEngine();
}

std::string &privateAddress()
{
    static std::string address;
    return address;
}

std::string &noPrivateNetwork()
{
    static std::string why;
    return why;
}

// Media cases cannot run where the machine allows no network of their own:
// they end with CTest's skip code, saying why, and never fall back on
// another address.
void needPrivateNetwork()
{
    if (!privateAddress().empty())
        return;
    skipTest("no private network: " + noPrivateNetwork());
}

// A media case's setting: Janus in the private network, the engine
// initialised against it and joined to `room` as 1001; left and
// uninitialised at the end.
struct MediaRoom {
    explicit MediaRoom(const std::string &room) : janus(options())
    {
        janus.start();
        initNetwork(janus.url());
        s.join(room, "1001");
    }
    ~MediaRoom()
    {
        s.leave();
        if (ILYNEngine::Instance()->isWorking())
            uninitNetwork();
    }
    static JanusServer::Options options()
    {
        ILYNEngine::setLogParams("", kLogPath);
        JanusServer::Options o;
        o.address = privateAddress();
        return o;
    }
    JanusServer janus;
    Session s;
};

bool near(uint32_t got, uint32_t want)
{
    for (int shift : {16, 8, 0}) {
        const int a = int((got >> shift) & 0xFF), b = int((want >> shift) & 0xFF);
        if (std::abs(a - b) > 48)
            return false;
    }
    return true;
}

// The other member's colour bars, through its encoder, the server and our
// decoder: seven bars, white, yellow, cyan, green, magenta, red and blue
// from left to right, sampled in the middle of each between the caption
// and the middle of the picture.
bool showsColourBars(const RenderWindow &v)
{
    static const uint32_t bars[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                    0xFF00FF, 0xFF0000, 0x0000FF};
    for (int i = 0; i < 7; ++i) {
        const uint32_t p = v.pixel(v.w * (2 * i + 1) / 14, v.h * 3 / 10);
        if (!near(p, bars[i]))
            return false;
    }
    return true;
}

// A level report with `member`'s microphone at the test tone microphone's
// loudness (1500 to 3000 of 32767), through its processing, Opus, the
// server, our decoder and the playout, and the playout playing it.
bool hearsMember(AudioRec &rec, const std::string &member)
{
    for (const AudioInfo &info : rec.levels()) {
        for (const auto &stream : info.active_streams) {
            if (stream.first == member && stream.second > 1000 && stream.second < 6000 &&
                info.output_level > 1000)
                return true;
        }
    }
    return false;
}

// Two engines in one room, each publishing its camera and microphone
// through the server: each lists the other's camera, a subscribed view
// shows the other's picture, and a member killed mid-call is unpublished
// and leaves within a few seconds.
void mediaTravels()
{
    needPrivateNetwork();
    MediaRoom m("5150");
    JanusServer &janus = m.janus;
    Session &s = m.s;
    Camera cam;
    cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(320, 240, 30), codec_vp8);
    CHECK_EQ(s.video->publishLocalCamera(cam), 0);
    MemberProcess other;
    other.start("/proc/self/exe", janus.url(), "5150", "1002", "第二位", "media");
    CHECK(other.ev.waitHas("joined", 15000));
    CHECK(s.videoRec.ev.waitHas("pubcam 1002#cam1", 15000));
    CHECK(other.ev.waitHas("pubcam 1001#cam1", 15000));
    CHECK(s.audioRec.ev.waitHas("mic 2 1002", 15000));
    // Listed as the member's, by its nickname.
    CamerasType cams;
    CHECK_EQ(s.video->getPublishedCameras(cams), 0);
    CHECK(std::any_of(cams.begin(), cams.end(), [](const Camera &c) {
        return c.id == "1002#cam1" && c.name == "第二位: Test pattern camera A";
    }));
    // Our own camera's result came once the server had its media.
    CHECK(s.videoRec.ev.waitHas("publocal 0 1001#cam1", 15000));

    RenderWindow view;
    CHECK_EQ(s.video->subscribe("1002#cam1"), 0);
    CHECK(s.videoRec.ev.waitHas("sub 0 1002#cam1"));
    CHECK_EQ(s.video->attachRender("1002#cam1", view.render), 0);
    CHECK(waitFor([&] { return standin::control::framesDrawn(view.render) > 0; }, 15000));
    CHECK(waitFor([&] { return showsColourBars(view); }, 10000));

    // The other member's microphone, a steady tone at a quarter of full
    // scale, is heard at its level after Opus both ways.
    CHECK_EQ(s.audio->monitorAudioLevel(), 0);
    CHECK(waitFor([&] { return hearsMember(s.audioRec, "1002"); }, 10000));

    // Every candidate offered on either side, and the pairs webrtcbin says
    // it uses, are UDP on the private network's address: no TCP, no IPv6,
    // nothing mapped by a router; and each ICE agent has UPnP and TCP off.
    s.room->getRoomStats();
    const std::vector<std::string> used = standin::control::networkCandidates();
    CHECK(!used.empty());
    for (const std::string &c : used) {
        if (c != "udp " + privateAddress())
            std::fprintf(stderr, "candidate %s\n", c.c_str());
        CHECK(c == "udp " + privateAddress());
    }
    CHECK(standin::control::networkIceAgents() == std::vector<std::string>({"upnp off, tcp off"}));
    // The same of the other member's process.
    CHECK(other.ev.waitHas("agent upnp off, tcp off", 5000));
    for (const std::string &line : other.ev.lines()) {
        if (line.compare(0, 6, "agent ") == 0)
            CHECK_EQ(line, "agent upnp off, tcp off");
        if (line.compare(0, 10, "candidate ") == 0) {
            if (line != "candidate udp " + privateAddress())
                std::fprintf(stderr, "member's %s\n", line.c_str());
            CHECK_EQ(line, "candidate udp " + privateAddress());
        }
    }
    CHECK(other.ev.has("candidate udp " + privateAddress()));

    other.kill();
    CHECK(s.videoRec.ev.waitHas("unpubcam 1002#cam1", 5000));
    CHECK(waitFor([] { return !contains(standin::control::members("5150"), "1002"); }, 5000));
    // Its microphone ends too: closed (its stream went first) or gone with it.
    CHECK(waitFor(
        [&] { return s.audioRec.ev.has("mic 0 1002") || s.audioRec.ev.has("mic 1 1002"); }, 5000));
    CHECK_EQ(s.video->unsubscribe("1002#cam1"), 0);
    CHECK(s.room->isWorking());
    s.leave();
    uninitNetwork();
}

// The rate of a byte count over at least `window` seconds of polling:
// samples are taken as the condition is polled, never by sleeping.
class RateProbe
{
public:
    explicit RateProbe(std::function<int64_t()> bytes) : bytes_(std::move(bytes)) {}
    // The rate (bits per second) over the newest window of at least
    // `seconds`, or -1 while there is not that much history yet.
    double sample(double seconds)
    {
        const auto now = std::chrono::steady_clock::now();
        samples_.emplace_back(now, bytes_());
        for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
            const double span = std::chrono::duration<double>(now - it->first).count();
            if (span >= seconds)
                return double(samples_.back().second - it->second) * 8 / span;
        }
        return -1;
    }
    void reset() { samples_.clear(); }

private:
    std::function<int64_t()> bytes_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> samples_;
};

// What the statistics measure follows the bitrate set: our camera's sent
// bytes on the wire drop within a few seconds of a lower bitrate, and rise
// again with a higher one; the other member's camera, subscribed, arrives
// at the bitrate that member sets, through the server, in our received
// bytes; and the room's totals hold both.
void mediaBitrateShowsInStatistics()
{
    needPrivateNetwork();
    MediaRoom m("5151");
    Session &s = m.s;
    const std::string own = "1001#cam1";
    CHECK_EQ(s.video->setVideoBitrate(own, 0, 2000000), 0);
    Camera cam;
    cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(640, 480, 30), codec_vp8);
    CHECK_EQ(s.video->publishLocalCamera(cam), 0);
    // Each rate over two seconds at least, waited for within a bound.
    auto rateSettles = [&](const char *what, const std::function<int64_t()> &bytes,
                           const std::function<bool(double)> &ok) {
        RateProbe probe(bytes);
        double rate = -1;
        const bool settled =
            waitFor([&] { return (rate = probe.sample(2.0)) >= 0 && ok(rate); }, 12000);
        std::fprintf(stderr, "%s %.0f bps\n", what, rate);
        return settled;
    };
    auto sent = [&] { return int64_t(s.room->getMediaStats(own).bytes_sent); };
    // The test picture is mostly still: allowed 2 Mbps it takes what it
    // needs, well above what 60 kbps allows; capped at that, it keeps to it.
    double freely = 0;
    auto free = [&](double r) { return (freely = r) > 120000; };
    auto capped = [](double r) { return r < 100000; };
    auto freeAgain = [&](double r) { return r > 120000 && r > freely * 0.6; };
    CHECK(rateSettles("camera sends", sent, free));
    CHECK_EQ(s.video->setVideoBitrate(own, 0, 60000), 0);
    CHECK(rateSettles("camera sends", sent, capped));
    CHECK_EQ(s.video->setVideoBitrate(own, 0, 2000000), 0);
    CHECK(rateSettles("camera sends", sent, freeAgain));

    const std::string theirs = "1002#cam1";
    MemberProcess other;
    other.start("/proc/self/exe", m.janus.url(), "5151", "1002", "sender", "media-vga");
    CHECK(s.videoRec.ev.waitHas("pubcam " + theirs, 15000));
    CHECK_EQ(s.video->subscribe(theirs), 0);
    CHECK(s.videoRec.ev.waitHas("sub 0 " + theirs));
    auto received = [&] { return int64_t(s.room->getMediaStats(theirs).bytes_received); };
    other.send("bitrate 2000000");
    CHECK(other.ev.waitHas("bitrate 0"));
    CHECK(rateSettles("their camera arrives at", received, free));
    other.send("bitrate 60000");
    CHECK(rateSettles("their camera arrives at", received, capped));

    // Copies: each call may reuse the record the last one returned.
    const MediaStats media = s.room->getMediaStats(own);
    CHECK(media.packets_sent > 0);
    CHECK_EQ(media.codec_name, "VP8");
    const int64_t cameraBytes = media.bytes_sent;
    const MediaStats remote = s.room->getMediaStats(theirs);
    CHECK(remote.packets_received > 0);
    const int64_t remoteBytes = remote.bytes_received;
    const RoomStats &room = s.room->getRoomStats();
    CHECK_EQ(room.transport_type, "udp");
    CHECK(room.bytes_sent >= cameraBytes);
    CHECK(room.packets_sent >= media.packets_sent);
    CHECK(room.bytes_received >= remoteBytes);
    CHECK(room.packets_received >= remote.packets_received);
    other.quit();
    s.leave();
    uninitNetwork();
}

// A publisher that hangs keeps its session on the server until the
// server's timeout, but what it sent stops: each received stream of it is
// reported within a few seconds, once, by the stream keep-alive timeout.
void mediaStallOfAHungPublisher()
{
    needPrivateNetwork();
    MediaRoom m("5152");
    JanusServer &janus = m.janus;
    Session &s = m.s;
    MemberProcess other;
    other.start("/proc/self/exe", janus.url(), "5152", "1002", "hangs", "media");
    CHECK(s.videoRec.ev.waitHas("pubcam 1002#cam1", 15000));
    CHECK(s.audioRec.ev.waitHas("mic 2 1002", 15000));
    RenderWindow view;
    CHECK_EQ(s.video->subscribe("1002#cam1"), 0);
    CHECK_EQ(s.video->attachRender("1002#cam1", view.render), 0);
    CHECK(waitFor([&] { return showsColourBars(view); }, 15000));
    CHECK_EQ(s.audio->monitorAudioLevel(), 0);
    CHECK(waitFor([&] { return hearsMember(s.audioRec, "1002"); }, 10000));
    // Flowing media is never reported.
    CHECK_EQ(s.roomRec.ev.count("stall "), 0);
    other.freeze();
    CHECK(s.roomRec.ev.waitHas("stall 1002 1 1002#cam1", 10000));
    CHECK(s.roomRec.ev.waitHas("stall 1002 0 1002#mic1", 10000));
    // Still a member: the server has not timed it out.
    CHECK(contains(standin::control::members("5152"), "1002"));
    other.kill();
    CHECK(waitFor([] { return !contains(standin::control::members("5152"), "1002"); }, 5000));
    CHECK_EQ(s.roomRec.ev.count("stall 1002 1"), 1);
    s.leave();
    uninitNetwork();
}

// Public, private and app data travel on data channels: what one member
// sends arrives at the other unchanged (markup and all: the console escapes
// member texts itself), a private message only at the member it names.
void mediaDataBetweenMembers()
{
    needPrivateNetwork();
    MediaRoom m("5153");
    JanusServer &janus = m.janus;
    Session &s = m.s;
    MemberProcess other;
    other.start("/proc/self/exe", janus.url(), "5153", "1002", "reader");
    CHECK(other.ev.waitHas("+1001", 15000));
    const std::string text = "<b>你好</b> & \"bye\"";
    // Sent again until the other member's data subscription is up: the
    // server relays only to subscribers already connected.
    // Our own data channel is made once the room is joined.
    CHECK(waitFor([&] { return standin::control::sendRoomData("5153", "pub", "", "", text) == 0; },
                  15000));
    bool arrived = other.ev.waitHas("pubdata 1001 " + text, 250);
    for (int i = 0; i < 60 && !arrived; ++i) {
        CHECK_EQ(standin::control::sendRoomData("5153", "pub", "", "", text), 0);
        arrived = other.ev.waitHas("pubdata 1001 " + text, 250);
    }
    CHECK(arrived);
    CHECK_EQ(standin::control::sendRoomData("5153", "priv", "1003", "", "not for you"), 0);
    CHECK_EQ(standin::control::sendRoomData("5153", "priv", "1002", "", "for you\nonly"), 0);
    CHECK_EQ(standin::control::sendRoomData("5153", "app", "", "状态", "<i>ready</i>"), 0);
    CHECK(other.ev.waitHas("appdata 状态 <i>ready</i>", 5000));
    // One ordered channel: what came before the app datum has arrived.
    const std::vector<std::string> got = other.ev.lines();
    CHECK(contains(got, "privdata 1001 for you"));
    CHECK(!contains(got, "privdata 1001 not for you"));

    // Any bytes travel at their length: a NUL among them, or text that is
    // not UTF-8, goes as a binary message, which the other member reads.
    CHECK_EQ(standin::control::sendRoomData("5153", "pub", "", "", std::string("a\0b", 3)), 0);
    CHECK(other.ev.waitHas("pubdata 1001 a\\0b", 5000));
    CHECK_EQ(standin::control::sendRoomData("5153", "pub", "", "", "\xff\xfe raw"), 0);
    CHECK(other.ev.waitHas("pubdata 1001 \xff\xfe raw", 5000));
    // More than the channel carries is refused, with the code and a line.
    CHECK_EQ(standin::control::sendRoomData("5153", "pub", "", "", std::string(300000, 'x')),
             Result(standin::kErrInvalidArgument));
    CHECK(readFile(kLogPath).find("a data message of 300000 bytes refused: larger than the") !=
          std::string::npos);
    other.quit();
    s.leave();
    uninitNetwork();
}

// Every member's data reaches us on one connection, each message told as
// its sender's: from members in the room before us and from one joining
// after, and a member joining while others are in receives theirs. One
// member leaving takes its stream off that connection and no other.
void mediaDataOfSeveralMembersOnOneConnection()
{
    needPrivateNetwork();
    MediaRoom m("5160");
    Session &s = m.s;
    // Our log from the join on: the members' data streams come after it.
    const size_t logFrom = readFile(kLogPath).size();
    MemberProcess early, late;
    early.start("/proc/self/exe", m.janus.url(), "5160", "1002", "early");
    CHECK(early.ev.waitHas("+1001", 15000));
    late.start("/proc/self/exe", m.janus.url(), "5160", "1003", "late");
    CHECK(late.ev.waitHas("+1002", 15000));
    // Sent again until the receiver's data subscription carries it: the
    // server relays only to subscribers already connected.
    auto reaches = [](MemberProcess &from, const std::string &text,
                      const std::function<bool()> &arrived) {
        for (int i = 0; i < 60; ++i) {
            from.send("send " + text);
            if (waitFor(arrived, 250))
                return true;
        }
        return false;
    };
    CHECK(reaches(early, "from early", [&] {
        return s.roomRec.ev.has("pubdata 1002 from early") &&
               late.ev.has("pubdata 1002 from early");
    }));
    CHECK(reaches(late, "from late", [&] {
        return s.roomRec.ev.has("pubdata 1003 from late") && early.ev.has("pubdata 1003 from late");
    }));
    CHECK(!s.roomRec.ev.has("pubdata 1003 from early"));
    CHECK(!s.roomRec.ev.has("pubdata 1002 from late"));
    early.quit();
    CHECK(waitFor([&] { return !contains(standin::control::members("5160"), "1002"); }, 15000));
    CHECK(reaches(late, "after early left",
                  [&] { return s.roomRec.ev.has("pubdata 1003 after early left"); }));
    const std::string log = readFile(kLogPath).substr(logFrom);
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };
    CHECK_EQ(count("network: subscriber of data connected"), size_t(1));
    CHECK_EQ(count("network: subscriber of data closed"), size_t(0));
    late.quit();
    s.leave();
    uninitNetwork();
}

// Whether a value has stayed the same over the newest `seconds` of polling:
// samples are taken as the condition is polled, never by sleeping.
class StillProbe
{
public:
    explicit StillProbe(std::function<uint64_t()> read) : value_(std::move(read)) {}
    bool still(double seconds)
    {
        const auto now = std::chrono::steady_clock::now();
        const uint64_t v = value_();
        if (!started_ || v != value) {
            started_ = true;
            value = v;
            since_ = now;
        }
        return std::chrono::duration<double>(now - since_).count() >= seconds;
    }
    uint64_t value = 0;

private:
    std::function<uint64_t()> value_;
    bool started_ = false;
    std::chrono::steady_clock::time_point since_{};
};

// What a member publishes is what it captures: the pictures we draw carry
// the stamps of its test picture, frame after frame, and the very frames
// its own preview showed, with the same capture times; paused, its frame
// numbers stand still, and resumed they move on.
void mediaIsWhatThePublisherCaptures()
{
    needPrivateNetwork();
    MediaRoom m("5154");
    Session &s = m.s;
    const std::string theirs = "1002#cam1";
    MemberProcess other;
    other.start("/proc/self/exe", m.janus.url(), "5154", "1002", "previewer", "media,preview");
    CHECK(s.videoRec.ev.waitHas("pubcam " + theirs, 15000));
    RenderWindow view;
    CHECK_EQ(s.video->subscribe(theirs), 0);
    CHECK_EQ(s.video->attachRender(theirs, view.render), 0);
    auto stamps = [&] { return standin::control::networkStamps("5154", theirs); };
    CHECK(waitFor([&] { return stamps().read >= 60; }, 15000));
    const standin::control::DrawnStamps t = stamps();
    std::fprintf(stderr, "frames %u..%u: %llu read, %llu of %llu steps to the next frame\n",
                 t.first, t.last, static_cast<unsigned long long>(t.read),
                 static_cast<unsigned long long>(t.unitSteps),
                 static_cast<unsigned long long>(t.steps));
    CHECK_EQ(t.backwards, 0u);
    CHECK(t.last > t.first);
    // The view draws at the stream's rate: most pictures are the next frame.
    CHECK(t.unitSteps * 2 >= t.steps);
    CHECK(t.firstDelayUs >= 0 && t.firstDelayUs < 2000000);
    const std::string log = readFile(kLogPath);
    const std::string first = "room 5154: " + theirs + ": first frame drawn is frame ";
    CHECK(log.find(first) != std::string::npos);
    CHECK_EQ(log.find(first), log.rfind(first));

    // The frames our view shows and the ones the publisher's preview shows
    // are the same frames: each number seen on both sides was captured at
    // the same moment.
    std::map<uint32_t, uint64_t> ours, previewed;
    size_t lineAt = 0;
    auto same = [&] {
        int n = 0;
        for (const auto &kv : previewed) {
            const auto it = ours.find(kv.first);
            if (it == ours.end())
                continue;
            CHECK_EQ(it->second, kv.second);
            ++n;
        }
        return n;
    };
    CHECK(waitFor(
        [&] {
            uint32_t frame = 0;
            uint64_t at = 0;
            if (view.stamp(&frame, &at))
                ours[frame] = at;
            const std::vector<std::string> lines = other.ev.lines();
            for (; lineAt < lines.size(); ++lineAt) {
                unsigned f = 0;
                unsigned long long when = 0;
                if (std::sscanf(lines[lineAt].c_str(), "preview %u %llu", &f, &when) == 2)
                    previewed[f] = when;
            }
            return same() >= 10;
        },
        15000));

    // Paused, the picture stands still; resumed, it moves on.
    other.send("pause");
    CHECK(other.ev.waitHas("pause 0"));
    StillProbe last([&] { return uint64_t(stamps().last); });
    CHECK(waitFor([&] { return last.still(1.5); }, 10000));
    // A paused stream is still a stream: no keep-alive timeout.
    CHECK_EQ(s.roomRec.ev.count("stall "), 0);
    other.send("resume");
    CHECK(other.ev.waitHas("resume 0"));
    CHECK(waitFor([&] { return stamps().last > last.value + 10; }, 10000));
    CHECK_EQ(stamps().backwards, 0u);
    other.quit();
}

// The codec the publisher chose is the one on the wire: negotiated with the
// server, decoded here, named in both sides' statistics and in the camera
// we list; one the server's connections cannot carry is refused.
void mediaCodecsAsChosen()
{
    needPrivateNetwork();
    MediaRoom m("5155");
    Session &s = m.s;
    const struct {
        const char *word;
        const char *name;
        VideoCodec codec;
        const char *member;
    } cases[] = {
        {"vp8", "VP8", codec_vp8, "1002"},
        {"h264", "H264", codec_h264, "1003"},
        {"vp9", "VP9", codec_vp9, "1004"},
    };
    for (const auto &c : cases) {
        std::fprintf(stderr, "codec %s\n", c.name);
        const std::string theirs = std::string(c.member) + "#cam1";
        MemberProcess other;
        other.start("/proc/self/exe", m.janus.url(), "5155", c.member, c.word,
                    (std::string("media,") + c.word).c_str());
        CHECK(other.ev.waitHas("publish 0", 15000));
        CHECK(s.videoRec.ev.waitHas("pubcam " + theirs, 15000));
        RenderWindow view;
        CHECK_EQ(s.video->subscribe(theirs), 0);
        CHECK_EQ(s.video->attachRender(theirs, view.render), 0);
        CHECK(waitFor([&] { return standin::control::networkStamps("5155", theirs).read >= 10; },
                      15000));
        CHECK_EQ(s.room->getMediaStats(theirs).codec_name, c.name);
        CamerasType cams;
        CHECK_EQ(s.video->getPublishedCameras(cams), 0);
        const auto cam =
            std::find_if(cams.begin(), cams.end(), [&](const Camera &k) { return k.id == theirs; });
        CHECK(cam != cams.end());
        CHECK_EQ(int(standin::control::streamCodec(cam->publishedQualities, stream_main)),
                 int(c.codec));
        other.send("codec");
        CHECK(other.ev.waitHas(std::string("codec ") + c.name));
        CHECK_EQ(s.video->unsubscribe(theirs), 0);
        other.quit();
        CHECK(s.videoRec.ev.waitHas("unpubcam " + theirs, 10000));
    }
    for (const VideoCodec codec : {codec_h265, codec_i420}) {
        Camera cam;
        cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(320, 240, 30), codec);
        CHECK_EQ(s.video->publishLocalCamera(cam), standin::kErrCodecUnavailable);
    }
    const std::string log = readFile(kLogPath);
    for (const char *name : {"H265", "I420"}) {
        const std::string line = std::string("carry VP8, VP9 and H264, not ") + name;
        CHECK(log.find(line) != std::string::npos);
        CHECK_EQ(log.find(line), log.rfind(line));
    }
    CHECK(standin::control::roomState("5155").publishedCamera.empty());
}

// The newest level reported for `member`'s microphone, -1 before any.
int newestLevel(AudioRec &rec, const std::string &member)
{
    const std::vector<AudioInfo> reports = rec.levels();
    for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
        for (const auto &stream : it->active_streams) {
            if (stream.first == member)
                return stream.second;
        }
    }
    return -1;
}

// The mean of `member`'s levels over the newest `count` reports (the test
// tone's loudness swings within two seconds), -1 before there are as many.
double meanLevel(AudioRec &rec, const std::string &member, size_t count)
{
    const std::vector<AudioInfo> reports = rec.levels();
    double sum = 0;
    size_t n = 0;
    for (auto it = reports.rbegin(); it != reports.rend() && n < count; ++it) {
        for (const auto &stream : it->active_streams) {
            if (stream.first == member) {
                sum += stream.second;
                ++n;
            }
        }
    }
    return n == count ? sum / double(n) : -1;
}

// What a member's microphone sends is its microphone path: its tone heard
// here, silence while it is muted, and its gain control, switched while it
// is open, heard in what arrives.
void mediaSoundAsChosen()
{
    needPrivateNetwork();
    MediaRoom m("5156");
    Session &s = m.s;
    MemberProcess other;
    other.start("/proc/self/exe", m.janus.url(), "5156", "1002", "speaker", "media");
    CHECK(s.audioRec.ev.waitHas("mic 2 1002", 15000));
    CHECK_EQ(s.audio->monitorAudioLevel(), 0);
    CHECK(waitFor([&] { return hearsMember(s.audioRec, "1002"); }, 10000));

    other.send("mute");
    CHECK(other.ev.waitHas("mute 0"));
    CHECK(waitFor([&] { return newestLevel(s.audioRec, "1002") == 0; }, 10000));
    other.send("unmute");
    CHECK(other.ev.waitHas("unmute 0"));
    CHECK(waitFor([&] { return newestLevel(s.audioRec, "1002") > 1000; }, 10000));

    // Two seconds of reports after each change has had time to arrive.
    const size_t window = 8;
    auto settledMean = [&](const std::function<bool(double)> &ok) {
        double mean = -1;
        const size_t from = s.audioRec.levels().size();
        const bool settled = waitFor(
            [&] {
                return s.audioRec.levels().size() >= from + 2 * window &&
                       (mean = meanLevel(s.audioRec, "1002", window)) >= 0 && ok(mean);
            },
            15000);
        std::fprintf(stderr, "mean level %.0f\n", mean);
        return settled ? mean : -1;
    };
    const double withGain = settledMean([](double v) { return v > 1000; });
    CHECK(withGain > 0);
    other.send("agc off");
    CHECK(other.ev.waitHas("agc 0"));
    const double without = settledMean([&](double v) { return v < withGain * 0.7; });
    CHECK(without > 0);
    other.send("agc on");
    CHECK(other.ev.waitHas("agc 0"));
    CHECK(settledMean([&](double v) { return v > without * 1.3; }) > 0);
    other.quit();
}

// A shared window, published, is what arrives: its own picture, captured
// from the screen, encoded and drawn here.
void mediaScreenIsSent()
{
    needPrivateNetwork();
    MediaRoom m("5158");
    Session &s = m.s;
    const std::string theirs = "1002#screen1";
    MemberProcess other;
    other.start("/proc/self/exe", m.janus.url(), "5158", "1002", "sharer", "screen");
    CHECK(other.ev.waitHas("screen 0", 15000));
    CHECK(s.screenRec.ev.waitHas("pubscr " + theirs, 15000));
    RenderWindow view;
    CHECK_EQ(s.screen->subscribe(theirs), 0);
    CHECK(s.screenRec.ev.waitHas("subscr 0 " + theirs, 10000));
    CHECK_EQ(s.screen->attachRender(theirs, view.render), 0);
    CHECK(waitFor(
        [&] {
            return near(view.pixel(view.w / 2, view.h / 2), kSharedWindowColour) &&
                   near(view.pixel(view.w / 8, view.h / 8), kSharedWindowColour);
        },
        15000));
    CHECK(standin::control::networkFramesReceived("5158", theirs) > 0);
    other.quit();
}

// A camera of the machine, published, is what arrives: its own picture,
// all of it its colour and without a test picture's stamp.
void mediaHostCameraIsSent()
{
    needPrivateNetwork();
    MediaRoom m("5157");
    Session &s = m.s;
    const std::string theirs = "1002#dev:net-cam";
    MemberProcess other;
    other.start("/proc/self/exe", m.janus.url(), "5157", "1002", "camera", "media,host-camera");
    CHECK(other.ev.waitHas("publish 0", 15000));
    CHECK(s.videoRec.ev.waitHas("pubcam " + theirs, 15000));
    RenderWindow view;
    CHECK_EQ(s.video->subscribe(theirs), 0);
    CHECK_EQ(s.video->attachRender(theirs, view.render), 0);
    CHECK(waitFor(
        [&] {
            return near(view.pixel(view.w / 2, view.h / 2), kHostCameraColour) &&
                   near(view.pixel(view.w / 4, view.h / 8), kHostCameraColour) &&
                   near(view.pixel(view.w * 3 / 4, view.h * 7 / 8), kHostCameraColour);
        },
        15000));
    CHECK(standin::control::framesDrawn(view.render) > 0);
    uint32_t frame = 0;
    uint64_t at = 0;
    CHECK(!view.stamp(&frame, &at));
    CHECK_EQ(standin::control::networkStamps("5157", theirs).read, 0u);
    other.quit();
}

// The fake room server (fake_room_server.h), this executable started again.
const char *kSelf = "/proc/self/exe";

// What a server says never takes the engine down and no number it sends is
// read out of range; each case fails on an engine that parses whatever it
// is sent or converts any number it finds.
void serverWordsAreBounded()
{
    const struct {
        const char *behaviour;
        Result init;
        const char *logged;
    } cases[] = {
        // Nesting beyond the bound is dropped unparsed, before the session is made.
        {"deep-first", 0, "nests deeper than 32 or holds more than 500000 values"},
        // 2^63 - 1 seconds times 1000 overflows (and was a keep-alive every 500 ms).
        {"huge-timeout", 0, "keep-alive every 15000 ms"},
        // 1e300 is no session id: converted to an integer it is undefined.
        {"float-session", standin::kErrInitRefused, "the server created no session"},
    };
    ILYNEngine *e = ILYNEngine::Instance();
    for (const auto &c : cases) {
        std::fprintf(stderr, "case %s\n", c.behaviour);
        ILYNEngine::setLogParams("", kLogPath);
        FakeRoomServer fake;
        fake.start(kSelf, c.behaviour);
        engineRec().ev.clear();
        CHECK_EQ(e->init(&engineRec(), fake.url(), "", ""), 0);
        CHECK(engineRec().ev.waitHas("init " + std::to_string(c.init), 12000));
        CHECK(readFile(kLogPath).find(c.logged) != std::string::npos);
        if (c.init == 0)
            uninitNetwork();
    }
}

// A join the server refuses keeps the server's code and words in the log and
// is a join that failed (2007), never the init's refusal (2019).
void joinRefusedByServer()
{
    const struct {
        const char *behaviour;
        const char *logged;
    } cases[] = {
        {"refuse-attach", "refused attach: 403 Unauthorized request"},
        {"refuse-join", "refused message: 403 Unauthorized request"},
        // 1e300 is no handle: the join cannot go on with one made of it.
        {"float-handle", "the server attached no usable handle"},
    };
    for (const auto &c : cases) {
        std::fprintf(stderr, "case %s\n", c.behaviour);
        ILYNEngine::setLogParams("", kLogPath);
        FakeRoomServer fake;
        fake.start(kSelf, c.behaviour);
        initNetwork(fake.url());
        IRoom *room = IRoom::obtain("42");
        CHECK(room);
        RoomRec rec;
        room->setListener(&rec);
        User u;
        u.userId = "1001";
        CHECK_EQ(room->join(u, "", nullptr), 0);
        CHECK(rec.ev.waitHas("join " + std::to_string(standin::kErrJoinRefused), 12000));
        CHECK(rec.ev.has("conn 3"));
        CHECK(readFile(kLogPath).find(c.logged) != std::string::npos);
        room->release();
        uninitNetwork();
    }
}

// Members are who the server's records say: by their own user id where the
// display carries it and the server's id for them bears it out, their
// devices named with their nicknames; a publisher cannot pass its stream
// off as another member's; a name's control characters reach the log
// escaped; another member's leaving ends its streams without a leave
// indication, and our own removal is one.
void membersAreWhoTheServerSays()
{
    ILYNEngine::setLogParams("", kLogPath);
    FakeRoomServer fake;
    fake.start(kSelf, "");
    initNetwork(fake.url());
    Session s;
    s.join("42", "1001");
    fake.command("members");
    CHECK(s.videoRec.ev.waitHas("pubcam bob#cam1", 5000));
    CHECK(s.videoRec.ev.waitHas("pubcam 1002#cam1", 5000));
    CHECK_WAIT(contains(standin::control::members("42"), "bob"));
    CHECK(contains(standin::control::members("42"), "1002"));
    const std::string impostor = std::to_string(standin::control::janusNumber("mallory"));
    CHECK_WAIT(contains(standin::control::members("42"), impostor));
    CHECK(!contains(standin::control::members("42"), "alice"));
    CamerasType cams;
    CHECK_EQ(s.video->getPublishedCameras(cams), 0);
    std::map<std::string, std::string> names;
    for (const Camera &c : cams)
        names[c.id] = c.name;
    CHECK(names ==
          (std::map<std::string, std::string>{{"bob#cam1", "Bob 鲍勃: Test pattern camera A"},
                                              {"1002#cam1", "Carol: Test pattern camera A"}}));
    CHECK_EQ(s.videoRec.ev.count("pubcam "), 2);
    const std::string log = readFile(kLogPath);
    CHECK(log.find("names bob#cam2, which its id on the server does not bear out") !=
          std::string::npos);
    CHECK(log.find("(Eve\\nroom 1: joined\\u202Egnp.exe) joined") != std::string::npos);
    CHECK(log.find("Eve\nroom 1") == std::string::npos);

    fake.command("leave bob");
    CHECK(s.videoRec.ev.waitHas("unpubcam bob#cam1", 5000));
    CHECK_WAIT(!contains(standin::control::members("42"), "bob"));
    CHECK(readFile(kLogPath).find("member bob (Bob 鲍勃) left") != std::string::npos);
    CHECK_EQ(s.roomRec.ev.count("leave "), 0);
    CHECK(s.room->isWorking());

    fake.command("kick");
    CHECK(s.roomRec.ev.waitHas("leave " + std::to_string(standin::kErrRemovedFromRoom) + " 1001",
                               5000));
    CHECK(s.roomRec.ev.has("conn 3"));
    CHECK(!s.room->isWorking());
    s.leave();
    uninitNetwork();
}

// A message nested 100,000 deep is dropped before it is parsed; the room
// goes on.
void deepMessageIsDropped()
{
    ILYNEngine::setLogParams("", kLogPath);
    FakeRoomServer fake;
    fake.start(kSelf, "");
    initNetwork(fake.url());
    Session s;
    s.join("42", "1001");
    fake.command("deep");
    CHECK_WAIT(readFile(kLogPath).find("nests deeper than 32") != std::string::npos);
    CHECK(s.room->isWorking());
    CHECK_EQ(s.roomRec.ev.count("leave "), 0);
    s.leave();
    uninitNetwork();
}

// A frame of 100 MB closes the connection from its header, told as the
// server lost, without the memory to hold it (read whole, it took hundreds).
void hugeFrameClosesTheConnection()
{
    ILYNEngine::setLogParams("", kLogPath);
    FakeRoomServer fake;
    fake.start(kSelf, "");
    initNetwork(fake.url());
    Session s;
    s.join("42", "1001");
    const double before = residentMiB();
    fake.command("huge 100");
    CHECK(
        s.roomRec.ev.waitHas("leave " + std::to_string(standin::kErrServerLost) + " 1001", 10000));
    CHECK(residentMiB() - before < 64);
    CHECK(readFile(kLogPath).find("the connection to the server failed") != std::string::npos);
    s.leave();
    uninitNetwork();
}

// Streams the server does not carry are failures in their results, with why
// in the log: a subscription whose offer is no session description, or one
// no answer can be made for; a publication the server answers but whose
// media never comes up. Here the fake server has an address of its own
// network, so that nothing stops for loopback's sake.
void mediaRefusedByServer()
{
    needPrivateNetwork();
    const struct {
        const char *behaviour;
        const char *logged;
    } offers[] = {
        {"", "1002#cam1 failed with 2025: the server's offer is no usable session description"},
        {"unanswerable-offer", "1002#cam1 failed with 2025: no answer could be made"},
    };
    for (const auto &c : offers) {
        std::fprintf(stderr, "offer %s\n", c.behaviour);
        ILYNEngine::setLogParams("", kLogPath);
        FakeRoomServer fake;
        fake.start(kSelf, c.behaviour, false, privateAddress());
        initNetwork(fake.url());
        Session s;
        s.join("42", "1001");
        fake.command("members");
        CHECK(s.videoRec.ev.waitHas("pubcam 1002#cam1", 5000));
        CHECK_EQ(s.video->subscribe("1002#cam1"), 0);
        CHECK(s.videoRec.ev.waitHas(
            "sub " + std::to_string(standin::kErrMediaFailed) + " 1002#cam1", 15000));
        CHECK(!s.videoRec.ev.has("sub 0 1002#cam1"));
        // Not subscribed: it can be asked for again.
        CHECK_EQ(s.video->unsubscribe("1002#cam1"), Result(standin::kErrNotSubscribed));
        CHECK(readFile(kLogPath).find(c.logged) != std::string::npos);
        s.leave();
        uninitNetwork();
    }

    ILYNEngine::setLogParams("", kLogPath);
    FakeRoomServer fake;
    fake.start(kSelf, "", false, privateAddress());
    initNetwork(fake.url());
    Session s;
    s.join("42", "1001");
    Camera cam;
    cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(320, 240, 30), codec_vp8);
    CHECK_EQ(s.video->publishLocalCamera(cam), 0);
    CHECK(s.videoRec.ev.waitHas(
        "publocal " + std::to_string(standin::kErrMediaFailed) + " 1001#cam1", 20000));
    CHECK(!s.videoRec.ev.has("publocal 0 1001#cam1"));
    CHECK(!s.videoRec.ev.has("pubcam 1001#cam1"));
    CHECK(standin::control::roomState("42").publishedCamera.empty());
    CHECK(readFile(kLogPath).find("no media connection with the server within 10000 ms") !=
          std::string::npos);
    s.leave();
    uninitNetwork();
}

// Without the ICE plug-in (a GStreamer of this process that lacks it, see
// main) no connection can be made: a camera's publication and a microphone's
// opening fail in their results, and the log names the missing element.
void publishWithoutIcePlugin()
{
    ILYNEngine::setLogParams("", kLogPath);
    FakeRoomServer fake;
    fake.start(kSelf, "");
    initNetwork(fake.url());
    Session s;
    s.join("42", "1001");
    Camera cam;
    CHECK_EQ(s.video->publishLocalCamera(cam), 0);
    CHECK(s.videoRec.ev.waitHas(
        "publocal " + std::to_string(standin::kErrMediaFailed) + " 1001#cam1", 5000));
    CHECK_EQ(s.audio->openMicrophone(), 0);
    CHECK(s.audioRec.ev.waitHas("open " + std::to_string(standin::kErrMediaFailed), 5000));
    CHECK(!s.audioRec.ev.has("open 0"));
    CHECK(readFile(kLogPath).find("the GStreamer element nicesrc is missing (the ICE plug-in, "
                                  "gstreamer1.0-nice)") != std::string::npos);
    s.leave();
    uninitNetwork();
}

// This process's GStreamer without the ICE plug-in: every plug-in but it,
// and a registry of its own, in a folder made for the case.
std::string withoutIcePlugin()
{
    char tmpl[] = "/tmp/lyn-gst-noice-XXXXXX";
    CHECK(::mkdtemp(tmpl));
    std::string dir = tmpl;
    GDir *plugins = g_dir_open(LYN_GST_PLUGIN_DIR, 0, nullptr);
    CHECK(plugins);
    while (const char *name = g_dir_read_name(plugins)) {
        if (std::string(name) != "libgstnice.so")
            CHECK(::symlink((std::string(LYN_GST_PLUGIN_DIR) + "/" + name).c_str(),
                            (dir + "/" + name).c_str()) == 0);
    }
    g_dir_close(plugins);
    ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", dir.c_str(), 1);
    ::setenv("GST_REGISTRY_1_0", (dir + "/registry.bin").c_str(), 1);
    ::unsetenv("GST_PLUGIN_PATH_1_0");
    ::unsetenv("GST_PLUGIN_PATH");
    return dir;
}

} // namespace

int main(int argc, char **argv)
{
    loopbackOnly();
    if ((argc == 6 || argc == 7) && std::string(argv[1]) == "member")
        return runMember(argv[2], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : "");
    if ((argc == 4 || argc == 6) && std::string(argv[1]) == "fakeserver")
        return fakeroom::run(argv[2], argv[3], argc == 6 ? argv[4] : "", argc == 6 ? argv[5] : "");
    std::string noIce;
    if (argc > 1 && std::string(argv[1]) == "publishWithoutIcePlugin")
        noIce = withoutIcePlugin();
    // Media needs ICE candidates that Janus gathers, which it does on no
    // loopback interface: those cases run in a network of their own.
    if (argc > 1 && std::string(argv[1]).compare(0, 5, "media") == 0)
        privateAddress() = enterPrivateNetwork(&noPrivateNetwork());
    testThread();
    const int status = runCases(argc, argv,
                                {
                                    CASE(idsBecomeServerNumbers),
                                    CASE(initOutcomes),
                                    CASE(keepAliveHoldsTheSession),
                                    CASE(membersMeetAndLeave),
                                    CASE(serverGoesAway),
                                    CASE(serverHangs),
                                    CASE(roomClosedOnServer),
                                    CASE(mediaTravels),
                                    CASE(mediaBitrateShowsInStatistics),
                                    CASE(mediaStallOfAHungPublisher),
                                    CASE(mediaDataBetweenMembers),
                                    CASE(mediaDataOfSeveralMembersOnOneConnection),
                                    CASE(mediaIsWhatThePublisherCaptures),
                                    CASE(mediaCodecsAsChosen),
                                    CASE(mediaSoundAsChosen),
                                    CASE(mediaHostCameraIsSent),
                                    CASE(mediaScreenIsSent),
                                    CASE(serverWordsAreBounded),
                                    CASE(joinRefusedByServer),
                                    CASE(membersAreWhoTheServerSays),
                                    CASE(deepMessageIsDropped),
                                    CASE(hugeFrameClosesTheConnection),
                                    CASE(mediaRefusedByServer),
                                    CASE(publishWithoutIcePlugin),
                                });
    if (!noIce.empty()) {
        const std::string cmd = "rm -rf '" + noIce + "'";
        CHECK(std::system(cmd.c_str()) == 0);
    }
    return status;
}
