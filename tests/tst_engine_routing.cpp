// Streams routed into render views by the video and screen modules, with the
// loopback member returning our own pictures. Needs an X display (run under
// xvfb-run); without one it says so and passes.

#include <cstdlib>

#include "engine_listeners.h"
#include "media/media.h"

// After the engine headers: Xlib defines macros such as Status.
#include <X11/Xlib.h>

using namespace enginetest;
namespace control = standin::control;
using standin::framesDrawn;
using standin::sourceOf;

namespace {

Display *dpy = nullptr;

struct View {
    Window window = 0;
    IVideoRenderView *view = nullptr;
    IVideoRender *render = nullptr;

    explicit View(int id)
    {
        // Bottom right, away from the windows that other tests photograph
        // when they share the X server.
        const int x = DisplayWidth(dpy, DefaultScreen(dpy)) - 330 * id;
        const int y = DisplayHeight(dpy, DefaultScreen(dpy)) - 250;
        window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, 320, 240, 0, 0, 0);
        XMapWindow(dpy, window);
        XSync(dpy, False);
        view = IVideoRenderView::CreateVideoRenderView(id, reinterpret_cast<void *>(window), false,
                                                       false);
        CHECK(view);
        render = view->CreateVideoRender(0, 0, IVideoRenderView::Scale_Aspect_Fit, 0, 0, 1, 1);
        CHECK(render);
        CHECK_EQ(view->StartRender(0), 0);
    }
    ~View()
    {
        IVideoRenderView::DestroyVideoRenderView(view);
        XDestroyWindow(dpy, window);
        XSync(dpy, False);
    }
    bool drawsMore()
    {
        const uint64_t target = framesDrawn(render) + 3;
        return waitFor([&] { return framesDrawn(render) >= target; });
    }
};

void camerasReachRenders(View &a, View &b)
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

void screensReachRenders(View &a, View &b)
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
    CHECK_EQ(ms.frame_rate, 5);
    CHECK(ms.bps_sent >= 2000000 && ms.bps_sent <= 4000000);

    CHECK_EQ(s.screen->subscribe(desk.id), Result(standin::kErrOwnDevice));
    control::injectFault(control::Op::SubscribeScreen, 6003, false, 1);
    CHECK_EQ(s.screen->subscribe(loop), 6003);
    CHECK_EQ(s.screen->subscribe(loop), 0);
    CHECK(s.screenRec.ev.waitHas("subscr 0 " + loop));
    CHECK_EQ(s.screen->attachRender(loop, b.render), 0);
    CHECK(sourceOf(b.render));
    CHECK(b.drawsMore());
    const int recv = s.room->getRoomStats().bps_received;
    CHECK(recv >= 2000000);

    // The member's moving test picture.
    CHECK(s.screenRec.ev.waitHas("pubscr m1#screen1"));
    CHECK_EQ(s.screen->subscribe("m1#screen1"), 0);
    CHECK(s.screenRec.ev.waitHas("subscr 0 m1#screen1"));
    CHECK_EQ(s.screen->attachRender("m1#screen1", a.render), 0);
    CHECK(a.drawsMore());
    CHECK_EQ(s.screen->detachRender(a.render), 0);
    CHECK(!sourceOf(a.render));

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
        CHECK_EQ(ms.frame_rate, row.wantFps);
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

} // namespace

int main(int argc, char **argv)
{
    testThread();
    if (!std::getenv("DISPLAY") || !(dpy = XOpenDisplay(nullptr))) {
        std::printf("SKIP: no X display; run under xvfb-run\n");
        return 0;
    }
    ILYNEngine::setLogParams("verbose", "logs/routing.log");
    {
        View a(1), b(2);
        const int failed = runCases(argc, argv,
                                    {
                                        CASE(camerasReachRenders, a, b),
                                        CASE(screensReachRenders, a, b),
                                        CASE(destroyedWindowStopsItsPublication),
                                        CASE(hugeSizesAreClamped),
                                    });
        if (failed)
            return failed;
    }
    XCloseDisplay(dpy);
    CHECK_EQ(callbacksOnTestThread().load(), 0);
    std::printf("all passed\n");
    return 0;
}
