// Streams routed into render views by the video and screen modules, with the
// loopback member returning our own pictures. Needs an X display (run under
// xvfb-run); without one it says so and passes.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "engine_listeners.h"
#include "engine_view.h"
#include "media/media.h"

// After the engine headers: Xlib defines macros such as Status.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace enginetest;
namespace control = standin::control;
using standin::framesDrawn;
using standin::sourceOf;

namespace {

Display *dpy = nullptr;

// Bottom right, away from the windows that other tests photograph when
// they share the X server.
WindowView cornerView(int id)
{
    return WindowView(dpy, DisplayWidth(dpy, DefaultScreen(dpy)) - 330 * id,
                      DisplayHeight(dpy, DefaultScreen(dpy)) - 250, 320, 240, id);
}

void camerasReachRenders(WindowView &a, WindowView &b)
{
    initEngine();
    CHECK(control::loadScenario(fastScenario()));
    Session s;
    s.join("routing-room", "u-r");
    CamerasType cams;
    s.video->getCameraDevice()->getLocalCameras(cams);
    const Camera cam = cams.at(0);

    auto *bogus = reinterpret_cast<IVideoRender *>(&cams);
    CHECK_EQ(s.video->previewLocalCamera(cam.id, bogus), Result(standin::kErrInvalidRender));
    CHECK_EQ(s.video->previewLocalCamera("m1#cam1", a.render), Result(standin::kErrUnknownDevice));
    CHECK_EQ(s.video->previewLocalCamera(cam.id, a.render), 0);
    CHECK_EQ(control::renderedDevice(a.render), cam.id);
    CHECK_EQ(control::roomState("routing-room").previewCamera, cam.id);
    CHECK(a.drawsMore());

    // The console attaches its local view to the published camera.
    CHECK_EQ(s.video->publishLocalCamera(cam), 0);
    CHECK(s.videoRec.ev.waitHas("publocal 0 " + cam.id));
    CHECK_EQ(s.video->attachRender(cam.id, a.render), 0);
    const std::string loop = "loopback#" + cam.id;
    CHECK(s.videoRec.ev.waitHas("pubcam " + loop));
    CHECK_EQ(s.video->attachRender(loop, b.render), Result(standin::kErrNotSubscribed));
    CHECK_EQ(s.video->subscribe(loop), 0);
    CHECK(s.videoRec.ev.waitHas("sub 0 " + loop));
    CHECK_EQ(s.video->attachRender(loop, b.render), 0);
    // Our own pictures come back, through the codec.
    CHECK(sourceOf(a.render) && codecCopyOf(sourceOf(b.render)) == sourceOf(a.render));
    CHECK_EQ(control::renderedDevice(b.render), loop);
    CHECK(b.drawsMore());

    // Unpublishing takes the copy off the remote view; the preview stays.
    CHECK_EQ(s.video->unpublishLocalCamera(), 0);
    CHECK(s.videoRec.ev.waitHas("unpubcam " + loop));
    CHECK(!sourceOf(b.render));
    CHECK(sourceOf(a.render));
    CHECK_EQ(s.video->attachRender(loop, b.render), Result(standin::kErrNoStream));
    CHECK_EQ(s.video->detachRender(loop), 0);
    CHECK_EQ(s.video->unsubscribe(loop), 0);
    CHECK_EQ(s.video->unpreviewLocalCamera(), 0);
    CHECK(!sourceOf(a.render));
    CHECK_EQ(s.video->unpreviewLocalCamera(), Result(standin::kErrNotPreviewing));
    CHECK_EQ(s.video->attachRender(cam.id, a.render), Result(standin::kErrNoStream));

    // A member's camera, and the member taking it away.
    CHECK(s.videoRec.ev.waitHas("pubcam m1#cam1"));
    CHECK_EQ(s.video->subscribe("m1#cam1"), 0);
    CHECK_EQ(s.video->attachRender("m1#cam1", b.render), 0);
    CHECK(b.drawsMore());
    CHECK_EQ(s.video->previewLocalCamera(cams.at(1).id, a.render), 0);
    CHECK(control::memberUnpublish("routing-room", "m1#cam1"));
    CHECK(!sourceOf(b.render));
    CHECK(sourceOf(a.render)); // another device's render is left alone
    CHECK_EQ(s.video->detachRender(a.render), 0);
    CHECK(!sourceOf(a.render));
    CHECK_EQ(s.video->detachRender(bogus), Result(standin::kErrInvalidRender));

    // Leaving clears whatever the room still routes.
    CHECK_EQ(s.video->previewLocalCamera(cam.id, a.render), 0);
    CHECK(sourceOf(a.render));
    s.leave();
    CHECK(!sourceOf(a.render));
    uninitEngine();
    control::reset();
}

void screensReachRenders(WindowView &a, WindowView &b)
{
    initEngine();
    CHECK(control::loadScenario(fastScenario()));
    Session s;
    s.join("screen-room", "u-s");
    ScreensType screens;
    CHECK_EQ(s.screen->getScreenWindows(screens), 0);
    CHECK(!screens.empty());
    CHECK_EQ(screens[0].type, st_desktop);
    for (const ScreenWindow &w : screens) {
        CHECK(s.screen->isSelfDevice(w.id));
        CHECK(!w.name.empty());
    }
    ScreenWindow desk = screens[0];
    CHECK_EQ(s.screen->publishScreen(ScreenWindow()), Result(standin::kErrUnknownDevice));
    desk.publishedQualities.setStreamOptions(stream_main, CameraCapability(320, 240, 5),
                                             codec_h264);

    control::injectFault(control::Op::PublishScreen, 6001, false, 1);
    CHECK_EQ(s.screen->publishScreen(desk), 6001);
    control::injectFault(control::Op::PublishScreen, 6002, true, 1);
    CHECK_EQ(s.screen->publishScreen(desk), 0);
    CHECK(s.screenRec.ev.waitHas("pubscrlocal 6002 " + desk.id));
    CHECK(control::roomState("screen-room").publishedScreen.empty());

    CHECK_EQ(s.screen->publishScreen(desk), 0);
    CHECK_EQ(s.screen->publishScreen(desk), Result(standin::kErrAlreadyActive));
    CHECK(s.screenRec.ev.waitHas("pubscrlocal 0 " + desk.id));
    CHECK(s.screenRec.ev.waitHas("pubscr " + desk.id));
    const std::string loop = "loopback#" + desk.id;
    CHECK(s.screenRec.ev.waitHas("pubscr " + loop));
    CHECK_EQ(s.screen->setScreenBitrate(desk.id, 2000000, 4000000), 0);
    MediaStats ms = s.room->getMediaStats(desk.id);
    CHECK_EQ(ms.frame_width, 320);
    CHECK_EQ(ms.frame_height, 240);
    CHECK_EQ(ms.codec_name, "H264");
    // What is sent is what the encoder puts out, at the capture's rate.
    auto own = [&] { return s.room->getMediaStats(desk.id); };
    CHECK(waitFor([&] {
        const MediaStats m = own();
        return m.bps_sent > 0 && m.bps_sent <= 4000000 && std::abs(m.frame_rate - 5) <= 1;
    }));

    CHECK_EQ(s.screen->subscribe(desk.id), Result(standin::kErrOwnDevice));
    control::injectFault(control::Op::SubscribeScreen, 6003, false, 1);
    CHECK_EQ(s.screen->subscribe(loop), 6003);
    CHECK_EQ(s.screen->subscribe(loop), 0);
    CHECK(s.screenRec.ev.waitHas("subscr 0 " + loop));
    CHECK_EQ(s.screen->attachRender(loop, b.render), 0);
    CHECK(sourceOf(b.render));
    CHECK(b.drawsMore());
    // The loopback copy is received as our encoder sent it.
    CHECK(waitFor([&] {
        const MediaStats copy = s.room->getMediaStats(loop);
        const int sent = own().bps_sent;
        return copy.codec_name == "H264" && copy.bps_received > 0 &&
               std::abs(copy.bps_received - sent) <= std::max(20000, sent / 5) &&
               s.room->getRoomStats().bps_received >= copy.bps_received;
    }));

    // The member's moving test picture.
    CHECK(s.screenRec.ev.waitHas("pubscr m1#screen1"));
    CHECK_EQ(s.screen->subscribe("m1#screen1"), 0);
    CHECK(s.screenRec.ev.waitHas("subscr 0 m1#screen1"));
    CHECK_EQ(s.screen->attachRender("m1#screen1", a.render), 0);
    CHECK(a.drawsMore());
    CHECK_EQ(s.screen->detachRender(a.render), 0);
    CHECK(!sourceOf(a.render));

    // A failed unsubscribe or unpublish, in the call or in its result,
    // leaves the subscription and the publication as they were.
    auto subscribedTo = [](const std::string &id) {
        const std::vector<std::string> ids = control::roomState("screen-room").subscribedScreens;
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    control::injectFault(control::Op::UnsubscribeScreen, 6004, false, 1);
    CHECK_EQ(s.screen->unsubscribe("m1#screen1"), 6004);
    control::injectFault(control::Op::UnsubscribeScreen, 6005, true, 1);
    CHECK_EQ(s.screen->unsubscribe("m1#screen1"), 0);
    CHECK(s.screenRec.ev.waitHas("unsubscr 6005 m1#screen1"));
    CHECK(subscribedTo("m1#screen1"));
    control::injectFault(control::Op::UnpublishScreen, 6006, false, 1);
    CHECK_EQ(s.screen->unpublishScreen(), 6006);
    control::injectFault(control::Op::UnpublishScreen, 6007, true, 1);
    CHECK_EQ(s.screen->unpublishScreen(), 0);
    CHECK(s.screenRec.ev.waitHas("unpubscrlocal 6007 " + desk.id));
    CHECK_EQ(control::roomState("screen-room").publishedScreen, desk.id);
    CHECK(b.drawsMore());
    CHECK_EQ(s.screen->unsubscribe("m1#screen1"), 0);
    CHECK(s.screenRec.ev.waitHas("unsubscr 0 m1#screen1"));
    CHECK(!subscribedTo("m1#screen1"));

    CHECK_EQ(s.screen->unpublishScreen(), 0);
    CHECK(s.screenRec.ev.waitHas("unpubscrlocal 0 " + desk.id));
    CHECK(s.screenRec.ev.waitHas("unpubscr " + loop));
    CHECK(!sourceOf(b.render));
    CHECK_EQ(s.screen->unpublishScreen(), Result(standin::kErrNotPublished));
    CHECK_EQ(s.screen->unsubscribe(loop), 0);
    CHECK(s.screenRec.ev.waitHas("unsubscr 0 " + loop));
    s.leave();
    uninitEngine();
    control::reset();
}

// A shared window that is destroyed ends the publication: the screen status
// and the unpublish notification say so, the loopback copy goes, and the
// window leaves the list.
void destroyedWindowStopsItsPublication()
{
    initEngine();
    CHECK(control::loadScenario(R"({"members": []})"));
    Session s;
    s.join("window-room", "u-w");
    const Window shared =
        XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, 200, 150, 0, 0, 0x336699);
    XStoreName(dpy, shared, "shared-and-destroyed");
    XMapWindow(dpy, shared);
    XSync(dpy, False);
    auto findWindow = [&] {
        ScreensType screens;
        CHECK_EQ(s.screen->getScreenWindows(screens), 0);
        for (const ScreenWindow &w : screens)
            if (w.name == "shared-and-destroyed")
                return w;
        return ScreenWindow();
    };
    ScreenWindow w;
    CHECK(waitFor([&] { return (w = findWindow()).isValid(); }));
    CHECK_EQ(w.type, st_application);
    CHECK_EQ(s.screen->publishScreen(w), 0);
    CHECK(s.screenRec.ev.waitHas("pubscrlocal 0 " + w.id));
    CHECK(s.screenRec.ev.waitHas("pubscr loopback#" + w.id));

    XDestroyWindow(dpy, shared);
    XSync(dpy, False);
    CHECK(s.screenRec.ev.waitHas("scrstatus 0 " + w.id));
    CHECK(s.screenRec.ev.waitHas("unpubscr " + w.id));
    CHECK(s.screenRec.ev.waitHas("unpubscr loopback#" + w.id));
    CHECK(control::roomState("window-room").publishedScreen.empty());
    CHECK(!findWindow().isValid());
    CHECK_EQ(s.screen->unpublishScreen(), Result(standin::kErrNotPublished));
    // A whole screen can be published again at once.
    ScreensType screens;
    s.screen->getScreenWindows(screens);
    CHECK_EQ(s.screen->publishScreen(screens.at(0)), 0);
    CHECK(s.screenRec.ev.waitHas("pubscrlocal 0 " + screens.at(0).id));
    s.leave();
    uninitEngine();
    control::reset();
}

// Sizes beyond what the records hold are brought within the engine's
// limits before anything is converted (the undefined-behaviour build
// checks the conversions).
void hugeSizesAreClamped()
{
    initEngine();
    CHECK(control::loadScenario(R"({"members": []})"));
    Session s;
    s.join("huge-room", "u-h");
    ScreensType screens;
    s.screen->getScreenWindows(screens);
    CamerasType cams;
    s.video->getCameraDevice()->getLocalCameras(cams);
    const uint32 most = 4294967295u;
    const struct {
        uint32 width, height, fps;
        int wantWidth, wantHeight, wantFps;
    } rows[] = {
        {most, most, most, 3840, 2160, 60},
        {most, 100, 7, 3840, 100, 7},
        {2147483648u, 2147483649u, 2147483648u, 3840, 2160, 60},
        {1, 1, 1, 16, 16, 1},
    };
    int round = 0;
    for (const auto &row : rows) {
        CameraCapability cap;
        cap.width = row.width;
        cap.height = row.height;
        cap.maxFPS = row.fps;
        ScreenWindow desk = screens.at(0);
        desk.publishedQualities.setStreamOptions(stream_main, cap, codec_h264);
        CHECK_EQ(s.screen->publishScreen(desk), 0);
        MediaStats ms = s.room->getMediaStats(desk.id);
        CHECK_EQ(ms.frame_width, row.wantWidth);
        CHECK_EQ(ms.frame_height, row.wantHeight);
        // As for the camera, the rate reported is what the encoder measured;
        // the rate captured at is the one announced.
        ++round;
        CHECK(waitFor([&] { return s.screenRec.ev.count("pubscr " + desk.id) == round; }));
        ScreenWindow told;
        CHECK(s.screenRec.published.get(desk.id, &told));
        CHECK_EQ(int(told.publishedQualities.mainStreamCap.width), row.wantWidth);
        CHECK_EQ(int(told.publishedQualities.mainStreamCap.height), row.wantHeight);
        CHECK_EQ(int(told.publishedQualities.mainStreamCap.maxFPS), row.wantFps);
        CHECK_EQ(s.screen->unpublishScreen(), 0);

        Camera cam = cams.at(0);
        cam.publishedQualities.setStreamOptions(stream_main, cap, codec_vp8);
        CHECK_EQ(s.video->publishLocalCamera(cam), 0);
        ms = s.room->getMediaStats(cam.id);
        CHECK_EQ(ms.frame_width, row.wantWidth);
        CHECK_EQ(ms.frame_height, row.wantHeight);
        // The camera's rate reported is what its encoder measured; the rate
        // it captures at is the one it announces.
        CHECK(s.videoRec.ev.waitHas("camcap " + cam.id + " " + std::to_string(row.wantWidth) + "x" +
                                    std::to_string(row.wantHeight) + "@" +
                                    std::to_string(row.wantFps)));
        CHECK_EQ(s.video->unpublishLocalCamera(), 0);
    }
    s.leave();
    uninitEngine();
    control::reset();
}

// Where `window` is on the screen, as the part of it a screen publication
// shares.
CameraCapability areaOf(Window window, uint32 fps)
{
    XWindowAttributes at;
    CHECK(XGetWindowAttributes(dpy, window, &at));
    Window child = 0;
    int x = 0, y = 0;
    CHECK(XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child));
    CameraCapability cap(float(at.width), float(at.height), fps);
    cap.catx = float(x);
    cap.caty = float(y);
    cap.catw = float(at.width);
    cap.cath = float(at.height);
    return cap;
}

uint32 optionsFor(VideoCodec codec)
{
    PublishVideoOptions o;
    o.setStreamOptions(stream_main, CameraCapability(320, 240, 15), codec);
    return o.optionset;
}

// Our camera and screen go out with the codec asked for, and every report of
// them says so: the notifications of our streams and of the loopback
// member's copies, and their statistics, which measure what flows.
void publishedCodecIsTheOneReported(WindowView &a, WindowView &)
{
    initEngine();
    CHECK(control::loadScenario(R"({"members": []})"));
    Session s;
    s.join("codec-room", "u-c");
    CamerasType cams;
    s.video->getCameraDevice()->getLocalCameras(cams);
    ScreensType screens;
    CHECK_EQ(s.screen->getScreenWindows(screens), 0);
    // The part of the screen shared shows a moving test picture.
    CHECK_EQ(s.video->previewLocalCamera(cams.at(1).id, a.render), 0);
    CHECK(a.drawsMore());
    const struct {
        VideoCodec codec;
        const char *name;
    } rows[] = {{codec_vp8, "VP8"},
                {codec_h264, "H264"},
                {codec_vp9, "VP9"},
                {codec_h265, "H265"},
                {codec_i420, "I420"}};
    int round = 0;
    for (const auto &row : rows) {
        std::printf("   %s\n", row.name);
        ++round;
        Camera cam = cams.at(0);
        cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(320, 240, 15),
                                                row.codec);
        CHECK_EQ(s.video->publishLocalCamera(cam), 0);
        ScreenWindow desk = screens.at(0);
        desk.publishedQualities.setStreamOptions(stream_main, areaOf(a.window, 15), row.codec);
        CHECK_EQ(s.screen->publishScreen(desk), 0);
        const std::string camCopy = "loopback#" + cam.id, deskCopy = "loopback#" + desk.id;
        for (const std::string &id : {cam.id, camCopy}) {
            CHECK(waitFor([&] { return s.videoRec.ev.count("pubcam " + id) == round; }));
            Camera told;
            CHECK(s.videoRec.published.get(id, &told));
            CHECK_EQ(told.publishedQualities.optionset, optionsFor(row.codec));
        }
        for (const std::string &id : {desk.id, deskCopy}) {
            CHECK(waitFor([&] { return s.screenRec.ev.count("pubscr " + id) == round; }));
            ScreenWindow told;
            CHECK(s.screenRec.published.get(id, &told));
            CHECK_EQ(told.publishedQualities.optionset, optionsFor(row.codec));
        }
        ScreensType listed;
        CHECK_EQ(s.screen->getScreenWindows(listed), 0);
        CHECK_EQ(listed.at(0).id, desk.id);
        CHECK_EQ(listed.at(0).publishedQualities.optionset, optionsFor(row.codec));

        CHECK_EQ(s.video->subscribe(camCopy), 0);
        CHECK_EQ(s.screen->subscribe(deskCopy), 0);
        for (const std::string &id : {cam.id, desk.id, camCopy, deskCopy}) {
            MediaStats m;
            const bool ok = waitFor([&] {
                m = s.room->getMediaStats(id);
                const int flow = id.compare(0, 9, "loopback#") == 0 ? m.bps_received : m.bps_sent;
                return m.codec_name == row.name && flow > 0 && std::abs(m.frame_rate - 15) <= 2;
            });
            if (!ok)
                std::fprintf(stderr, "%s: %s, %d/%d bit/s, %d fps\n", id.c_str(),
                             m.codec_name.c_str(), m.bps_sent, m.bps_received, m.frame_rate);
            CHECK(ok);
        }
        CHECK_EQ(s.video->unsubscribe(camCopy), 0);
        CHECK_EQ(s.screen->unsubscribe(deskCopy), 0);
        CHECK_EQ(s.video->unpublishLocalCamera(), 0);
        CHECK_EQ(s.screen->unpublishScreen(), 0);
        CHECK(waitFor([&] { return s.videoRec.ev.count("unpubcam " + camCopy) == round; }));
        CHECK(waitFor([&] { return s.screenRec.ev.count("unpubscr " + deskCopy) == round; }));
    }
    s.leave();
    uninitEngine();
    control::reset();
}

// A window of a moving gradient with fresh noise each time it is drawn: a
// picture that costs an encoder what it is allowed.
struct NoiseWindow {
    Window window = 0;
    XImage *image = nullptr;
    GC gc = nullptr;
    uint32_t state = 2463534242u;
    int frame = 0;

    NoiseWindow()
    {
        // Bottom right, beside the views.
        const int x = DisplayWidth(dpy, DefaultScreen(dpy)) - 330 * 3;
        const int y = DisplayHeight(dpy, DefaultScreen(dpy)) - 250;
        window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, 320, 240, 0, 0, 0);
        XMapWindow(dpy, window);
        gc = XCreateGC(dpy, window, 0, nullptr);
        Visual *visual = DefaultVisual(dpy, DefaultScreen(dpy));
        char *data = static_cast<char *>(std::malloc(size_t(320) * 240 * 4));
        image = XCreateImage(dpy, visual, unsigned(DefaultDepth(dpy, DefaultScreen(dpy))), ZPixmap,
                             0, data, 320, 240, 32, 0);
        CHECK(image);
        XSync(dpy, False);
    }
    ~NoiseWindow()
    {
        XDestroyImage(image); // frees its data
        XFreeGC(dpy, gc);
        XDestroyWindow(dpy, window);
        XSync(dpy, False);
    }
    void draw()
    {
        auto *px = reinterpret_cast<uint32_t *>(image->data);
        ++frame;
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                const uint32_t base = uint32_t((x + y + 4 * frame) & 0xFF);
                const uint32_t v = std::min<uint32_t>(255, base / 2 + (state & 0x3F));
                const uint32_t g = std::min<uint32_t>(255, 64 + ((state >> 8) & 0x3F));
                px[y * 320 + x] = (v << 16) | (g << 8) | (255 - v);
            }
        XPutImage(dpy, window, gc, image, 0, 0, 0, 0, 320, 240);
        XSync(dpy, False);
    }
};

// The screen's encoder follows the bitrate set, and the figures follow it
// within a few seconds: what is reported is what the encoder made.
void screenBitrateIsMeasured()
{
    initEngine();
    CHECK(control::loadScenario(R"({"members": []})"));
    Session s;
    s.join("screen-rate-room", "u-sr");
    NoiseWindow noise;
    noise.draw();
    ScreensType screens;
    CHECK_EQ(s.screen->getScreenWindows(screens), 0);
    ScreenWindow desk = screens.at(0);
    desk.publishedQualities.setStreamOptions(stream_main, areaOf(noise.window, 15), codec_vp8);
    CHECK_EQ(s.screen->publishScreen(desk), 0);
    CHECK(s.screenRec.ev.waitHas("pubscrlocal 0 " + desk.id));
    auto sent = [&] { return s.room->getMediaStats(desk.id).bps_sent; };
    // The noise moves on while the figures are waited for.
    auto settles = [&](const std::function<bool(int)> &pred) {
        return waitFor(
            [&] {
                noise.draw();
                return pred(sent());
            },
            20000);
    };
    // In range, and staying so while a meter's window of frames (two
    // seconds at 15 fps) is sent: the figure has followed, not passed by.
    auto holds = [&](int lo, int hi) {
        int64 from = -1;
        int last = 0;
        const bool ok = waitFor(
            [&] {
                noise.draw();
                last = sent();
                if (last <= lo || last >= hi) {
                    from = -1;
                    return false;
                }
                const int64 packets = s.room->getRoomStats().packets_sent;
                if (from < 0)
                    from = packets;
                return packets - from >= 30;
            },
            30000);
        if (!ok)
            std::fprintf(stderr, "   %d bit/s, not within %d..%d\n", last, lo, hi);
        return ok;
    };
    for (int round = 0; round < 2; ++round) {
        CHECK_EQ(s.screen->setScreenBitrate(desk.id, 200000, 200000), 0);
        CHECK(holds(100000, 300000));
        const int low = sent();
        CHECK_EQ(s.screen->setScreenBitrate(desk.id, 900000, 900000), 0);
        CHECK(holds(450000, 1260000));
        std::printf("   200 kbit/s: measured %d; 900 kbit/s: measured %d\n", low, sent());
        // The room's figure is made of the same measurement.
        CHECK(settles([&](int bps) { return s.room->getRoomStats().bps_sent >= bps * 8 / 10; }));
    }
    CHECK_EQ(s.screen->unpublishScreen(), 0);
    s.leave();
    uninitEngine();
    control::reset();
}

// The screen's capture grabs the X server for each frame it takes. Opening
// connections meanwhile (listing the screens, making a render view) must
// not hang the display: every call comes back, and the capture goes on.
void connectingWhileAScreenIsCaptured()
{
    initEngine();
    CHECK(control::loadScenario(R"({"members": []})"));
    Session s;
    s.join("grab-room", "u-g");
    ScreensType screens;
    CHECK_EQ(s.screen->getScreenWindows(screens), 0);
    ScreenWindow desk = screens.at(0);
    // The whole screen: each frame keeps the server grabbed a while.
    desk.publishedQualities.setStreamOptions(stream_main, CameraCapability(1280, 1024, 15),
                                             codec_vp8);
    CHECK_EQ(s.screen->publishScreen(desk), 0);
    CHECK(waitFor([&] { return s.room->getMediaStats(desk.id).frame_rate > 0; }));
    std::atomic<int> done{0};
    std::thread asker([&] {
        for (int i = 0; i < 60; ++i) {
            ScreensType listed;
            if (s.screen->getScreenWindows(listed) != 0 || listed.empty())
                return;
            const WindowView first = cornerView(4), second = cornerView(5);
            ++done;
        }
    });
    // A hang never ends; the bound is for a slow machine (or a sanitizer),
    // on which the grabs leave other requests little of the server's time.
    const bool returned = waitFor([&] { return done.load() == 60; }, 120000);
    if (!returned) {
        std::fprintf(stderr, "   %d of 60 rounds came back\n", done.load());
        CHECK(false); // ends the process, and with it any grab it holds
    }
    asker.join();
    const int64 packets = s.room->getRoomStats().packets_sent;
    CHECK(waitFor([&] { return s.room->getRoomStats().packets_sent > packets + 5; }));
    CHECK_EQ(s.screen->unpublishScreen(), 0);
    s.leave();
    uninitEngine();
    control::reset();
}

} // namespace

int main(int argc, char **argv)
{
    testThread();
    if (!std::getenv("DISPLAY") || !(dpy = XOpenDisplay(nullptr)))
        skipTest("no X display: run under xvfb-run");
    ILYNEngine::setLogParams("verbose", "logs/routing.log");
    {
        WindowView a = cornerView(1), b = cornerView(2);
        const int failed = runCases(argc, argv,
                                    {
                                        CASE(camerasReachRenders, a, b),
                                        CASE(screensReachRenders, a, b),
                                        CASE(destroyedWindowStopsItsPublication),
                                        CASE(hugeSizesAreClamped),
                                        CASE(publishedCodecIsTheOneReported, a, b),
                                        CASE(screenBitrateIsMeasured),
                                        CASE(connectingWhileAScreenIsCaptured),
                                    });
        if (failed)
            return failed;
    }
    XCloseDisplay(dpy);
    CHECK_EQ(callbacksOnTestThread().load(), 0);
    std::printf("all passed\n");
    return 0;
}
