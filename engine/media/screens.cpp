/*
 * Lists the screens and the visible, named windows, and answers whether a window exists or is a
 * screen's root. The three public functions each get the shared X connection from watchDisplay
 * along with a lock they hold until they return. The helpers take that connection and do no
 * locking, so they must run under the caller's lock; calling one public function from another
 * would deadlock.
 */
#include <algorithm>
#include <mutex>

#include "media.h"
#include "x11.h"

#include <X11/Xatom.h>

namespace standin {
namespace {

bool viewable(Display *display, Window window, XWindowAttributes *attributes)
{
    // Input-only windows have no pixels to show, and IsViewable also requires every ancestor to be
    // mapped.
    return XGetWindowAttributes(display, window, attributes) &&
           attributes->c_class == InputOutput && attributes->map_state == IsViewable;
}

void addWindow(Display *display, Window window, std::vector<ScreenInfo> *out)
{
    XWindowAttributes attributes;
    std::string name;
    if (!viewable(display, window, &attributes) || !fetchWindowName(display, window, &name) ||
        name.empty())
        return;
    for (const ScreenInfo &known : *out)
        if (known.xwindow == window)
            return;
    out->push_back({window, name, false, attributes.width, attributes.height});
}

// The window manager's list of managed windows, if one keeps it.
std::vector<Window> clientList(Display *display, Window root)
{
    std::vector<Window> windows;
    // True asks only for an existing atom, so None means that no client has ever used the name.
    Atom atom = XInternAtom(display, "_NET_CLIENT_LIST", True);
    if (atom == None)
        return windows;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    // The length is in 32-bit units, so at most 4096 windows are read.
    if (XGetWindowProperty(display, root, atom, 0, 4096, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 32) {
        // Xlib returns format 32 items as longs, which are 8 bytes wide on 64-bit Linux, so
        // reading them as 32-bit integers would split the ids.
        const unsigned long *ids = reinterpret_cast<const unsigned long *>(data);
        windows.assign(ids, ids + count);
    }
    if (data)
        XFree(data);
    return windows;
}

std::vector<Window> childrenOf(Display *display, Window window)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (XQueryTree(display, window, &root, &parent, &children, &count) && children)
        result.assign(children, children + count);
    if (children)
        XFree(children);
    return result;
}

// One connection for the questions asked often, kept for the process: a
// connection opened while a screen is captured waits for the frame being
// taken (see x11.h), and the screen list is asked for from the
// console's GUI thread.
Display *watchDisplay(std::unique_lock<std::mutex> &lock)
{
    static std::mutex mutex;
    static Display *display = nullptr;
    static bool tried = false;
    // Taken before the statics are touched and moved into the caller's variable, so it stays held
    // after this returns.
    lock = std::unique_lock<std::mutex>(mutex);
    if (!tried) {
        // Set before the attempt, so a failed connection is not tried again and later calls get
        // null.
        tried = true;
        display = openMediaDisplay("the screen list and the window watch");
    }
    return display;
}

} // namespace

std::vector<ScreenInfo> listScreens()
{
    std::vector<ScreenInfo> result;
    std::unique_lock<std::mutex> lock;
    Display *display = watchDisplay(lock);
    if (!display)
        return result;
    for (int i = 0; i < ScreenCount(display); ++i) {
        const int w = DisplayWidth(display, i), h = DisplayHeight(display, i);
        result.push_back({RootWindow(display, i),
                          "Screen " + std::to_string(i) + " (" + std::to_string(w) + "x" +
                              std::to_string(h) + ")",
                          true, w, h});
    }

    // Screens come from the whole display, but windows only from the default screen.
    const Window root = DefaultRootWindow(display);
    std::vector<Window> managed = clientList(display, root);
    if (!managed.empty()) {
        for (Window window : managed)
            addWindow(display, window, &result);
    } else {
        // No window manager list (there may be no window manager at all):
        // named top-level windows, or the named child of a frame window.
        for (Window top : childrenOf(display, root)) {
            XWindowAttributes attributes;
            if (!viewable(display, top, &attributes))
                continue;
            std::string name;
            // A named top-level window stands for its children, which are then not searched;
            // addWindow checks each inner window's name and visibility itself.
            if (fetchWindowName(display, top, &name) && !name.empty()) {
                addWindow(display, top, &result);
                continue;
            }
            for (Window inner : childrenOf(display, top))
                addWindow(display, inner, &result);
        }
    }
    return result;
}

bool windowExists(unsigned long xwindow)
{
    std::unique_lock<std::mutex> lock;
    Display *display = watchDisplay(lock);
    // Without a connection nothing can be asked, and the window counts as still there rather than
    // closed.
    if (!display)
        return true;
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, xwindow, &attributes) != 0;
}

bool isRootWindow(unsigned long xwindow)
{
    std::unique_lock<std::mutex> lock;
    Display *display = watchDisplay(lock);
    if (!display)
        return false;
    for (int i = 0; i < ScreenCount(display); ++i)
        if (RootWindow(display, i) == xwindow)
            return true;
    return false;
}

} // namespace standin
