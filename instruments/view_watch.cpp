/*
 * Measures what is really on screen in each view's X11 window, on one thread of its own. The
 * constructor opens the display and starts run(), which attaches to windows, collects their damage
 * events and has look() grab pixels and read the stamp; picture() then turns each result into
 * figures. Once that thread runs, the display and the window state are its own until the
 * destructor has joined it. Other threads only leave a parent window or fetch figures, under
 * mutex_, and a byte in the pipe ends the thread's wait early.
 */
#include "view_watch.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

uint64_t monotonicUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

namespace {

constexpr uint64_t kWindowUs = 10000000;
constexpr int kIntervalsKept = 31;
constexpr size_t kFreezesKept = 256;
constexpr size_t kPicturesKept = 64;

// Counts the calling thread only, so run() has to take both readings on the watching thread
// itself.
uint64_t threadCpuUs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

bool blackPixel(uint32_t p)
{
    // The top byte holds no colour at depth 24, so 0xFF000000 counts as black as well.
    return (p & 0xFFFFFF) == 0;
}

// Every this often the whole window is read to find the picture inside its
// bars; in between only the stamp's rows are.
constexpr uint64_t kRectEveryUs = 1000000;

// The image's pixels lie in memory shared with the X server, so a grab does not pass them through
// the connection. The image keeps a pointer to `shm`, which must therefore outlive it.
XImage *makeShmImage(Display *dpy, Window window, int w, int h, XShmSegmentInfo *shm)
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, window, &a))
        return nullptr;
    XImage *image = XShmCreateImage(dpy, a.visual, unsigned(a.depth), ZPixmap, nullptr, shm,
                                    unsigned(w), unsigned(h));
    if (!image)
        return nullptr;
    shm->shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(h), IPC_CREAT | 0600);
    shm->shmaddr = image->data = static_cast<char *>(shmat(shm->shmid, nullptr, 0));
    shm->readOnly = False;
    XShmAttach(dpy, shm);
    // Waits until the server has attached. Only then may the segment be marked for removal below;
    // it lives on until the last detach, so it does not outlast the process.
    XSync(dpy, False);
    shmctl(shm->shmid, IPC_RMID, nullptr);
    return image;
}

void dropShmImage(Display *dpy, XImage **image, XShmSegmentInfo *shm)
{
    if (!*image)
        return;
    XShmDetach(dpy, shm);
    // Frees the image structure only. The pixels are the shared segment, which has to be unmapped
    // separately.
    XDestroyImage(*image);
    shmdt(shm->shmaddr);
    *image = nullptr;
}

} // namespace

struct ViewWatch::View {
    QString name;
    unsigned long parent = 0;     // set by the GUI thread, under mutex_
    // Set back to 0 to have run() attach again: it then differs from a non-zero `parent`.
    unsigned long parentSeen = 0; // what the watching thread acts on
    Window window = 0;
    Damage damage = 0;
    int width = 0, height = 0;
    XImage *image = nullptr; // the whole window, now and then
    XShmSegmentInfo shm{};
    XImage *band = nullptr; // the rows the stamp can be in, for every picture
    XShmSegmentInfo bandShm{};
    int bandTop = 0;
    // The picture inside the bars, as last found.
    int left = 0, top = 0, right = 0, bottom = 0;
    // 0 makes the next look() read the whole window instead of the band.
    uint64_t rectFoundUs = 0;
    bool dirty = false;
    StampReader reader;
    // Figures, under mutex_.
    ViewSeen seen;
    bool haveFrame = false;
    uint32_t lastFrame = 0;
    // Pairs of when a picture was seen and its latency, in microseconds. This one is cut by age,
    // `session` by number.
    std::deque<std::pair<uint64_t, uint32_t>> recent;
    std::deque<std::pair<uint64_t, uint32_t>> session;
    std::deque<uint64_t> intervals;
    std::deque<uint64_t> pictureTimes;
    // The median gap between pictures; 0 until five gaps are known, and until then neither a
    // freeze nor a frame rate is reported.
    uint64_t intervalUs = 0;
};

ViewWatch::ViewWatch(const QStringList &names)
{
    for (const QString &name : names) {
        View *v = new View;
        v->name = name;
        v->seen.name = name;
        views_.push_back(v);
    }
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        whyNot_ = QStringLiteral("no X display");
        return;
    }
    int error = 0;
    if (!XDamageQueryExtension(dpy, &damageEvent_, &error) || !XShmQueryExtension(dpy)) {
        whyNot_ = QStringLiteral("the X server has no Damage or shared-memory extension");
        XCloseDisplay(dpy);
        return;
    }
    // Non-blocking at both ends: a full pipe cannot hold up the GUI thread, and the draining loop
    // in run() ends once the pipe is empty.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        whyNot_ = QStringLiteral("no pipe");
        XCloseDisplay(dpy);
        return;
    }
    // Set only when everything above worked, so after an early return the destructor finds no
    // display to detach from or close. The views exist either way, and seen() then returns empty
    // figures.
    display_ = dpy;
    available_ = true;
    thread_ = std::thread([this] { run(); });
}

ViewWatch::~ViewWatch()
{
    if (thread_.joinable()) {
        // Set before the byte is written, so that the thread finds it when it wakes. The join must
        // come before the views and the display are taken down, as the thread uses both.
        stop_ = true;
        const char c = 0;
        (void)!::write(wake_[1], &c, 1);
        thread_.join();
    }
    for (View *v : views_) {
        if (display_)
            detach(*v);
        delete v;
    }
    if (display_)
        XCloseDisplay(static_cast<Display *>(display_));
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
}

// Only records the window and wakes the watching thread, which does the attaching. The same window
// given again changes nothing.
void ViewWatch::setParentWindow(int index, unsigned long window)
{
    if (index < 0 || index >= count())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (views_[size_t(index)]->parent == window)
            return;
        views_[size_t(index)]->parent = window;
    }
    if (wake_[1] >= 0) {
        const char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
}

ViewSeen ViewWatch::seen(int index) const
{
    if (index < 0 || index >= count())
        return ViewSeen();
    std::lock_guard<std::mutex> lock(mutex_);
    const View &v = *views_[size_t(index)];
    ViewSeen out = v.seen;
    const uint64_t now = monotonicUs();
    std::vector<uint32_t> values;
    // picture() drops old samples only when a new stamped one comes, so during a standstill they
    // must be left out by age here.
    for (const auto &s : v.recent)
        if (s.first + kWindowUs >= now)
            values.push_back(s.second);
    if (!values.empty()) {
        // Takes the value at index q * n, rounded down: of 10 samples, p50 is the one at index 5
        // and p95 at index 9 in sorted order. Partial sorting moves the values but loses none, so
        // it can be called again.
        auto rank = [&values](double q) {
            const size_t k = std::min(values.size() - 1, size_t(q * double(values.size())));
            std::nth_element(values.begin(), values.begin() + long(k), values.end());
            return int64_t(values[k]);
        };
        out.p50Us = rank(0.5);
        out.p95Us = rank(0.95);
    }
    if (v.intervalUs)
        out.fps = 1e6 / double(v.intervalUs);
    // A standstill enters `freezes` only when the next picture ends it; until then it shows here.
    // With an interval of 33333 us, it is reported once the last picture is more than 99999 us
    // old.
    if (out.watching && v.intervalUs && v.seen.lastPictureUs && now > v.seen.lastPictureUs &&
        now - v.seen.lastPictureUs > 3 * v.intervalUs)
        out.stalledUs = int64_t(now - v.seen.lastPictureUs);
    return out;
}

uint64_t ViewWatch::firstPictureAfter(int index, uint64_t afterUs) const
{
    if (index < 0 || index >= count())
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // The times are oldest first, so the first match is the earliest still kept. Only the latest
    // 64 are, so a late question may get a later picture.
    for (uint64_t t : views_[size_t(index)]->pictureTimes)
        if (t > afterUs)
            return t;
    return 0;
}

std::vector<std::pair<uint64_t, uint32_t>> ViewWatch::latencySamples(int index) const
{
    if (index < 0 || index >= count())
        return {};
    std::lock_guard<std::mutex> lock(mutex_);
    const auto &s = views_[size_t(index)]->session;
    return std::vector<std::pair<uint64_t, uint32_t>>(s.begin(), s.end());
}

void ViewWatch::attach(View &v)
{
    Display *dpy = static_cast<Display *>(display_);
    detach(v);
    v.parentSeen = v.parent;
    if (!v.parentSeen)
        return;
    Window root = 0, up = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, v.parentSeen, &root, &up, &children, &n) || n == 0) {
        if (children)
            XFree(children);
        v.parentSeen = 0; // asked again at the next look
        return;
    }
    // The engine's window, by the name the console gives it; else the last.
    v.window = children[n - 1];
    // The server lists children from bottom to top, so the fallback chosen above is the topmost
    // one.
    for (unsigned int i = 0; i < n; ++i) {
        char *name = nullptr;
        if (XFetchName(dpy, children[i], &name) && name) {
            const bool ours = std::strcmp(name, "VE MM Local Window") == 0;
            XFree(name);
            if (ours) {
                v.window = children[i];
                break;
            }
        }
    }
    XFree(children);
    XWindowAttributes a;
    // look() reads pixels as 32-bit words with 24 bits of colour. With `window` left at 0, run()
    // tries this view again on each pass.
    if (!XGetWindowAttributes(dpy, v.window, &a) || a.depth != 24) {
        v.window = 0;
        return;
    }
    XSelectInput(dpy, v.window, StructureNotifyMask);
    // What is drawn under another window (the instruments' own, over the
    // console) is kept, damages the window and reads back.
    XSetWindowAttributes keep;
    keep.backing_store = Always;
    XChangeWindowAttributes(dpy, v.window, CWBackingStore, &keep);
    v.width = a.width;
    v.height = a.height;
    // Reports once when the damage stops being empty, and not again until run() has subtracted it.
    v.damage = XDamageCreate(dpy, v.window, XDamageReportNonEmpty);
    std::lock_guard<std::mutex> lock(mutex_);
    v.seen.watching = true;
}

void ViewWatch::detach(View &v)
{
    Display *dpy = static_cast<Display *>(display_);
    dropShmImage(dpy, &v.image, &v.shm);
    dropShmImage(dpy, &v.band, &v.bandShm);
    v.rectFoundUs = 0;
    if (v.damage) {
        XDamageDestroy(dpy, v.damage);
        v.damage = 0;
    }
    v.window = 0;
    // The totals live on across windows. Forgetting the last frame and picture time keeps the gap
    // between two windows from counting as a freeze or as skipped frames.
    std::lock_guard<std::mutex> lock(mutex_);
    v.seen.watching = false;
    v.haveFrame = false;
    v.seen.lastPictureUs = 0;
}

void ViewWatch::run()
{
    Display *dpy = static_cast<Display *>(display_);
    // A window that went away is not ours to report on.
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    while (!stop_) {
        const uint64_t cpu0 = threadCpuUs();
        {
            std::vector<View *> changed;
            {
                // The views are only gathered under the lock: attach() and detach() take the same
                // mutex, which cannot be locked twice by one thread.
                std::lock_guard<std::mutex> lock(mutex_);
                for (View *v : views_)
                    if (v->parent != v->parentSeen || (v->parent && !v->window))
                        changed.push_back(v);
            }
            for (View *v : changed)
                attach(*v);
        }
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == damageEvent_ + XDamageNotify) {
                const auto *d = reinterpret_cast<XDamageNotifyEvent *>(&e);
                for (View *v : views_)
                    if (v->damage == d->damage)
                        v->dirty = true;
            } else if (e.type == ConfigureNotify || e.type == DestroyNotify) {
                for (View *v : views_) {
                    if (v->window != e.xany.window)
                        continue;
                    if (e.type == DestroyNotify) {
                        v->window = 0;
                        // Cleared before detach(), which would otherwise destroy a damage object
                        // that no longer exists.
                        v->damage = 0; // gone with its window
                        detach(*v);
                        v->parentSeen = 0;
                    } else {
                        v->width = e.xconfigure.width;
                        v->height = e.xconfigure.height;
                    }
                }
            }
        }
        // Taken before any pixels are read, so the cost of reading does not add to the latency.
        const uint64_t now = monotonicUs();
        for (View *v : views_)
            if (v->dirty && v->window) {
                v->dirty = false;
                // Must come before the read: a picture drawn while the pixels are fetched then
                // raises a new event instead of being lost.
                XDamageSubtract(dpy, v->damage, None, None);
                look(*v, now);
            }
        XFlush(dpy);
        cpuUs_ += threadCpuUs() - cpu0;
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Events may already sit in Xlib's own queue, where poll() on the socket would not notice
        // them. The timeout lets views without a window be tried again.
        if (XPending(dpy) == 0)
            poll(fds, 2, 250);
        if (fds[1].revents & POLLIN) {
            char buf[16];
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
    }
}

void ViewWatch::look(View &v, uint64_t seenUs)
{
    Display *dpy = static_cast<Display *>(display_);
    const int w = v.width, h = v.height;
    if (w <= 0 || h <= 0)
        return;
    // A grab takes the image's own size, so both images must follow the window's.
    if (v.image && (v.image->width != w || v.image->height != h)) {
        dropShmImage(dpy, &v.image, &v.shm);
        dropShmImage(dpy, &v.band, &v.bandShm);
        v.rectFoundUs = 0;
    }
    ShownStamp stamp;
    bool stamped = false;
    if (!v.rectFoundUs || seenUs - v.rectFoundUs >= kRectEveryUs) {
        if (!v.image)
            v.image = makeShmImage(dpy, v.window, w, h, &v.shm);
        if (!v.image || !XShmGetImage(dpy, v.window, v.image, 0, 0, AllPlanes))
            return;
        const auto *px = reinterpret_cast<const uint32_t *>(v.image->data);
        const int stride = v.image->bytes_per_line / 4;
        // The picture inside the bars the engine leaves around it (pure black).
        auto rowBlack = [&](int y) {
            const uint32_t *line = px + size_t(y) * size_t(stride);
            return std::all_of(line, line + w, blackPixel);
        };
        // The lower and right bounds are exclusive: 480 rows with 60 black ones at each end give
        // 60 to 420.
        int top = 0, bottom = h;
        while (top < h && rowBlack(top))
            ++top;
        while (bottom > top && rowBlack(bottom - 1))
            --bottom;
        auto colBlack = [&](int x) {
            for (int y = top; y < bottom; ++y)
                if (!blackPixel(px[size_t(y) * size_t(stride) + size_t(x)]))
                    return false;
            return true;
        };
        int left = 0, right = w;
        while (left < w && colBlack(left))
            ++left;
        while (right > left && colBlack(right - 1))
            --right;
        // An all-black window leaves nothing between the bars, so the whole window is taken as the
        // picture.
        if (right <= left || bottom <= top) {
            left = top = 0;
            right = w;
            bottom = h;
        }
        v.left = left;
        v.top = top;
        v.right = right;
        v.bottom = bottom;
        v.rectFoundUs = seenUs;
        // A picture's own black edge is trimmed like a bar, which shifts the rectangle; hence the
        // second try over the whole window.
        stamped = v.reader.read(px, stride, 0, h, left, top, right - left, bottom - top, &stamp) ||
                  v.reader.read(px, stride, 0, h, 0, 0, w, h, &stamp);
        int bandTop = 0, bandBottom = 0;
        StampReader::band(bottom - top, &bandTop, &bandBottom);
        // The band comes relative to the picture and is moved to window rows here, cut at the
        // window's bottom.
        bandTop += top;
        bandBottom = std::min(h, bandBottom + top);
        if (!v.band || v.bandTop != bandTop || v.band->height != bandBottom - bandTop) {
            dropShmImage(dpy, &v.band, &v.bandShm);
            if (bandBottom > bandTop)
                v.band = makeShmImage(dpy, v.window, w, bandBottom - bandTop, &v.bandShm);
            v.bandTop = bandTop;
        }
        if (!stamped)
            v.rectFoundUs = 0; // look at the whole picture again next time
    } else {
        if (!v.band || !XShmGetImage(dpy, v.window, v.band, 0, v.bandTop, AllPlanes))
            return;
        const auto *px = reinterpret_cast<const uint32_t *>(v.band->data);
        stamped = v.reader.read(px, v.band->bytes_per_line / 4, v.bandTop, v.band->height, v.left,
                                v.top, v.right - v.left, v.bottom - v.top, &stamp);
        if (!stamped)
            v.rectFoundUs = 0;
    }
    picture(v, seenUs, stamped, stamp);
}

void ViewWatch::picture(View &v, uint64_t seenUs, bool stamped, const ShownStamp &stamp)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ViewSeen &s = v.seen;
    // Put again (an exposure, a paused sender's keep-alive): not a new picture.
    if (stamped && v.haveFrame && stamp.frame == v.lastFrame)
        return;
    ++s.pictures;
    if (s.lastPictureUs) {
        const uint64_t gap = seenUs - s.lastPictureUs;
        // With an interval of 33333 us, a gap of 120000 is a freeze and one of 90000 is not.
        // Freezes stay out of `intervals`, so they do not stretch the median they are judged by.
        if (v.intervalUs && gap > 3 * v.intervalUs) {
            ++s.freezes;
            s.freezeTotalUs += gap;
            if (size_t(s.freezeList.size()) == kFreezesKept)
                s.freezeList.removeFirst();
            s.freezeList.append({s.lastPictureUs, gap});
        } else {
            v.intervals.push_back(gap);
            if (v.intervals.size() > size_t(kIntervalsKept))
                v.intervals.pop_front();
            std::vector<uint64_t> sorted(v.intervals.begin(), v.intervals.end());
            std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2),
                             sorted.end());
            if (sorted.size() >= 5)
                v.intervalUs = sorted[sorted.size() / 2];
        }
    }
    s.lastPictureUs = seenUs;
    v.pictureTimes.push_back(seenUs);
    if (v.pictureTimes.size() > kPicturesKept)
        v.pictureTimes.pop_front();
    // `lastFrame` stays as it was, so the next stamp is compared with the last one that could be
    // read.
    if (!stamped)
        return;
    ++s.stamped;
    if (v.haveFrame) {
        // From frame 10 to 14, three were skipped. Equal numbers have already returned above, so
        // the other branch means an older frame.
        if (stamp.frame > v.lastFrame)
            s.skipped += stamp.frame - v.lastFrame - 1;
        else
            ++s.backwards;
    }
    v.haveFrame = true;
    v.lastFrame = stamp.frame;
    // A capture time after `seenUs` would wrap the unsigned difference, and the sample has only 32
    // bits, about 71 minutes.
    if (stamp.captureUs <= seenUs && seenUs - stamp.captureUs < UINT32_MAX) {
        const auto sample = std::make_pair(seenUs, uint32_t(seenUs - stamp.captureUs));
        s.lastLatencyUs = sample.second;
        v.recent.push_back(sample);
        v.session.push_back(sample);
        if (v.session.size() > kSessionSamples)
            v.session.pop_front();
    }
    while (!v.recent.empty() && v.recent.front().first + kWindowUs < seenUs)
        v.recent.pop_front();
}
