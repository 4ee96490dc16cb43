/*
 * Polls an X display over a connection of its own until a direct child of the root window is
 * viewable and at least 500 pixels wide, or the time runs out. A display that cannot be opened
 * fails at once.
 */
#include "console_process.h"

#include <X11/Xlib.h>

bool ConsoleProcess::waitForMainWindow(const QByteArray &display, int timeoutMs)
{
    Display *x = XOpenDisplay(display.constData());
    if (!x)
        return false;
    const bool mapped = QTest::qWaitFor(
        [x] {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            bool found = false;
            if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
                for (unsigned i = 0; i < count && !found; ++i) {
                    XWindowAttributes a;
                    // A viewable child 300 pixels wide is passed over and the search goes on.
                    found = XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable &&
                            a.width >= 500;
                }
                XFree(children);
            }
            return found;
        },
        timeoutMs);
    XCloseDisplay(x);
    return mapped;
}
