#include "x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "media/owned.h"

namespace standin {
namespace {

// Several threads (the console's GUI thread, the drawing thread, the room
// side) use Xlib at once; that needs XInitThreads before any other Xlib call.
__attribute__((constructor)) void initXlibThreads()
{
    XInitThreads();
}

struct ErrorRecord {
    uint64_t count = 0;
};

// The handler may run on any thread inside Xlib: this lock is never held
// around an Xlib call.
std::mutex &registryMutex()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

std::unordered_map<Display *, ErrorRecord> &registry()
{
    static auto *r = new std::unordered_map<Display *, ErrorRecord>;
    return *r;
}

// Held across opening and closing, so that a connection closed on one thread
// and reopened at the same address on another keeps its record.
std::mutex &openCloseMutex()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

// Frames being taken share the gate; a connection being opened has it
// alone. A connection waiting goes before frames still to come, so that a
// steady stream of frames cannot keep it out.
class XConnectGate
{
public:
    void enterFrame()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !connecting_ && waiting_ == 0; });
        ++frames_;
    }
    void leaveFrame()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--frames_ == 0)
            changed_.notify_all();
    }
    void enterConnect()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.wait(lock, [this] { return !connecting_ && frames_ == 0; });
        --waiting_;
        connecting_ = true;
    }
    void leaveConnect()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connecting_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int frames_ = 0;
    int waiting_ = 0;
    bool connecting_ = false;
};

XConnectGate &gate()
{
    static auto *g = new XConnectGate;
    return *g;
}

// Whether this thread is taking a frame: the X source negotiates (and asks
// for its caps) from inside, on a connection it already has.
thread_local bool takingFrame = false;

struct XImageSourceVfuncs {
    GstFlowReturn (*create)(GstPushSrc *, GstBuffer **) = nullptr;
    gboolean (*start)(GstBaseSrc *) = nullptr;
    GstCaps *(*getCaps)(GstBaseSrc *, GstCaps *) = nullptr;
};
XImageSourceVfuncs original;

GstFlowReturn guardedCreate(GstPushSrc *src, GstBuffer **buffer)
{
    gate().enterFrame();
    takingFrame = true;
    const GstFlowReturn r = original.create(src, buffer);
    takingFrame = false;
    gate().leaveFrame();
    return r;
}

// Opens the source's connection.
gboolean guardedStart(GstBaseSrc *src)
{
    gate().enterConnect();
    const gboolean r = original.start(src);
    gate().leaveConnect();
    return r;
}

// Opens the source's connection if it has none yet.
GstCaps *guardedGetCaps(GstBaseSrc *src, GstCaps *filter)
{
    if (takingFrame)
        return original.getCaps(src, filter);
    gate().enterConnect();
    GstCaps *caps = original.getCaps(src, filter);
    gate().leaveConnect();
    return caps;
}

std::atomic<XErrorHandler> previousHandler{nullptr};
// Xlib's own handler, which ends the process.
std::atomic<XErrorHandler> xlibHandler{nullptr};
std::atomic<uint64_t> droppedErrors{0};

int mediaErrorHandler(Display *display, XErrorEvent *event)
{
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        auto it = registry().find(display);
        if (it != registry().end()) {
            ++it->second.count;
            return 0;
        }
    }
    XErrorHandler previous = previousHandler.load();
    if (previous && previous != mediaErrorHandler && previous != xlibHandler.load())
        return previous(display, event);
    // Nobody else handles errors: a connection GStreamer opened for us
    // (a window capture whose window went away) must not end the process.
    droppedErrors.fetch_add(1);
    return 0;
}

// XSetErrorHandler is process-wide and others (the toolkit) may replace ours
// later, so it is (re)installed each time we open a connection.
void installHandler()
{
    if (!xlibHandler.load()) {
        // Setting none installs Xlib's own, which the next call returns.
        XErrorHandler current = XSetErrorHandler(nullptr);
        xlibHandler.store(XSetErrorHandler(current));
    }
    XErrorHandler before = XSetErrorHandler(mediaErrorHandler);
    if (before != mediaErrorHandler)
        previousHandler.store(before);
}

} // namespace

void guardXImageSource()
{
    static std::once_flag once;
    std::call_once(once, [] {
        glib::Owned<GstElementFactory> factory(gst_element_factory_find("ximagesrc"));
        if (!factory)
            return;
        glib::Owned<GstElementFactory> loaded(
            GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory.get()))));
        if (!loaded)
            return;
        // Kept for the process: the class and its plugin stay loaded.
        gpointer klass = g_type_class_ref(gst_element_factory_get_element_type(loaded.get()));
        GstPushSrcClass *push = GST_PUSH_SRC_CLASS(klass);
        GstBaseSrcClass *base = GST_BASE_SRC_CLASS(klass);
        original.create = push->create;
        original.start = base->start;
        original.getCaps = base->get_caps;
        if (original.create)
            push->create = guardedCreate;
        if (original.start)
            base->start = guardedStart;
        if (original.getCaps)
            base->get_caps = guardedGetCaps;
    });
}

Display *openMediaDisplay(const char *purpose)
{
    std::lock_guard<std::mutex> openClose(openCloseMutex());
    gate().enterConnect();
    Display *display = XOpenDisplay(nullptr);
    gate().leaveConnect();
    if (!display) {
        std::fprintf(stderr, "stand-in engine: cannot open the X display for %s\n", purpose);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        registry()[display] = ErrorRecord();
    }
    installHandler();
    return display;
}

void installMediaErrorHandler()
{
    std::lock_guard<std::mutex> openClose(openCloseMutex());
    installHandler();
}

void closeMediaDisplay(Display *display)
{
    if (!display)
        return;
    std::lock_guard<std::mutex> openClose(openCloseMutex());
    XCloseDisplay(display);
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().erase(display);
}

uint64_t mediaErrorCount(Display *display)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(display);
    return it == registry().end() ? 0 : it->second.count;
}

bool fetchWindowName(Display *display, Window window, std::string *name)
{
    static const char *const properties[] = {"_NET_WM_NAME", "WM_NAME"};
    for (const char *property : properties) {
        Atom atom = XInternAtom(display, property, True);
        if (atom == None)
            continue;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(display, window, atom, 0, 1024, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            data && format == 8 && count > 0) {
            name->assign(reinterpret_cast<const char *>(data), count);
            XFree(data);
            return true;
        }
        if (data)
            XFree(data);
    }
    return false;
}

bool PixelImage::create(Display *display, Visual *visual, int depth, int width, int height,
                        bool *tryShm)
{
    destroy(display);
    if (!display || width <= 0 || height <= 0)
        return false;
    if (*tryShm) {
        image = XShmCreateImage(display, visual, unsigned(depth), ZPixmap, nullptr, &shm,
                                unsigned(width), unsigned(height));
        if (image) {
            shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * image->height,
                               IPC_CREAT | 0600);
            void *address =
                shm.shmid < 0 ? reinterpret_cast<void *>(-1) : shmat(shm.shmid, nullptr, 0);
            if (address != reinterpret_cast<void *>(-1)) {
                shm.shmaddr = image->data = static_cast<char *>(address);
                shm.readOnly = False;
                const uint64_t errorsBefore = mediaErrorCount(display);
                // A remote server cannot attach our memory: it answers with an error.
                bool attached = XShmAttach(display, &shm);
                XSync(display, False);
                attached = attached && mediaErrorCount(display) == errorsBefore;
                // Marked for removal now: it goes when both sides have detached,
                // even if we are killed.
                shmctl(shm.shmid, IPC_RMID, nullptr);
                if (attached) {
                    usesShm = true;
                    return true;
                }
                shmdt(address);
            } else if (shm.shmid >= 0) {
                shmctl(shm.shmid, IPC_RMID, nullptr);
            }
            image->data = nullptr;
            XDestroyImage(image);
            image = nullptr;
        }
        *tryShm = false;
    }
    const int pad = depth > 16 ? 32 : (depth > 8 ? 16 : 8);
    image = XCreateImage(display, visual, unsigned(depth), ZPixmap, 0, nullptr, unsigned(width),
                         unsigned(height), pad, 0);
    if (!image)
        return false;
    image->data = static_cast<char *>(std::calloc(size_t(image->bytes_per_line), size_t(height)));
    if (!image->data) {
        XDestroyImage(image);
        image = nullptr;
        return false;
    }
    return true;
}

void PixelImage::destroy(Display *display)
{
    if (!image)
        return;
    if (usesShm) {
        XShmDetach(display, &shm);
        XSync(display, False);
        shmdt(shm.shmaddr);
        image->data = nullptr;
    }
    XDestroyImage(image);
    image = nullptr;
    usesShm = false;
}

bool PixelImage::direct() const
{
    static const int hostOrder = [] {
        const uint16_t probe = 1;
        return *reinterpret_cast<const uint8_t *>(&probe) ? LSBFirst : MSBFirst;
    }();
    return image && image->format == ZPixmap && image->bits_per_pixel == 32 &&
           image->byte_order == hostOrder && image->red_mask == 0xFF0000 &&
           image->green_mask == 0x00FF00 && image->blue_mask == 0x0000FF;
}

namespace {

// Shift that moves an 8-bit channel to the top of `mask`, and its width.
void maskShape(unsigned long mask, int *shift, int *bits)
{
    *shift = 0;
    *bits = 0;
    if (!mask)
        return;
    while (!(mask & 1)) {
        mask >>= 1;
        ++*shift;
    }
    while (mask & 1) {
        mask >>= 1;
        ++*bits;
    }
}

// An 8-bit channel value as `bits` bits.
unsigned long narrow(uint32_t v, int bits)
{
    return bits >= 8 ? (unsigned long)v << (bits - 8) : v >> (8 - bits);
}

} // namespace

void PixelImage::storeFrom(const uint32_t *pixels, int stride)
{
    int rs, rb, gs, gb, bs, bb;
    maskShape(image->red_mask, &rs, &rb);
    maskShape(image->green_mask, &gs, &gb);
    maskShape(image->blue_mask, &bs, &bb);
    for (int y = 0; y < image->height; ++y) {
        const uint32_t *in = pixels + size_t(y) * stride;
        for (int x = 0; x < image->width; ++x) {
            const uint32_t p = in[x];
            XPutPixel(image, x, y,
                      (narrow((p >> 16) & 0xFF, rb) << rs) | (narrow((p >> 8) & 0xFF, gb) << gs) |
                          (narrow(p & 0xFF, bb) << bs));
        }
    }
}

} // namespace standin
