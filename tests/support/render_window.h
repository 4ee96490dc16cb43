#ifndef RENDER_WINDOW_H
#define RENDER_WINDOW_H

// An X window of the test's own with one render of the engine filling it,
// as a console's video view holds one, and what it shows.

#include <cstdint>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "control/standin_control.h"
#include "engine_check.h"
#include "engine_view.h"
#include "lyn.h"

namespace enginetest {

// Its own connection to the X server, which the window outlives.
struct DisplayConnection {
    Display *connection = XOpenDisplay(nullptr);
    DisplayConnection() { CHECK(connection); }
    DisplayConnection(const DisplayConnection &) = delete;
    DisplayConnection &operator=(const DisplayConnection &) = delete;
    ~DisplayConnection() { XCloseDisplay(connection); }
};

struct RenderWindow : private DisplayConnection, WindowView {
    // At `x` across the screen: windows of two processes must not cover
    // each other where the test reads them.
    explicit RenderWindow(int x = 0)
        : WindowView(connection, x, 0, 320, 240, 1, orvo::lyn::IVideoRenderView::Scale_Fill)
    {
    }
    // The stamp of the test picture the window shows, if it shows one.
    bool stamp(uint32_t *frame, uint64_t *captureUs) const
    {
        XImage *image = XGetImage(dpy, window, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
        CHECK(image && image->bits_per_pixel == 32);
        const bool ok =
            standin::control::readPictureStamp(reinterpret_cast<const uint32_t *>(image->data), w,
                                               h, image->bytes_per_line / 4, frame, captureUs);
        XDestroyImage(image);
        return ok;
    }
    uint32_t pixel(int x, int y) const
    {
        XImage *image = XGetImage(dpy, window, x, y, 1, 1, AllPlanes, ZPixmap);
        CHECK(image);
        const uint32_t p = uint32_t(XGetPixel(image, 0, 0) & 0xFFFFFF);
        XDestroyImage(image);
        return p;
    }
};

} // namespace enginetest

#endif
