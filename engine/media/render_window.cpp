#include <algorithm>
#include <cstdio>

#include "render_view.h"

#include <X11/Xutil.h>

namespace standin {

void RenderViewImpl::bind()
{
    display = openMediaDisplay("drawing");
    if (!display)
        return;
    if (!window) {
        std::fprintf(stderr, "stand-in engine: render view %d has no window to draw into\n", id);
        return;
    }
    XWindowAttributes attributes;
    const uint64_t errorsBefore = mediaErrorCount(display);
    if (!XGetWindowAttributes(display, window, &attributes)) {
        std::fprintf(stderr, "stand-in engine: render view %d: window 0x%lx does not exist\n", id,
                     window);
        return;
    }
    visual = attributes.visual;
    depth = attributes.depth;
    width = attributes.width;
    height = attributes.height;
    // Event masks are per connection: this does not disturb the owner's.
    // A window that becomes viewable again gets a visibility event; one that
    // stops being viewable because an ancestor is unmapped gets none, which
    // is why the ancestors' own map events are watched too.
    XSelectInput(display, window, StructureNotifyMask | ExposureMask | VisibilityChangeMask);
    watchAncestors();
    gc = XCreateGC(display, window, 0, nullptr);
    XSetGraphicsExposures(display, gc, False);
    tryShm = XShmQueryExtension(display);
    XSync(display, False);
    errorsSeen = mediaErrorCount(display);
    usable = errorsSeen == errorsBefore && attributes.c_class == InputOutput;
    if (!usable)
        std::fprintf(stderr, "stand-in engine: render view %d cannot draw into window 0x%lx\n", id,
                     window);
}

// Round trips, one per level: at the start and when a window above ours
// changes hands, as when a window manager frames the top-level window.
void RenderViewImpl::watchAncestors()
{
    std::vector<Window> above;
    for (Window w = window;;) {
        Window root = 0, up = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, w, &root, &up, &children, &count))
            break;
        if (children)
            XFree(children);
        if (!up || up == root)
            break;
        above.push_back(up);
        w = up;
    }
    for (Window w : above)
        if (std::find(ancestors.begin(), ancestors.end(), w) == ancestors.end())
            XSelectInput(display, w, StructureNotifyMask);
    // Windows no longer above ours keep the selection: their events are
    // looked at no more, and the parent followed for its size needs it.
    ancestors = std::move(above);
    recheckViewable = true;
}

RenderImpl *RenderViewImpl::find(uint32 streamId) const
{
    for (RenderImpl *render : renders)
        if (render->streamId == streamId)
            return render;
    return nullptr;
}

void RenderViewImpl::readWindowSize()
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) {
        markGone("it no longer exists");
        return;
    }
    width = attributes.width;
    height = attributes.height;
}

// The owner creates our window inside its widget and never resizes it, so
// once asked to follow the window's size we make the window fill its parent
// (the widget), now and on each later resize of the parent: the owner may
// ask before its own resize has reached the server.
void RenderViewImpl::followParent()
{
    if (!parent) {
        Window root = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count))
            return;
        if (children)
            XFree(children);
        if (parent == root) {
            parent = 0;
            return;
        }
        XSelectInput(display, parent, StructureNotifyMask);
    }
    XWindowAttributes outer;
    if (XGetWindowAttributes(display, parent, &outer))
        fillParent(outer.width, outer.height);
}

void RenderViewImpl::fillParent(int parentWidth, int parentHeight)
{
    XWindowAttributes own;
    if (!XGetWindowAttributes(display, window, &own))
        return;
    const int w = parentWidth - own.x, h = parentHeight - own.y;
    if (w > 0 && h > 0 && (w != own.width || h != own.height)) {
        XResizeWindow(display, window, unsigned(w), unsigned(h));
        XSync(display, False);
        width = w;
        height = h;
    }
}

void RenderViewImpl::pumpEvents(MediaClock::time_point now)
{
    // Asking is a system call per view, and passes come once per picture
    // of any stream: every view is asked no more often than idle views wake.
    const bool ask = now >= nextEventCheck;
    if (ask)
        nextEventCheck = now + kEventInterval;
    while (usable && (ask ? XPending(display) : XEventsQueued(display, QueuedAlready))) {
        XEvent event;
        XNextEvent(display, &event);
        if (parent && event.type == ConfigureNotify && event.xconfigure.window == parent) {
            fillParent(event.xconfigure.width, event.xconfigure.height);
            continue;
        }
        if (event.xany.window != window) {
            if (std::find(ancestors.begin(), ancestors.end(), event.xany.window) == ancestors.end())
                continue;
            if (event.type == ReparentNotify)
                watchAncestors();
            else if (event.type == MapNotify || event.type == UnmapNotify)
                recheckViewable = true;
            continue;
        }
        switch (event.type) {
        case ConfigureNotify:
            width = event.xconfigure.width;
            height = event.xconfigure.height;
            break;
        case Expose:
            if (event.xexpose.count == 0)
                for (RenderImpl *render : renders)
                    render->dirty = true;
            recheckViewable = true;
            break;
        case ReparentNotify:
            watchAncestors();
            break;
        case MapNotify:
        case UnmapNotify:
        case VisibilityNotify:
            recheckViewable = true;
            break;
        case DestroyNotify:
            markGone("it was destroyed");
            break;
        default:
            break;
        }
    }
}

void RenderViewImpl::updateViewable(MediaClock::time_point now)
{
    if (!usable || (!recheckViewable && now < nextViewableCheck))
        return;
    recheckViewable = false;
    nextViewableCheck = now + kViewableInterval;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) {
        markGone("it no longer exists");
        return;
    }
    const bool nowViewable = attributes.map_state == IsViewable;
    if (nowViewable && !viewable) {
        // Shown again: the current picture at once, not the one it last had.
        for (RenderImpl *render : renders)
            render->dirty = true;
    }
    viewable = nowViewable;
}

void RenderViewImpl::checkErrors()
{
    const uint64_t errors = mediaErrorCount(display);
    if (errors == errorsSeen)
        return;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        markGone("it no longer exists");
    errorsSeen = mediaErrorCount(display);
}

void RenderViewImpl::markGone(const char *why)
{
    if (!usable)
        return;
    usable = false;
    std::fprintf(stderr, "stand-in engine: render view %d stops drawing into window 0x%lx: %s\n",
                 id, window, why);
    for (RenderImpl *render : renders)
        releaseImage(render);
}

void RenderViewImpl::releaseImage(RenderImpl *render)
{
    render->image.destroy(display);
    render->scratch.clear();
    render->plan = ScalePlan();
    render->dirty = true;
}
} // namespace standin
