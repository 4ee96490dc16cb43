// Drawing into real X windows: run under a virtual X server (xvfb-run).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/standin_control.h"
#include "engine_check.h"
#include "engine_view.h"
#include "media/frame.h"
#include "media/media.h"
#include "media/x11.h"
#include "private_xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace standin;
using enginetest::EngineView;
using orvo::lyn::IVideoRender;
using orvo::lyn::IVideoRenderView;

namespace {

Display *dpy = nullptr;

constexpr unsigned long kWhite = 0xFFFFFF;
constexpr unsigned long kRed = 0xFF0000;
constexpr unsigned long kBlue = 0x0000FF;

Window makeWindow(int x, int y, int w, int h, unsigned long background, Window parent = 0,
                  const char *name = nullptr, bool map = true)
{
    if (!parent)
        parent = DefaultRootWindow(dpy);
    Window window =
        XCreateSimpleWindow(dpy, parent, x, y, unsigned(w), unsigned(h), 0, 0, background);
    if (name)
        XStoreName(dpy, window, name);
    XSelectInput(dpy, window, StructureNotifyMask);
    if (map) {
        XMapWindow(dpy, window);
        XEvent event;
        do
            XWindowEvent(dpy, window, StructureNotifyMask, &event);
        while (event.type != MapNotify);
    }
    XSync(dpy, False);
    return window;
}

struct Shot {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
    bool operator==(const Shot &o) const { return w == o.w && h == o.h && px == o.px; }
};

Shot shot(Window window)
{
    XWindowAttributes a;
    XGetWindowAttributes(dpy, window, &a);
    Shot s;
    s.w = a.width;
    s.h = a.height;
    XImage *image =
        XGetImage(dpy, window, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    CHECK(image);
    s.px.resize(size_t(s.w) * s.h);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
            s.px[size_t(y) * s.w + x] = uint32_t(XGetPixel(image, x, y) & 0xFFFFFF);
    XDestroyImage(image);
    return s;
}

bool isBlack(uint32_t p)
{
    return ((p >> 16) & 0xFF) < 24 && ((p >> 8) & 0xFF) < 24 && (p & 0xFF) < 24;
}

// All pixels of the rectangle black?
bool blackRect(const Shot &s, int x0, int y0, int x1, int y1)
{
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (!isBlack(s.at(x, y)))
                return false;
    return true;
}

bool noBlack(const Shot &s, int x0, int y0, int x1, int y1)
{
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (isBlack(s.at(x, y)))
                return false;
    return true;
}

size_t colours(const Shot &s)
{
    return std::set<uint32_t>(s.px.begin(), s.px.end()).size();
}

// A view with one full-window render, as the console makes it.
void patternFlows()
{
    Window window = makeWindow(0, 0, 381, 201, kWhite);
    EngineView v(window);
    auto source = makeTestPattern("Test camera 1", 640, 480, 30);
    CHECK(attachSource(v.render, source));
    CHECK(sourceOf(v.render) == source);
    CHECK(v.drawsMore(2));
    const Shot first = shot(window);
    // Test pictures are made on their own thread, which a loaded machine
    // may hold up for a few draws: wait for the picture to move.
    CHECK_WAIT(!(shot(window) == first));
    // Colour bars, a grey ramp, text: far from a flat picture.
    CHECK(colours(first) > 50);
    CHECK(blackRect(first, 0, 0, 50, 201));
    CHECK_WAIT(source->framesProduced() >= 7);
    CHECK_EQ(source->width(), 640);
    CHECK_EQ(source->fps(), 30);
    v.destroy();
    XDestroyWindow(dpy, window);
}

// A 4:3 source whose top quarter is red and the rest blue, made by capturing
// a window, so that each scaling mode has an exact expected layout.
void scalingModes()
{
    Window picture = makeWindow(700, 0, 320, 240, kBlue);
    makeWindow(0, 0, 320, 60, kRed, picture);
    Window window = makeWindow(0, 250, 381, 201, kWhite);
    EngineView v(window);
    auto source = makeScreenCapture(picture, 320, 240, 15);
    CHECK(attachSource(v.render, source));

    struct Case {
        IVideoRenderView::ScalingType type;
        bool sideBars;
        int redRows; // at the middle column
    };
    // Fill and Fit keep the whole height (60/240 of 201 rows are red); Full
    // scales by the width (381/320) and crops 36 source rows off the top.
    const Case cases[] = {{IVideoRenderView::Scale_Fill, false, 50},
                          {IVideoRenderView::Scale_Aspect_Fit, true, 50},
                          {IVideoRenderView::Scale_Aspect_Full, false, 29}};
    for (const Case &c : cases) {
        std::printf("   scaling type %d\n", int(c.type));
        CHECK(v.view->SetScalingType(0, c.type));
        CHECK(v.drawsMore(2));
        const Shot s = shot(window);
        int red = 0;
        for (int y = 0; y < s.h; ++y)
            red += s.at(190, y) == kRed;
        CHECK(red >= c.redRows - 3 && red <= c.redRows + 3);
        // A 268-pixel wide picture in the middle: bars of 56 pixels each side.
        CHECK_EQ(blackRect(s, 0, 0, 50, 201), c.sideBars);
        CHECK_EQ(blackRect(s, 335, 0, 381, 201), c.sideBars);
        CHECK(noBlack(s, 60, 0, 320, 201));
    }
    CHECK(!v.view->SetScalingType(0, IVideoRenderView::ScalingType(7)));
    CHECK(!v.view->SetScalingType(5, IVideoRenderView::Scale_Fill));
    v.destroy();
    XDestroyWindow(dpy, picture);
    XDestroyWindow(dpy, window);
}

// A picture shown at its own size is copied rather than blended: the copy
// must give what the blends give, land where the bars leave room, and
// leave the bars and whatever lies outside the rectangle asked for alone.
void unscaledIsCopy()
{
    struct Case {
        int sw, sh, dw, dh, mode;
        bool unscaled;
        FrameRect part; // relative to the picture; empty for the whole
    };
    const Case cases[] = {
        {320, 240, 320, 240, kScaleFill, true, {}},
        {320, 240, 320, 240, kScaleAspectFit, true, {}},
        {320, 240, 320, 240, kScaleAspectFull, true, {}},
        {321, 241, 321, 241, kScaleAspectFit, true, {}}, // odd sizes
        {320, 240, 320, 250, kScaleAspectFit, true, {}}, // bars above and below
        {320, 240, 330, 240, kScaleAspectFit, true, {}}, // bars left and right
        {320, 240, 320, 240, kScaleFill, true, {17, 33, 101, 57}},
        {320, 240, 320, 250, kScaleAspectFit, true, {0, 200, 320, 40}},
        {320, 240, 330, 250, kScaleAspectFit, false, {}},  // enlarged by 1/32
        {320, 240, 321, 240, kScaleFill, false, {}},       // stretched by one column
        {320, 240, 320, 250, kScaleAspectFull, false, {}}, // cropped and enlarged
    };
    constexpr uint32_t kUntouched = 0x123456;
    for (const Case &c : cases) {
        std::printf("   %dx%d into %dx%d, mode %d\n", c.sw, c.sh, c.dw, c.dh, c.mode);
        std::vector<uint32_t> src(size_t(c.sw) * c.sh);
        uint32_t seed = 12345;
        for (uint32_t &p : src) {
            seed = seed * 1103515245u + 12345u;
            p = (seed >> 5) & 0xFFFFFF;
        }
        ScalePlan copying;
        CHECK(planScale(copying, c.sw, c.sh, c.dw, c.dh, c.mode));
        CHECK_EQ(copying.unscaled, c.unscaled);
        ScalePlan blending = copying;
        blending.unscaled = false;
        const FrameRect r = c.part.w ? c.part : FrameRect{0, 0, copying.outW, copying.outH};
        std::vector<uint32_t> copied(size_t(c.dw) * c.dh, kUntouched), blended = copied;
        scaleRect(copying, src.data(), c.sw, copied.data(), c.dw, r.x, r.y, r.x + r.w, r.y + r.h);
        scaleRect(blending, src.data(), c.sw, blended.data(), c.dw, r.x, r.y, r.x + r.w, r.y + r.h);
        CHECK(copied == blended);
        if (!c.unscaled)
            continue;
        int wrong = 0;
        for (int y = 0; y < c.dh; ++y)
            for (int x = 0; x < c.dw; ++x) {
                const int px = x - copying.outX, py = y - copying.outY;
                const bool inside = px >= r.x && px < r.x + r.w && py >= r.y && py < r.y + r.h;
                const uint32_t expected = inside ? src[size_t(py) * c.sw + px] : kUntouched;
                if (copied[size_t(y) * c.dw + x] != expected && wrong++ == 0)
                    std::fprintf(stderr, "   first wrong pixel at %d,%d\n", x, y);
            }
        CHECK_EQ(wrong, 0);
    }
}

void noSourceClears()
{
    Window window = makeWindow(0, 500, 200, 100, kWhite);
    // The right half only: the left half keeps the window's own background.
    EngineView v(window, 1, IVideoRenderView::Scale_Fill, {0.5f, 0.f, 1.f, 1.f});
    CHECK_WAIT(blackRect(shot(window), 100, 0, 200, 100));
    CHECK_EQ(shot(window).at(50, 50), kWhite);

    auto source = makeTestPattern("Test camera 2", 320, 240, 30);
    CHECK(attachSource(v.render, source));
    CHECK(v.drawsMore(1));
    CHECK(!blackRect(shot(window), 100, 0, 200, 100));
    CHECK(attachSource(v.render, nullptr));
    CHECK(sourceOf(v.render) == nullptr);
    CHECK_WAIT(blackRect(shot(window), 100, 0, 200, 100));

    // One source in two renders: detaching it everywhere clears both.
    Window other = makeWindow(250, 500, 200, 100, kWhite);
    EngineView w(other);
    CHECK(attachSource(v.render, source));
    CHECK(attachSource(w.render, source));
    CHECK(v.drawsMore(2) && w.drawsMore(2));
    detachSourceEverywhere(source);
    CHECK(sourceOf(v.render) == nullptr && sourceOf(w.render) == nullptr);
    CHECK_WAIT(blackRect(shot(window), 100, 0, 200, 100) && blackRect(shot(other), 0, 0, 200, 100));
    CHECK_EQ(shot(window).at(50, 50), kWhite);
    v.destroy();
    w.destroy();
    XDestroyWindow(dpy, window);
    XDestroyWindow(dpy, other);
}

void pausedKeepsPicture()
{
    Window window = makeWindow(0, 0, 381, 201, kWhite);
    Window control = makeWindow(400, 0, 160, 120, kWhite);
    EngineView v(window), c(control);
    auto source = makeTestPattern("Paused", 640, 480, 30);
    auto running = makeTestPattern("Running", 160, 120, 30);
    CHECK(attachSource(v.render, source) && attachSource(c.render, running));
    CHECK(v.drawsMore(3));
    source->setPaused(true);
    // A frame already in the making when pausing may still land.
    CHECK(c.drawsMore(3));
    const uint64_t produced = source->framesProduced();
    const Shot before = shot(window);
    CHECK(c.drawsMore(10));
    CHECK_EQ(source->framesProduced(), produced);
    CHECK(shot(window) == before);
    CHECK(!blackRect(before, 60, 0, 320, 201));

    // Running frames only redrew what changed; drawn whole, the same frame
    // must look exactly the same.
    // Counted before the change: with the source paused, the redraw it
    // causes is the only frame to come.
    uint64_t drawn = framesDrawn(v.render);
    CHECK(v.view->SetScalingType(0, IVideoRenderView::Scale_Fill));
    CHECK_WAIT(framesDrawn(v.render) > drawn);
    CHECK(!(shot(window) == before));
    drawn = framesDrawn(v.render);
    CHECK(v.view->SetScalingType(0, IVideoRenderView::Scale_Aspect_Fit));
    CHECK_WAIT(framesDrawn(v.render) > drawn);
    CHECK(shot(window) == before);

    source->setPaused(false);
    CHECK(v.drawsMore(2));
    CHECK(source->framesProduced() > produced);
    v.destroy();
    c.destroy();
    XDestroyWindow(dpy, window);
    XDestroyWindow(dpy, control);
}

void formatChange()
{
    Window window = makeWindow(0, 0, 381, 201, kWhite);
    EngineView v(window, IVideoRenderView::Scale_Aspect_Fit);
    auto source = makeTestPattern("Format", 640, 480, 30);
    CHECK(attachSource(v.render, source));
    CHECK(v.drawsMore(2));
    CHECK(blackRect(shot(window), 0, 0, 50, 201));
    // 16:9 in a 381x201 window fits almost exactly: no side bars left.
    source->setFormat(1280, 720, 15);
    CHECK_EQ(source->width(), 1280);
    CHECK_EQ(source->fps(), 15);
    CHECK_WAIT(!blackRect(shot(window), 0, 0, 50, 201));
    v.destroy();
    XDestroyWindow(dpy, window);
}

void followsWindowSize()
{
    // A window resized by its owner is followed without being told.
    Window window = makeWindow(0, 0, 200, 100, kWhite);
    EngineView v(window, IVideoRenderView::Scale_Fill);
    auto source = makeTestPattern("Resize", 320, 240, 30);
    CHECK(attachSource(v.render, source));
    CHECK(v.drawsMore(1));
    XResizeWindow(dpy, window, 300, 150);
    XSync(dpy, False);
    CHECK_WAIT(shot(window).at(290, 50) != kWhite);
    CHECK_EQ(v.view->UpdateWindowSize(false), 0);

    // The console never resizes its video window: UpdateWindowSize makes it
    // fill its parent (the video widget).
    Window parent = makeWindow(400, 0, 300, 150, kWhite);
    Window child = makeWindow(0, 0, 200, 100, kWhite, parent, "VE MM Local Window");
    EngineView inner(child, IVideoRenderView::Scale_Fill);
    XResizeWindow(dpy, parent, 360, 180);
    XSync(dpy, False);
    CHECK_EQ(inner.view->UpdateWindowSize(false), 0);
    XWindowAttributes a;
    CHECK(XGetWindowAttributes(dpy, child, &a));
    CHECK_EQ(a.width, 360);
    CHECK_EQ(a.height, 180);
    CHECK_WAIT(blackRect(shot(child), 0, 0, 360, 180));
    // From then on it follows the parent by itself.
    XResizeWindow(dpy, parent, 250, 120);
    XSync(dpy, False);
    CHECK_WAIT(XGetWindowAttributes(dpy, child, &a) && a.width == 250 && a.height == 120);
    v.destroy();
    inner.destroy();
    XDestroyWindow(dpy, window);
    XDestroyWindow(dpy, parent);
}

void destroyWhileDrawing()
{
    auto source = makeTestPattern("Shared", 640, 480, 60);
    for (int round = 0; round < 12; ++round) {
        Window window = makeWindow(0, 0, 381, 241, kWhite);
        auto *view = IVideoRenderView::CreateVideoRenderView(
            2, reinterpret_cast<void *>(uintptr_t(window)), false, false);
        IVideoRender *render =
            view->CreateVideoRender(1, 0, IVideoRenderView::Scale_Aspect_Fit, 0, 0, 1, 1);
        CHECK(render);
        CHECK(!view->CreateVideoRender(1, 0, IVideoRenderView::Scale_Fill, 0, 0, 1, 1));
        view->StartRender(1);
        CHECK(attachSource(render, source));
        CHECK_WAIT(framesDrawn(render) >= 1);

        // Another thread keeps routing streams, as the room side does.
        std::atomic<bool> stop{false};
        std::thread router([&] {
            while (!stop) {
                attachSource(render, source);
                sourceOf(render);
                framesDrawn(render);
                detachSourceEverywhere(source);
            }
        });
        if (round % 2)
            IVideoRenderView::DestroyVideoRenderView(view);
        else {
            // Even rounds tear down as the console does, render first.
            view->StopRender(1);
            CHECK_EQ(view->DeleteVideoRender(1), 0);
            CHECK(!isLiveRender(render));
            CHECK(view->DeleteVideoRender(1) != 0);
            IVideoRenderView::DestroyVideoRenderView(view);
        }
        stop = true;
        router.join();
        CHECK(!isLiveRender(render));
        CHECK(!attachSource(render, source));
        CHECK(sourceOf(render) == nullptr);
        CHECK_EQ(framesDrawn(render), uint64_t(0));
        XDestroyWindow(dpy, window);
    }
    XSync(dpy, False);
}

int ownErrors = 0;

void vanishedWindow()
{
    const int ownBefore = ownErrors;
    Window doomed = makeWindow(0, 0, 381, 261, kWhite);
    Window survivor = makeWindow(400, 0, 160, 120, kWhite);
    EngineView gone(doomed), alive(survivor);
    auto source = makeTestPattern("Gone", 640, 480, 60);
    CHECK(attachSource(gone.render, source) && attachSource(alive.render, source));
    CHECK(gone.drawsMore(2));
    XDestroyWindow(dpy, doomed);
    XSync(dpy, False);
    // The view notices; drawing elsewhere goes on.
    CHECK_WAIT(gone.view->UpdateWindowSize(false) != 0);
    const uint64_t drawn = framesDrawn(gone.render);
    CHECK(alive.drawsMore(10));
    CHECK_EQ(framesDrawn(gone.render), drawn);
    CHECK(gone.view->SetScalingType(0, IVideoRenderView::Scale_Fill));
    CHECK(isLiveRender(gone.render));
    gone.destroy();
    alive.destroy();

    // Windows that never existed: a view that draws nothing.
    for (unsigned long bogus : {0ul, 0x7ffffffful}) {
        EngineView none(bogus);
        CHECK(attachSource(none.render, source));
        CHECK(none.view->UpdateWindowSize(false) != 0);
        none.destroy();
    }
    XDestroyWindow(dpy, survivor);
    XSync(dpy, False);
    // The engine's own X errors stayed with the engine.
    CHECK_EQ(ownErrors, ownBefore);
}

void screensAreListed()
{
    Window named = makeWindow(100, 600, 150, 90, kWhite, 0, "tst_engine_render window");
    Window hidden = makeWindow(300, 600, 50, 50, kWhite, 0, "hidden window", false);
    Window utf8 = makeWindow(400, 600, 60, 40, kWhite);
    const std::string utf8Name = "窗口 \xC3\xBC";
    XChangeProperty(dpy, utf8, XInternAtom(dpy, "_NET_WM_NAME", False),
                    XInternAtom(dpy, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(utf8Name.data()), int(utf8Name.size()));
    XSync(dpy, False);

    const std::vector<ScreenInfo> screens = listScreens();
    const ScreenInfo *root = nullptr, *mine = nullptr, *unicode = nullptr;
    for (const ScreenInfo &s : screens) {
        if (s.xwindow == DefaultRootWindow(dpy))
            root = &s;
        if (s.xwindow == named)
            mine = &s;
        if (s.xwindow == utf8)
            unicode = &s;
        CHECK(s.xwindow != hidden);
        CHECK(!s.name.empty());
    }
    CHECK(root && root->desktop);
    const std::string expected = "Screen 0 (" + std::to_string(DisplayWidth(dpy, 0)) + "x" +
                                 std::to_string(DisplayHeight(dpy, 0)) + ")";
    CHECK_EQ(root->name, expected);
    CHECK(mine && !mine->desktop);
    CHECK_EQ(mine->name, std::string("tst_engine_render window"));
    CHECK_EQ(mine->width, 150);
    CHECK_EQ(mine->height, 90);
    CHECK(unicode && unicode->name == utf8Name);
    CHECK(screens.front().desktop);
    XDestroyWindow(dpy, named);
    XDestroyWindow(dpy, hidden);
    XDestroyWindow(dpy, utf8);
    XSync(dpy, False);
}

void arguments()
{
    Window window = makeWindow(0, 0, 100, 100, kWhite);
    auto *view = IVideoRenderView::CreateVideoRenderView(
        1, reinterpret_cast<void *>(uintptr_t(window)), false, false);
    CHECK(!view->CreateVideoRender(0, 0, IVideoRenderView::ScalingType(0), 0, 0, 1, 1));
    CHECK(!view->CreateVideoRender(0, 0, IVideoRenderView::Scale_Fill, 0.5f, 0, 0.5f, 1));
    CHECK(!view->CreateVideoRender(0, 0, IVideoRenderView::Scale_Fill, 0, 0, 1.5f, 1));
    CHECK(view->StartRender(3) != 0);
    CHECK(view->StopRender(3) != 0);
    CHECK(!isLiveRender(nullptr));
    CHECK(!attachSource(nullptr, makeTestPattern("x", 16, 16, 1)));
    IVideoRenderView::DestroyVideoRenderView(view);
    XDestroyWindow(dpy, window);
    XSync(dpy, False);
}

int countOwnError(Display *, XErrorEvent *)
{
    ++ownErrors;
    return 0;
}

// X errors on a connection that is not the engine's still reach the handler
// its owner installed, whatever the engine installed since.
void errorHandlerChains()
{
    Window window = makeWindow(0, 0, 50, 50, kWhite);
    EngineView v(window);
    XWindowAttributes a;
    const int before = ownErrors;
    CHECK(!XGetWindowAttributes(dpy, 0x7ffffffe, &a));
    CHECK_EQ(ownErrors, before + 1);
    v.destroy();
    XDestroyWindow(dpy, window);
    XSync(dpy, False);
}

void mediaShutsDown()
{
    Window window = makeWindow(0, 0, 200, 150, kWhite);
    EngineView v(window, IVideoRenderView::Scale_Fill);
    auto source = makeTestPattern("Shutdown", 320, 240, 30);
    CHECK(attachSource(v.render, source));
    CHECK(v.drawsMore(2));
    shutdownMedia();
    // Everything detached, and the area cleared rather than left frozen.
    CHECK(sourceOf(v.render) == nullptr);
    CHECK(blackRect(shot(window), 0, 0, 200, 150));
    const uint64_t produced = source->framesProduced();
    // Drawing starts again with the next stream.
    CHECK(attachSource(v.render, source));
    CHECK(v.drawsMore(2));
    CHECK(source->framesProduced() > produced);
    v.destroy();
    XDestroyWindow(dpy, window);
    XSync(dpy, False);
}

// Visuals other than 32-bit 0xRRGGBB go through a per-pixel conversion.
void otherPixelFormats()
{
    Visual visual{};
    visual.c_class = TrueColor;
    visual.red_mask = 0xF800;
    visual.green_mask = 0x07E0;
    visual.blue_mask = 0x001F;
    visual.bits_per_rgb = 6;
    bool tryShm = false;
    PixelImage image;
    CHECK(image.create(dpy, &visual, 16, 4, 1, &tryShm));
    CHECK(!image.direct());
    const uint32_t in[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0x808080};
    image.storeFrom(in, 4);
    CHECK_EQ(XGetPixel(image.image, 0, 0), 0xF800ul);
    CHECK_EQ(XGetPixel(image.image, 1, 0), 0x07E0ul);
    CHECK_EQ(XGetPixel(image.image, 2, 0), 0x001Ful);
    // 0x80 keeps its top 5 and 6 bits: 0x10, 0x20, 0x10.
    CHECK_EQ(XGetPixel(image.image, 3, 0), 0x8410ul);
    image.destroy(dpy);
}

// A view that cannot be seen draws nothing, whichever window hides it (a
// background tab page is an unmapped ancestor, a minimised window an
// unmapped top level), and shows the current picture once it can be seen.
// A second view of the same stream, always visible, is the clock.
void hiddenViewsDrawNothing()
{
    using standin::control::framesDrawn;
    const Window clockWindow = makeWindow(600, 600, 160, 120, kWhite);
    EngineView clock(clockWindow);
    auto source = makeTestPattern("Hidden", 320, 240, 30);
    CHECK(attachSource(clock.render, source));
    auto clockDraws = [&](uint64_t n) {
        const uint64_t target = framesDrawn(clock.render) + n;
        CHECK_WAIT(framesDrawn(clock.render) >= target);
    };

    // Reparented: a window manager puts the top-level window into a frame
    // of its own after the view started, and then hides the frame.
    enum Hide { OwnWindow, Page, TopLevel, Reparented };
    for (const Hide hide : {OwnWindow, Page, TopLevel, Reparented}) {
        std::printf("   hidden by %s\n", hide == OwnWindow  ? "its own window"
                                         : hide == Page     ? "its page"
                                         : hide == TopLevel ? "its top-level window"
                                                            : "a frame put around it later");
        const Window top = makeWindow(0, 0, 400, 300, kWhite);
        const Window page = makeWindow(0, 0, 400, 300, kWhite, top);
        const Window window = makeWindow(10, 10, 320, 240, kWhite, page);
        EngineView v(window);
        CHECK(attachSource(v.render, source));
        CHECK(v.drawsMore(3));
        Window frame = 0;
        if (hide == Reparented) {
            frame = makeWindow(0, 0, 410, 310, kWhite);
            XReparentWindow(dpy, top, frame, 5, 5);
            XSync(dpy, False);
            CHECK(v.drawsMore(3));
        }

        const Window hidden = hide == OwnWindow  ? window
                              : hide == Page     ? page
                              : hide == TopLevel ? top
                                                 : frame;
        XUnmapWindow(dpy, hidden);
        XSync(dpy, False);
        // Within a few frames the view notices; after that it draws nothing
        // while the other view of the same stream goes on.
        clockDraws(6);
        const uint64_t whileHidden = framesDrawn(v.render);
        clockDraws(20);
        CHECK_EQ(framesDrawn(v.render), whileHidden);

        XMapWindow(dpy, hidden);
        XSync(dpy, False);
        CHECK_WAIT(framesDrawn(v.render) >= whileHidden + 2);
        // What it shows is the stream's picture, not the window's white.
        const Shot s = shot(window);
        CHECK(colours(s) > 50);
        v.destroy();
        XDestroyWindow(dpy, frame ? frame : top);
        XSync(dpy, False);
    }
    clock.destroy();
    XDestroyWindow(dpy, clockWindow);
    XSync(dpy, False);
}

bool near(uint32_t p, uint32_t q, int tolerance)
{
    for (int shift : {16, 8, 0}) {
        if (std::abs(int((p >> shift) & 0xFF) - int((q >> shift) & 0xFF)) > tolerance)
            return false;
    }
    return true;
}

// The picture `source` makes now, drawn on this thread as the drawing
// thread would draw it.
const Frame *drawNow(const std::shared_ptr<VideoSource> &source)
{
    auto *drawn = dynamic_cast<SourceBase *>(source.get());
    CHECK(drawn);
    MediaClock::time_point due;
    return drawn->advance(MediaClock::now(), &due);
}

// Samples at the middle of each of four equal columns, at mid-height.
bool showsColumns(const Frame *f, const uint32_t (&expected)[4], int tolerance)
{
    if (!f || f->width <= 0 || (!f->held && f->pixels.size() != size_t(f->width) * f->height))
        return false;
    for (int i = 0; i < 4; ++i) {
        const int x = (2 * i + 1) * f->width / 8;
        if (!near(f->data()[size_t(f->height / 2) * f->stride() + x], expected[i], tolerance))
            return false;
    }
    return true;
}

// A window of four coloured columns, captured by GStreamer's X source: its
// colours come through the codec the loopback member's copy goes through,
// a change of the window shows in the running capture, and an area of the
// window is captured alone.
void windowCaptureThroughCodec()
{
    Window picture = makeWindow(700, 300, 320, 240, 0x000000);
    const unsigned long columns[4] = {kRed, 0x00FF00, kBlue, kWhite};
    Window bars[4];
    for (int i = 0; i < 4; ++i)
        bars[i] = makeWindow(i * 80, 0, 80, 240, columns[i], picture);
    const uint32_t expected[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

    auto capture = makeScreenCapture(picture, 320, 240, 15);
    CHECK_WAIT(showsColumns(drawNow(capture), expected, 0));
    for (const orvo::lyn::VideoCodec codec : {orvo::lyn::codec_vp8, orvo::lyn::codec_h264}) {
        std::printf("   codec %d\n", int(codec));
        auto copy = makeCodecCopy(capture, codec, 800000);
        CHECK_WAIT(showsColumns(drawNow(copy), expected, 40));
        CHECK_EQ(drawNow(copy)->width, 320);
    }

    // The second column turns yellow while the capture runs.
    XSetWindowBackground(dpy, bars[1], 0xFFFF00);
    XClearWindow(dpy, bars[1]);
    XSync(dpy, False);
    const uint32_t changed[4] = {0xFF0000, 0xFFFF00, 0x0000FF, 0xFFFFFF};
    CHECK_WAIT(showsColumns(drawNow(capture), changed, 0));

    // The blue column's top quarter, alone, fills a picture of its shape.
    CaptureArea area;
    area.x = 160;
    area.y = 0;
    area.width = 80;
    area.height = 60;
    auto part = makeScreenCapture(picture, 160, 120, 15, area);
    const uint32_t blue[4] = {0x0000FF, 0x0000FF, 0x0000FF, 0x0000FF};
    CHECK_WAIT(showsColumns(drawNow(part), blue, 0));
    CHECK_EQ(drawNow(part)->width, 160);
    XDestroyWindow(dpy, picture);
    XSync(dpy, False);
}

// A capture that cannot run (here: its display cannot be opened) says so
// once through its failure handler and shows nothing.
void captureFailureIsTold()
{
    Window picture = makeWindow(700, 300, 64, 48, kRed);
    // The engine's own window questions use the real display from here on.
    CHECK(!isRootWindow(picture));
    const std::string display = std::getenv("DISPLAY");
    setenv("DISPLAY", ":54321", 1);
    std::atomic<int> failures{0};
    std::string why;
    std::mutex mutex;
    auto capture = makeScreenCapture(picture, 64, 48, 15, CaptureArea(), [&](const std::string &w) {
        std::lock_guard<std::mutex> lock(mutex);
        why = w;
        ++failures;
    });
    setenv("DISPLAY", display.c_str(), 1);
    CHECK_WAIT(failures.load() == 1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        CHECK(why.find("X display") != std::string::npos);
    }
    const Frame *f = drawNow(capture);
    CHECK(!f || f->pixels.empty() || f->pixels[0] == 0);
    CHECK_EQ(failures.load(), 1);
    capture.reset();
    XDestroyWindow(dpy, picture);
    XSync(dpy, False);
}

} // namespace

int main(int argc, char **argv)
{
    // Windows that tests beside this one show on the shared display would
    // cover the windows photographed here.
    PrivateXServer xserver;
    if (!xserver.start("1280x1024x24"))
        std::fprintf(stderr, "no private X server: screenshots use the shared display\n");
    XSetErrorHandler(countOwnError);
    dpy = XOpenDisplay(nullptr);
    if (!dpy)
        skipTest("no X display: run under xvfb-run");
    const int failed = runCases(argc, argv,
                                {
                                    CASE(patternFlows),
                                    CASE(scalingModes),
                                    CASE(unscaledIsCopy),
                                    CASE(noSourceClears),
                                    CASE(pausedKeepsPicture),
                                    CASE(formatChange),
                                    CASE(followsWindowSize),
                                    CASE(destroyWhileDrawing),
                                    CASE(vanishedWindow),
                                    CASE(screensAreListed),
                                    CASE(arguments),
                                    CASE(errorHandlerChains),
                                    CASE(otherPixelFormats),
                                    CASE(mediaShutsDown),
                                    CASE(hiddenViewsDrawNothing),
                                    CASE(windowCaptureThroughCodec),
                                    CASE(captureFailureIsTold),
                                });
    if (failed)
        return failed;
    shutdownMedia();
    XCloseDisplay(dpy);
    std::printf("all render tests passed\n");
    return 0;
}
