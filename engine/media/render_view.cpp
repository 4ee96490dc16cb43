/*
 * Carries the application's calls on views, renders and sources over to the drawing thread. A call
 * that touches shared state takes the compositor's lock, looks up its target, changes it, and
 * where the picture is affected marks the render dirty and wakes the thread, whose next pass does
 * the drawing. Each render stands both in its view's list, in drawing order, and in the
 * compositor's map, and the two must change together. Sources taken from renders are let go after
 * the lock, since they may close connections of their own as they end.
 */
#include <algorithm>

// The engine's headers come before Xlib's, whose Status macro clashes with them.
#include "core/errors.h"
#include "render_view.h"

namespace standin {
namespace {

bool validMode(int mode)
{
    return mode >= IVideoRenderView::Scale_Fill && mode <= IVideoRenderView::Scale_Aspect_Full;
}

// Uses the pointer as a key and does not follow it, so a pointer to a deleted render gives null.
// The result holds only while the lock does.
RenderImpl *liveRender(Compositor &c, IVideoRender *render) // under c.mutex
{
    auto it = c.renders.find(render);
    return it == c.renders.end() ? nullptr : it->second;
}

} // namespace

IVideoRender *RenderViewImpl::CreateVideoRender(uint32 streamId, uint32 zOrder, ScalingType type,
                                                float left, float top, float right, float bottom)
{
    // Written as conditions that must hold, then negated, so that a NaN edge is refused as well.
    // Edges are fractions of the window: 0.5 to 1 is its right half, and an empty span such as 0.5
    // to 0.5 fails.
    if (!validMode(type) || !(left >= 0.f && left < right && right <= 1.f) ||
        !(top >= 0.f && top < bottom && bottom <= 1.f))
        return nullptr;
    Compositor &c = compositor();
    std::lock_guard<HandOverMutex> lock(c.mutex);
    if (find(streamId))
        return nullptr;
    auto *render = new RenderImpl(streamId, zOrder, type, left, top, right, bottom);
    // Drawing follows list order, so a higher zOrder covers a lower one. Among equals the new
    // render goes last: a 1 added to 0, 1, 2 lands just before the 2.
    auto at = std::upper_bound(renders.begin(), renders.end(), render,
                               [](RenderImpl *a, RenderImpl *b) { return a->zOrder < b->zOrder; });
    renders.insert(at, render);
    c.renders.emplace(render, render);
    return render;
}

int32 RenderViewImpl::DeleteVideoRender(uint32 streamId)
{
    Compositor &c = compositor();
    // Declared before the lock, so it is destroyed after it on every way out.
    std::shared_ptr<SourceBase> released;
    std::unique_lock<HandOverMutex> lock(c.mutex);
    RenderImpl *render = find(streamId);
    if (!render)
        return kErrInvalidRender;
    renders.erase(std::find(renders.begin(), renders.end(), render));
    c.renders.erase(render);
    if (display)
        releaseImage(render);
    // Moved out first, or deleting the render could end the source under the lock.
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
        // Forces a full redraw even if the source's picture has not changed since the render was
        // stopped.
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
    // The source stays attached and the area is not cleared; the drawing thread just passes the
    // render by.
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
    // Asked again, because the view may have been given up during the two calls above.
    return usable ? kOk : kErrInvalidArgument;
}

// A null source detaches what is there, and the area is then painted black. False is for a source
// of a foreign kind or a render that is no longer live.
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
    // Attaching the same source again changes nothing, so its figures run on.
    if (live->source != ours) {
        released = std::move(live->source);
        // Must come before the move below, which leaves `ours` null.
        live->figures.restart(ours != nullptr, media::stampClockUs());
        live->source = std::move(ours);
        live->dirty = true;
        c.ensureRunning();
        c.wake.notify_all();
    }
    lock.unlock();
    return true;
}

// Clears the source from renders only; one held by keepRunning() goes on being advanced until that
// is switched off.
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

// A source in this list is advanced on every pass, even with no render showing it. Requests are
// not counted: after two calls with `on`, a single one without it removes the source.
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

// While off, the drawing thread neither reads stamps nor feeds the figures, but the plain count
// behind framesDrawn() goes on.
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
    // The snapshot does not count puts itself; the render does.
    out->framesDrawn = live->drawn;
    return true;
}

void shutdownMedia()
{
    // True asks for one last pass once the thread has ended and the sources are gone, which paints
    // the started renders' areas black.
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
    // From here the drawing thread can reach the view, so it must be bound by now. It is listed
    // even if binding failed; a pass skips views that are not usable.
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
        // Compares addresses only, so a view already destroyed is ignored.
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
    // Ends the sources outside the lock and before the view's display connection is closed.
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
