/*
 * Opens an X connection for one video window, creates the window on it and returns once the server
 * reports it mapped. Xlib requests are asynchronous, so a temporary error handler collects
 * refusals in file-level state, and a sync brings them in before that state is read. The handler
 * is process-wide and the state shared, so creations have to run one at a time. A failure prints
 * its reason once per process and leaves the out parameters unwritten.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "nativewindow.h"

#include <QDebug>

#include <cstdio>

namespace {

// Errors of our own requests are collected here while the window is made;
// any other connection's errors go to whichever handler was installed before.
Display *g_checkedDisplay = nullptr;
int g_checkedError = 0;
XErrorHandler g_previousHandler = nullptr;

int checkingErrorHandler(Display *display, XErrorEvent *event)
{
    if (display == g_checkedDisplay) {
        // Keeps the first error, as later ones may only follow from it: a refused colormap makes
        // the window request that uses it fail too.
        if (!g_checkedError)
            g_checkedError = event->error_code;
        return 0;
    }
    return g_previousHandler ? g_previousHandler(display, event) : 0;
}

// One line per kind of failure and process is enough: every view meets it.
void tellOnce(int reason, const char *text)
{
    static bool told[4] = {};
    // The reason is the creation's return code, 1 to 3, used as index: a second window failing
    // with 2 finds told[2] set and prints nothing.
    if (reason >= 0 && reason < 4 && !told[reason]) {
        told[reason] = true;
        std::fputs(text, stderr);
    }
}

} // namespace

int OrvoLynCreateWindow(Window *outWindow, Display **outDisplay, int winNum, int width, int height,
                        Window parent)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        tellOnce(1, "lyn_howtodo: cannot open the X display; video views stay empty\n");
        return 1;
    }
    const int screen = DefaultScreen(display);

    XVisualInfo vinfo;
    if (!XMatchVisualInfo(display, screen, 24, TrueColor, &vinfo)) {
        tellOnce(2, "lyn_howtodo: the X display offers no 24-bit TrueColor visual; video views "
                    "stay empty\n");
        XCloseDisplay(display);
        return 2;
    }
    qDebug() << "Screen visual info match!";

    const Window inside = parent ? parent : RootWindow(display, screen);

    // Set up before the first request to be checked, so a refused colormap counts as well as a
    // refused window.
    g_checkedDisplay = display;
    g_checkedError = 0;
    g_previousHandler = XSetErrorHandler(checkingErrorHandler);

    Colormap colormap = XCreateColormap(display, inside, vinfo.visual, AllocNone);

    XSetWindowAttributes attrs;
    // Border pixel and colormap are given because their defaults come from the parent, which the
    // server rejects with BadMatch when the parent's depth or visual differs.
    attrs.background_pixel = 0;
    attrs.border_pixel = 0;
    attrs.event_mask = StructureNotifyMask | ExposureMask;
    attrs.colormap = colormap;
    const unsigned long valueMask = CWBackPixel | CWBorderPixel | CWEventMask | CWColormap;

    int x = 10, y = 10;
    if (winNum == 0) {
        x = 0;
        y = 0;
    } else if (winNum == 1) {
        x = 300;
        y = 200;
    }

    Window window = XCreateWindow(display, inside, x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, vinfo.depth, InputOutput,
                                  vinfo.visual, valueMask, &attrs);
    // A refused window would otherwise only show up as an asynchronous error
    // that ends the process.
    XSync(display, 0);
    const int error = g_checkedError;
    XSetErrorHandler(g_previousHandler);
    g_checkedDisplay = nullptr;
    if (error) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "lyn_howtodo: the X server refused a video window (error %d); video views "
                      "stay empty\n",
                      error);
        tellOnce(3, text);
        // Closing the connection also frees the colormap created on it.
        XCloseDisplay(display);
        return 3;
    }

    qDebug() << "_display:" << static_cast<void *>(display)
             << "\n _window:" << static_cast<qulonglong>(window) << "\n";

    const char *name = winNum == 0   ? "VE MM Local Window"
                       : winNum == 1 ? "VE MM Remote Window"
                                     : nullptr;
    if (name) {
        XStoreName(display, window, name);
        XSetIconName(display, window, name);
    }

    // Replaces the creation mask, so Expose events stop; StructureNotifyMask has to stay, as the
    // loop below waits for MapNotify and discards what arrives before it.
    XSelectInput(display, window, StructureNotifyMask);
    XMapWindow(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && event.xmap.window == window)
            break;
    }

    *outWindow = window;
    *outDisplay = display;
    return 0;
}
