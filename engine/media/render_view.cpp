#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unordered_map>
#include <vector>

// The engine's headers come before Xlib's, whose Status macro clashes with them.
#include "core/errors.h"
#include "frame.h"
#include "render_figures.h"
#include "stamp.h"
#include "x11.h"

#include <X11/Xutil.h>

using orvo::lyn::IVideoRender;
using orvo::lyn::IVideoRenderView;

namespace standin {
namespace {

constexpr uint32_t kBlack = 0x000000;
std::atomic<bool> g_figuresKept{true};

// How often idle views look at their windows' events (resizes, exposure,
// destruction) when no frame is due sooner.
constexpr auto kEventInterval = std::chrono::milliseconds(50);
// How often a view asks whether its window can be seen without an event
// that says it may have changed: a round trip, so seldom; the events of
// the window and its ancestors tell of every change but those nobody can
// be told of.
constexpr auto kViewableInterval = std::chrono::seconds(1);

// Every field is guarded by the compositor's lock.
class RenderImpl : public IVideoRender
{
public:
    RenderImpl(uint32 stream, uint32 z, int scaling, float l, float t, float r, float b)
        : streamId(stream), zOrder(z), mode(scaling), left(l), top(t), right(r), bottom(b)
    {
    }
    ~RenderImpl() override {}

    const uint32 streamId;
    const uint32 zOrder;
    int mode;
    const float left, top, right, bottom;
    bool started = false;
    std::shared_ptr<SourceBase> source;
    uint64_t drawn = 0;

    // The image holds what the area shows, so a frame that changed only in
    // parts is redrawn only there, and nothing is put twice.
    PixelImage image;
    std::vector<uint32_t> scratch; // for pixel formats that cannot be written in place
    ScalePlan plan;
    int areaX = 0, areaY = 0;
    const SourceBase *shownSource = nullptr;
    uint64_t shownSeq = 0;
    bool shownBlack = false;
    bool dirty = true;

    RenderFigures figures;
    // Of the picture put in the pass in progress, counted once the server has it.
    struct Put {
        bool fresh = false, stamped = false;
        media::Stamp stamp;
        int fps = 0;
    } put;
};

class RenderViewImpl : public IVideoRenderView
{
public:
    RenderViewImpl(int32 viewId, Window target) : id(viewId), window(target) {}
    ~RenderViewImpl() override {}

    IVideoRender *CreateVideoRender(uint32 streamId, uint32 zOrder, ScalingType type, float left,
                                    float top, float right, float bottom) override;
    int32 DeleteVideoRender(uint32 streamId) override;
    int32 StartRender(uint32 streamId) override;
    int32 StopRender(uint32 streamId) override;
    bool SetScalingType(uint32 streamId, ScalingType type) override;
    int32 UpdateWindowSize(bool fullscreen) override;

    void bind();
    RenderImpl *find(uint32 streamId) const;
    void readWindowSize();
    void followParent();
    void fillParent(int parentWidth, int parentHeight);
    void watchAncestors();
    void pumpEvents();
    void updateViewable(MediaClock::time_point now);
    void checkErrors();
    void markGone(const char *why);
    void releaseImage(RenderImpl *render);

    const int32 id;
    const Window window;
    Window parent = 0; // followed once UpdateWindowSize is called
    // Every window above ours but the root: unmapping any of them hides
    // ours without an event on ours, so their own map events are asked for.
    std::vector<Window> ancestors;
    Display *display = nullptr;
    GC gc = nullptr;
    Visual *visual = nullptr;
    int depth = 0;
    int width = 0, height = 0;
    bool usable = false; // a window we can draw into
    // Whether the window can be seen at all: a view on a background tab page
    // or in a minimised window draws nothing. Asked of the server after an
    // event that may change it (ours or an ancestor's), and now and then.
    bool viewable = true;
    bool recheckViewable = true;
    MediaClock::time_point nextViewableCheck{};
    bool tryShm = true;
    uint64_t errorsSeen = 0;
    std::vector<RenderImpl *> renders; // owned, in z order
};

// The drawing thread's lock. A pass that overruns its frame (a huge
// capture, a loaded machine) starts the next at once, and a plain mutex
// would then let the drawing thread take it again before a caller waiting
// for it (the console's thread, asking to stop a stream) ever gets it. So
// between passes the thread lets in whoever is waiting.
class HandOverMutex
{
public:
    void lock()
    {
        waiting_.fetch_add(1);
        mutex_.lock();
        waiting_.fetch_sub(1);
        acquired_.fetch_add(1);
    }
    void unlock() { mutex_.unlock(); }
    // Held by the caller, and held again on return. True if another thread
    // had the lock meanwhile, so what it changed is yet to be seen.
    bool handOver()
    {
        if (waiting_.load() == 0)
            return false;
        const uint64_t seen = acquired_.load();
        mutex_.unlock();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (acquired_.load() == seen && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        lock();
        return true;
    }

private:
    std::mutex mutex_;
    std::atomic<int> waiting_{0};
    std::atomic<uint64_t> acquired_{0};
};

// One drawing thread for every render of every view: it makes each due
// frame, scales it to its area and puts it, then sleeps until the next one
// is due. Views and renders are only touched under `mutex`, which the
// thread holds while it draws, so destroying a view waits for a draw in
// progress and the thread never sees a freed view.
class Compositor
{
public:
    HandOverMutex mutex;
    std::condition_variable_any wake;
    std::vector<RenderViewImpl *> views;
    // Keyed by the handle the room side holds, which may be stale: it is
    // only compared, never followed, until found here.
    std::unordered_map<const IVideoRender *, RenderImpl *> renders;
    // Sources that make their frames whether or not a render shows them
    // (a published stream is encoded for whoever receives it).
    std::vector<std::shared_ptr<SourceBase>> running;

    void ensureRunning() // under mutex
    {
        if (running_)
            return;
        running_ = true;
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
    }

    // `clear`: blank every area now that nothing is shown (not at exit,
    // when the windows are going away anyway).
    void shutdown(bool clear)
    {
        std::lock_guard<std::mutex> lifecycle(lifecycle_);
        {
            std::lock_guard<HandOverMutex> lock(mutex);
            stopping_ = true;
            wake.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
        // Sources may close their own connections as they go: not under the lock.
        std::vector<std::shared_ptr<SourceBase>> released;
        std::lock_guard<HandOverMutex> lock(mutex);
        running_ = false;
        stopping_ = false;
        for (auto &source : running)
            released.push_back(std::move(source));
        running.clear();
        for (auto &entry : renders) {
            RenderImpl *render = entry.second;
            if (render->source)
                released.push_back(std::move(render->source));
            render->source.reset();
            render->figures.restart(false, media::stampClockUs());
            render->dirty = true;
        }
        if (clear)
            pass();
    }

private:
    enum Drew { kDrewNothing, kCleared, kDrewFrame };
    void run();
    MediaClock::time_point pass();
    Drew draw(RenderViewImpl *view, RenderImpl *render, MediaClock::time_point now,
              MediaClock::time_point *next);

    std::mutex lifecycle_;
    std::thread thread_;
    // Of the pass in progress: the frames put, and the views they went to.
    std::vector<std::pair<RenderViewImpl *, RenderImpl *>> putNow_;
    std::vector<RenderViewImpl *> synced_;
    bool running_ = false;
    bool stopping_ = false;
};

// Never destroyed: views may outlive static destruction at exit.
Compositor &compositor()
{
    static Compositor *instance = new Compositor;
    return *instance;
}

struct StopDrawingAtExit {
    ~StopDrawingAtExit() { compositor().shutdown(false); }
} stopDrawingAtExit;

void Compositor::run()
{
    // Named, so that its share shows apart in per-thread figures.
    pthread_setname_np(pthread_self(), "media draw");
    std::unique_lock<HandOverMutex> lock(mutex);
    while (!stopping_) {
        const auto next = pass();
        if (stopping_)
            break;
        if (mutex.handOver())
            continue;
        if (next == MediaClock::time_point::max())
            wake.wait(lock);
        else
            wake.wait_until(lock, next);
    }
}

// Draws whatever is due in every view; returns when something is due next.
MediaClock::time_point Compositor::pass() // under mutex
{
    const auto now = MediaClock::now();
    auto next = MediaClock::time_point::max();
    for (const auto &source : running) {
        auto due = MediaClock::time_point::max();
        source->advance(now, &due);
        next = std::min(next, due);
    }
    for (RenderViewImpl *view : views) {
        if (!view->usable)
            continue;
        view->pumpEvents();
        view->updateViewable(now);
        if (!view->usable)
            continue;
        if (!view->viewable) {
            // Its events still say when it may be shown again.
            next = std::min(next, now + kEventInterval);
            continue;
        }
        bool sent = false;
        for (RenderImpl *render : view->renders) {
            if (!view->usable)
                break;
            const Drew drew = draw(view, render, now, &next);
            if (drew == kDrewFrame)
                putNow_.emplace_back(view, render);
            sent = sent || drew != kDrewNothing;
        }
        if (!view->usable)
            continue;
        next = std::min(next, now + kEventInterval);
        if (sent) {
            // Sent now, waited for below with every other view's: the
            // server then takes all views' puts in one go, and our round
            // trips overlap instead of each waiting for a wakeup of its own.
            XFlush(view->display);
            synced_.push_back(view);
        }
    }
    for (RenderViewImpl *view : synced_) {
        // The server must have read the shared images before they are
        // written again; this also brings back errors of a vanished window.
        XSync(view->display, False);
        view->checkErrors();
    }
    // Drawn once the server has taken it: the moment its latency ends.
    const bool kept = g_figuresKept.load(std::memory_order_relaxed);
    const uint64_t drawnUs = putNow_.empty() || !kept ? 0 : media::stampClockUs();
    for (const auto &put : putNow_) {
        if (!put.first->usable)
            continue;
        RenderImpl *render = put.second;
        ++render->drawn;
        const RenderImpl::Put &p = render->put;
        if (kept)
            render->figures.drawn(drawnUs, p.fresh, p.stamped, p.stamp.frame, p.stamp.captureUs,
                                  p.fps);
    }
    putNow_.clear();
    synced_.clear();
    return next;
}

// Brings one render's area up to date.
Compositor::Drew Compositor::draw(RenderViewImpl *view, RenderImpl *render,
                                  MediaClock::time_point now, MediaClock::time_point *next)
{
    if (!render->started)
        return kDrewNothing;
    const int x0 = int(std::lround(render->left * view->width));
    const int y0 = int(std::lround(render->top * view->height));
    const int x1 = int(std::lround(render->right * view->width));
    const int y1 = int(std::lround(render->bottom * view->height));
    const int w = x1 - x0, h = y1 - y0;
    if (w <= 0 || h <= 0)
        return kDrewNothing;
    if (render->areaX != x0 || render->areaY != y0 || render->image.width() != w ||
        render->image.height() != h) {
        render->areaX = x0;
        render->areaY = y0;
        if (!render->image.create(view->display, view->visual, view->depth, w, h, &view->tryShm)) {
            view->markGone("no image could be made for it");
            return kDrewNothing;
        }
        if (!render->image.direct())
            render->scratch.assign(size_t(w) * h, kBlack);
        render->plan = ScalePlan();
        render->dirty = true;
    }

    const Frame *frame = nullptr;
    if (render->source) {
        auto due = MediaClock::time_point::max();
        frame = render->source->advance(now, &due);
        *next = std::min(*next, due);
    }
    if (!frame) {
        if (render->shownBlack && !render->dirty)
            return kDrewNothing;
        XSetForeground(view->display, view->gc, kBlack);
        XFillRectangle(view->display, view->window, view->gc, x0, y0, unsigned(w), unsigned(h));
        render->shownBlack = true;
        render->shownSource = nullptr;
        render->dirty = false;
        return kCleared;
    }
    if (!render->dirty && render->shownSource == render->source.get() &&
        render->shownSeq == frame->seq)
        return kDrewNothing;

    // A picture not shown before says, by its stamp, how old it is: read
    // from the source's picture (120 cells), not from what we scaled.
    RenderImpl::Put &mark = render->put;
    mark.fresh = render->shownSource != render->source.get() || render->shownSeq != frame->seq;
    mark.stamped =
        mark.fresh && g_figuresKept.load(std::memory_order_relaxed) &&
        media::readStamp(frame->data(), frame->width, frame->height, frame->stride(), &mark.stamp);
    mark.fps = render->source->fps();

    PixelImage &image = render->image;
    const bool direct = image.direct();
    uint32_t *pixels = direct ? image.row(0) : render->scratch.data();
    const int stride = direct ? image.stride() : w;
    auto put = [&](int x, int y, int pw, int ph) {
        if (image.usesShm)
            XShmPutImage(view->display, view->window, view->gc, image.image, x, y, x0 + x, y0 + y,
                         unsigned(pw), unsigned(ph), False);
        else
            XPutImage(view->display, view->window, view->gc, image.image, x, y, x0 + x, y0 + y,
                      unsigned(pw), unsigned(ph));
    };
    const bool relayout = planScale(render->plan, frame->width, frame->height, w, h, render->mode);
    const ScalePlan &plan = render->plan;
    // Showing the previous frame already: only what changed since is redrawn.
    if (!relayout && direct && !render->dirty && !render->shownBlack &&
        render->shownSource == render->source.get() && frame->seq == render->shownSeq + 1 &&
        !frame->wholeChanged) {
        for (const FrameRect &changed : frame->changed) {
            const FrameRect r = affectedRect(plan, changed);
            if (r.w <= 0 || r.h <= 0)
                continue;
            scaleRect(render->plan, frame->data(), frame->stride(), pixels, stride, r.x, r.y,
                      r.x + r.w, r.y + r.h);
            put(plan.outX + r.x, plan.outY + r.y, r.w, r.h);
        }
    } else {
        // A new layout leaves bars (or stale picture) around the new rectangle.
        if (relayout || render->shownBlack || render->dirty)
            fillRect(pixels, stride, 0, 0, w, h, kBlack);
        scaleInto(render->plan, frame->data(), frame->stride(), pixels, stride);
        if (!direct)
            image.storeFrom(pixels, stride);
        put(0, 0, w, h);
    }
    render->shownSource = render->source.get();
    render->shownSeq = frame->seq;
    render->shownBlack = false;
    render->dirty = false;
    return kDrewFrame;
}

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

void RenderViewImpl::pumpEvents()
{
    while (usable && XPending(display)) {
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

bool validMode(int mode)
{
    return mode >= IVideoRenderView::Scale_Fill && mode <= IVideoRenderView::Scale_Aspect_Full;
}

IVideoRender *RenderViewImpl::CreateVideoRender(uint32 streamId, uint32 zOrder, ScalingType type,
                                                float left, float top, float right, float bottom)
{
    if (!validMode(type) || !(left >= 0.f && left < right && right <= 1.f) ||
        !(top >= 0.f && top < bottom && bottom <= 1.f))
        return nullptr;
    Compositor &c = compositor();
    std::lock_guard<HandOverMutex> lock(c.mutex);
    if (find(streamId))
        return nullptr;
    auto *render = new RenderImpl(streamId, zOrder, type, left, top, right, bottom);
    auto at = std::upper_bound(renders.begin(), renders.end(), render,
                               [](RenderImpl *a, RenderImpl *b) { return a->zOrder < b->zOrder; });
    renders.insert(at, render);
    c.renders.emplace(render, render);
    return render;
}

int32 RenderViewImpl::DeleteVideoRender(uint32 streamId)
{
    Compositor &c = compositor();
    std::shared_ptr<SourceBase> released;
    std::unique_lock<HandOverMutex> lock(c.mutex);
    RenderImpl *render = find(streamId);
    if (!render)
        return kErrInvalidRender;
    renders.erase(std::find(renders.begin(), renders.end(), render));
    c.renders.erase(render);
    if (display)
        releaseImage(render);
    released = std::move(render->source);
    delete render;
    lock.unlock();
    return kOk;
}

int32 RenderViewImpl::StartRender(uint32 streamId)
{
    Compositor &c = compositor();
    std::lock_guard<HandOverMutex> lock(c.mutex);
    RenderImpl *render = find(streamId);
    if (!render)
        return kErrInvalidRender;
    if (!render->started) {
        render->started = true;
        render->dirty = true;
        c.ensureRunning();
        c.wake.notify_all();
    }
    return kOk;
}

int32 RenderViewImpl::StopRender(uint32 streamId)
{
    Compositor &c = compositor();
    std::lock_guard<HandOverMutex> lock(c.mutex);
    RenderImpl *render = find(streamId);
    if (!render)
        return kErrInvalidRender;
    render->started = false;
    return kOk;
}

bool RenderViewImpl::SetScalingType(uint32 streamId, ScalingType type)
{
    if (!validMode(type))
        return false;
    Compositor &c = compositor();
    std::lock_guard<HandOverMutex> lock(c.mutex);
    RenderImpl *render = find(streamId);
    if (!render)
        return false;
    if (render->mode != type) {
        render->mode = type;
        render->dirty = true;
        c.wake.notify_all();
    }
    return true;
}

int32 RenderViewImpl::UpdateWindowSize(bool)
{
    Compositor &c = compositor();
    std::lock_guard<HandOverMutex> lock(c.mutex);
    if (!usable)
        return kErrInvalidArgument;
    followParent();
    readWindowSize();
    c.wake.notify_all();
    return usable ? kOk : kErrInvalidArgument;
}

RenderImpl *liveRender(Compositor &c, IVideoRender *render) // under c.mutex
{
    auto it = c.renders.find(render);
    return it == c.renders.end() ? nullptr : it->second;
}

} // namespace

bool attachSource(IVideoRender *render, const std::shared_ptr<VideoSource> &source)
{
    auto ours = std::dynamic_pointer_cast<SourceBase>(source);
    if (source && !ours)
        return false;
    Compositor &c = compositor();
    std::shared_ptr<SourceBase> released;
    std::unique_lock<HandOverMutex> lock(c.mutex);
    RenderImpl *live = liveRender(c, render);
    if (!live)
        return false;
    if (live->source != ours) {
        released = std::move(live->source);
        live->figures.restart(ours != nullptr, media::stampClockUs());
        live->source = std::move(ours);
        live->dirty = true;
        c.ensureRunning();
        c.wake.notify_all();
    }
    lock.unlock();
    return true;
}

void detachSourceEverywhere(const std::shared_ptr<VideoSource> &source)
{
    if (!source)
        return;
    Compositor &c = compositor();
    std::vector<std::shared_ptr<SourceBase>> released;
    std::unique_lock<HandOverMutex> lock(c.mutex);
    for (auto &entry : c.renders) {
        RenderImpl *render = entry.second;
        if (render->source && render->source.get() == source.get()) {
            released.push_back(std::move(render->source));
            render->source.reset();
            render->figures.restart(false, media::stampClockUs());
            render->dirty = true;
        }
    }
    if (!released.empty())
        c.wake.notify_all();
    lock.unlock();
}

void keepRunning(const std::shared_ptr<VideoSource> &source, bool on)
{
    auto ours = std::dynamic_pointer_cast<SourceBase>(source);
    if (!ours)
        return;
    Compositor &c = compositor();
    std::shared_ptr<SourceBase> released;
    std::lock_guard<HandOverMutex> lock(c.mutex);
    auto &list = c.running;
    const auto it = std::find(list.begin(), list.end(), ours);
    if (on && it == list.end()) {
        list.push_back(ours);
        c.ensureRunning();
        c.wake.notify_all();
    } else if (!on && it != list.end()) {
        // Released after the lock, as renders release theirs.
        released = std::move(*it);
        list.erase(it);
    }
}

std::shared_ptr<VideoSource> sourceOf(IVideoRender *render)
{
    Compositor &c = compositor();
    std::lock_guard<HandOverMutex> lock(c.mutex);
    RenderImpl *live = liveRender(c, render);
    return live ? live->source : nullptr;
}

void wakeDrawing()
{
    // Not under the drawing lock, which a pass holds: a wake that comes
    // just before the thread waits is lost, and the picture is drawn at
    // the next pass instead.
    compositor().wake.notify_all();
}

bool isLiveRender(IVideoRender *render)
{
    Compositor &c = compositor();
    std::lock_guard<HandOverMutex> lock(c.mutex);
    return liveRender(c, render) != nullptr;
}

uint64_t framesDrawn(IVideoRender *render)
{
    Compositor &c = compositor();
    std::lock_guard<HandOverMutex> lock(c.mutex);
    RenderImpl *live = liveRender(c, render);
    return live ? live->drawn : 0;
}

void setRenderFiguresKept(bool on)
{
    g_figuresKept = on;
}

bool renderFigures(IVideoRender *render, RenderFiguresSnapshot *out)
{
    Compositor &c = compositor();
    std::lock_guard<HandOverMutex> lock(c.mutex);
    RenderImpl *live = liveRender(c, render);
    if (!live)
        return false;
    *out = live->figures.snapshot(media::stampClockUs());
    out->framesDrawn = live->drawn;
    return true;
}

void RenderFigures::restart(bool attached, uint64_t nowUs)
{
    // Counts run on over the render's life; what belongs to one stream
    // (its first picture, the stall it is in, its stamps' sequence) starts again.
    s_.attached = attached;
    s_.attachedUs = attached ? nowUs : 0;
    s_.firstFrameUs = -1;
    s_.lastNewUs = 0;
    haveFrame_ = false;
    window_.clear();
}

uint64_t RenderFigures::intervalUs() const
{
    return s_.fps > 0 ? uint64_t(1000000 / s_.fps) : 0;
}

void RenderFigures::drawn(uint64_t drawUs, bool fresh, bool stamped, uint32_t frame,
                          uint64_t captureUs, int fps)
{
    if (!fresh)
        return;
    // A picture sent again (a paused sender's keep-alive) is a new buffer
    // but not a new picture: the view stands still.
    if (stamped && haveFrame_ && frame == lastFrame_)
        return;
    ++s_.newPictures;
    if (fps > 0)
        s_.fps = fps;
    if (s_.firstFrameUs < 0 && s_.attached && drawUs >= s_.attachedUs)
        s_.firstFrameUs = int64_t(drawUs - s_.attachedUs);
    const uint64_t interval = intervalUs();
    if (s_.lastNewUs && interval && drawUs - s_.lastNewUs > kFreezeIntervals * interval) {
        ++s_.freezes;
        s_.freezeTotalUs += drawUs - s_.lastNewUs;
        if (s_.freezeList.size() == kFreezesKept)
            s_.freezeList.erase(s_.freezeList.begin());
        s_.freezeList.push_back({s_.lastNewUs, drawUs - s_.lastNewUs});
    }
    s_.lastNewUs = drawUs;
    if (!stamped)
        return;
    ++s_.stamped;
    if (haveFrame_) {
        if (frame > lastFrame_)
            s_.skipped += frame - lastFrame_ - 1;
        else
            ++s_.backwards;
    }
    haveFrame_ = true;
    lastFrame_ = frame;
    // A capture time ahead of us is another clock's: no latency from it.
    if (captureUs <= drawUs && drawUs - captureUs < UINT32_MAX) {
        s_.lastLatencyUs = int64_t(drawUs - captureUs);
        window_.emplace_back(drawUs, uint32_t(drawUs - captureUs));
    }
    trim(drawUs);
}

void RenderFigures::trim(uint64_t nowUs)
{
    while (!window_.empty() && window_.front().first + kLatencyWindowUs < nowUs)
        window_.pop_front();
}

RenderFiguresSnapshot RenderFigures::snapshot(uint64_t nowUs) const
{
    RenderFiguresSnapshot out = s_;
    out.recentLatency.reserve(window_.size());
    std::vector<uint32_t> values;
    values.reserve(window_.size());
    for (const auto &sample : window_) {
        if (sample.first + kLatencyWindowUs < nowUs)
            continue;
        out.recentLatency.push_back(sample);
        values.push_back(sample.second);
    }
    auto rank = [&values](double q) {
        const size_t k = std::min(values.size() - 1, size_t(q * double(values.size())));
        std::nth_element(values.begin(), values.begin() + long(k), values.end());
        return int64_t(values[k]);
    };
    if (!values.empty()) {
        out.latencyP50Us = rank(0.50);
        out.latencyP95Us = rank(0.95);
    }
    const uint64_t interval = intervalUs();
    if (s_.attached && s_.lastNewUs && interval && nowUs > s_.lastNewUs &&
        nowUs - s_.lastNewUs > kFreezeIntervals * interval)
        out.stalledUs = int64_t(nowUs - s_.lastNewUs);
    return out;
}

void shutdownMedia()
{
    compositor().shutdown(true);
}

} // namespace standin

namespace orvo {
namespace lyn {

IVideoRenderView *IVideoRenderView::CreateVideoRenderView(int32 id, void *window, bool, bool)
{
    auto *view = new standin::RenderViewImpl(id, reinterpret_cast<uintptr_t>(window));
    // Connecting and checking the window are round trips: not under the lock.
    view->bind();
    standin::Compositor &c = standin::compositor();
    std::lock_guard<standin::HandOverMutex> lock(c.mutex);
    c.views.push_back(view);
    c.ensureRunning();
    c.wake.notify_all();
    return view;
}

void IVideoRenderView::DestroyVideoRenderView(IVideoRenderView *view)
{
    standin::Compositor &c = standin::compositor();
    auto *impl = static_cast<standin::RenderViewImpl *>(view);
    std::vector<std::shared_ptr<standin::SourceBase>> released;
    {
        std::lock_guard<standin::HandOverMutex> lock(c.mutex);
        auto it = std::find(c.views.begin(), c.views.end(), impl);
        if (it == c.views.end())
            return;
        c.views.erase(it);
        for (standin::RenderImpl *render : impl->renders) {
            c.renders.erase(render);
            if (impl->display)
                impl->releaseImage(render);
            released.push_back(std::move(render->source));
            delete render;
        }
        impl->renders.clear();
    }
    released.clear();
    // Out of the list, so the drawing thread can no longer reach it.
    if (impl->display) {
        if (impl->gc)
            XFreeGC(impl->display, impl->gc);
        standin::closeMediaDisplay(impl->display);
    }
    delete impl;
}

} // namespace lyn
} // namespace orvo
