#ifndef STANDIN_MEDIA_RENDER_VIEW_H
#define STANDIN_MEDIA_RENDER_VIEW_H

// The renderer's parts: the views and renders the interface hands out, and
// the one drawing thread that serves them all. Private to the renderer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// The engine's headers come before Xlib's, whose Status macro clashes with them.
#include "frame.h"
#include "hand_over_mutex.h"
#include "render_figures.h"
#include "stamp.h"
#include "x11.h"

namespace standin {

using orvo::lyn::IVideoRender;
using orvo::lyn::IVideoRenderView;

constexpr uint32_t kBlack = 0x000000;
// Whether renders keep their figures (stamps read, latency sampled).
extern std::atomic<bool> g_figuresKept;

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
    void pumpEvents(MediaClock::time_point now);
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
    // When the server is next asked for events; in between only those
    // already read (as the sync after each put reads them) are looked at.
    MediaClock::time_point nextEventCheck{};
    bool tryShm = true;
    uint64_t errorsSeen = 0;
    std::vector<RenderImpl *> renders; // owned, in z order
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

    void ensureRunning(); // under mutex
    // `clear`: blank every area now that nothing is shown (not at exit,
    // when the windows are going away anyway).
    void shutdown(bool clear);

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
Compositor &compositor();

} // namespace standin

#endif
