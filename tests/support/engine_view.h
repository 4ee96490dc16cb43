#ifndef ENGINE_VIEW_H
#define ENGINE_VIEW_H

// The engine's render in an X window, as a console's video view holds one:
// made and started at once; stopped, deleted and destroyed in that order.

#include <cstdint>

#include <X11/Xlib.h>

#include "control/standin_control.h"
#include "engine_check.h"
#include "lyn.h"

namespace enginetest {

// The part of the window a render draws in, as fractions of its size.
struct RenderArea {
    float left = 0, top = 0, right = 1, bottom = 1;
};

struct EngineView {
    orvo::lyn::IVideoRenderView *view = nullptr;
    orvo::lyn::IVideoRender *render = nullptr;

    explicit EngineView(unsigned long window, int viewId = 1,
                        orvo::lyn::IVideoRenderView::ScalingType type =
                            orvo::lyn::IVideoRenderView::Scale_Aspect_Fit,
                        RenderArea area = RenderArea())
    {
        view = orvo::lyn::IVideoRenderView::CreateVideoRenderView(
            viewId, reinterpret_cast<void *>(uintptr_t(window)), false, false);
        CHECK(view);
        render = view->CreateVideoRender(0, 0, type, area.left, area.top, area.right, area.bottom);
        CHECK(render);
        CHECK_EQ(view->StartRender(0), 0);
    }
    EngineView(const EngineView &) = delete;
    EngineView &operator=(const EngineView &) = delete;
    ~EngineView() { destroy(); }

    void destroy()
    {
        if (!view)
            return;
        view->StopRender(0);
        view->DeleteVideoRender(0);
        orvo::lyn::IVideoRenderView::DestroyVideoRenderView(view);
        view = nullptr;
        render = nullptr;
    }
    // Waits until `n` more pictures have been drawn.
    bool drawsMore(uint64_t n = 3) const
    {
        const uint64_t target = standin::control::framesDrawn(render) + n;
        return waitFor([&] { return standin::control::framesDrawn(render) >= target; });
    }
    standin::control::ViewFigures figures() const { return standin::control::viewFigures(render); }
};

// A top-level X window of the test's own, mapped (the server has said so)
// before the constructor returns.
struct OwnWindow {
    Display *dpy = nullptr;
    Window window = 0;
    int w = 0, h = 0;

    OwnWindow(Display *display, int x, int y, int width, int height)
        : dpy(display), w(width), h(height)
    {
        window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, unsigned(w), unsigned(h), 0,
                                     0, 0);
        XSelectInput(dpy, window, StructureNotifyMask);
        XMapWindow(dpy, window);
        XEvent event;
        do
            XWindowEvent(dpy, window, StructureNotifyMask, &event);
        while (event.type != MapNotify);
        XSync(dpy, False);
    }
    OwnWindow(const OwnWindow &) = delete;
    OwnWindow &operator=(const OwnWindow &) = delete;
    ~OwnWindow()
    {
        XDestroyWindow(dpy, window);
        XSync(dpy, False);
    }
};

// A window of the test's own with the engine's render in it; the render
// goes before its window.
struct WindowView : OwnWindow, EngineView {
    WindowView(Display *display, int x, int y, int width, int height, int viewId = 1,
               orvo::lyn::IVideoRenderView::ScalingType type =
                   orvo::lyn::IVideoRenderView::Scale_Aspect_Fit)
        : OwnWindow(display, x, y, width, height), EngineView(window, viewId, type)
    {
    }
};

} // namespace enginetest

#endif
