#include <algorithm>
#include <cmath>
#include <pthread.h>

#include "render_view.h"

#include <X11/Xutil.h>

namespace standin {

std::atomic<bool> g_figuresKept{true};

Compositor &compositor()
{
    static Compositor *instance = new Compositor;
    return *instance;
}

namespace {

struct StopDrawingAtExit {
    ~StopDrawingAtExit() { compositor().shutdown(false); }
} stopDrawingAtExit;

} // namespace

void Compositor::ensureRunning()
{
    if (running_)
        return;
    running_ = true;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void Compositor::shutdown(bool clear)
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
        view->pumpEvents(now);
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
    mark.stamped = mark.fresh && g_figuresKept.load(std::memory_order_relaxed);
    if (mark.stamped && frame->stampRead) {
        mark.stamped = frame->stamped;
        mark.stamp.frame = frame->stampFrame;
        mark.stamp.captureUs = frame->stampCaptureUs;
    } else if (mark.stamped) {
        mark.stamped = media::readStamp(frame->data(), frame->width, frame->height, frame->stride(),
                                        &mark.stamp);
    }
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

} // namespace standin
