#include "devices.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "media/owned.h"
#include "runtime.h"

namespace standin {
namespace media {

namespace {

int wholeFps(const GValue *v)
{
    if (GST_VALUE_HOLDS_FRACTION(v)) {
        const int d = gst_value_get_fraction_denominator(v);
        return d ? gst_value_get_fraction_numerator(v) / d : 0;
    }
    if (GST_VALUE_HOLDS_FRACTION_RANGE(v))
        return wholeFps(gst_value_get_fraction_range_max(v));
    if (GST_VALUE_HOLDS_LIST(v)) {
        int best = 0;
        for (guint i = 0; i < gst_value_list_get_size(v); ++i)
            best = std::max(best, wholeFps(gst_value_list_get_value(v, i)));
        return best;
    }
    return 0;
}

std::vector<int> fpsList(const GValue *v)
{
    std::vector<int> out;
    if (v && GST_VALUE_HOLDS_LIST(v)) {
        for (guint i = 0; i < gst_value_list_get_size(v); ++i)
            out.push_back(wholeFps(gst_value_list_get_value(v, i)));
    } else if (v) {
        out.push_back(wholeFps(v));
    }
    return out;
}

std::string propertyOf(GstDevice *device, std::initializer_list<const char *> keys)
{
    glib::Owned<GstStructure> props(gst_device_get_properties(device));
    for (const char *key : keys) {
        const gchar *s = props ? gst_structure_get_string(props.get(), key) : nullptr;
        if (s && *s)
            return s;
    }
    return std::string();
}

// A launch line for the element the device makes, with the property that
// picks this device; *picked is that property's value.
std::string elementLine(GstDevice *device, std::string *picked)
{
    glib::Owned<GstElement> element(gst_device_create_element(device, nullptr));
    if (!element)
        return std::string();
    GstElementFactory *factory = gst_element_get_factory(element.get());
    std::string line = factory ? GST_OBJECT_NAME(factory) : "";
    for (const char *prop : {"device", "device-path"}) {
        if (!g_object_class_find_property(G_OBJECT_GET_CLASS(element.get()), prop))
            continue;
        glib::String value;
        g_object_get(element.get(), prop, value.out(), nullptr);
        if (value && *value.get()) {
            line += std::string(" ") + prop + "=\"" + value.get() + "\"";
            *picked = value.get();
            break;
        }
    }
    return line;
}

// False for a device the engine cannot use.
bool describe(GstDevice *device, MediaDevice *d)
{
    if (gst_device_has_classes(device, "Video/Source"))
        d->kind = MediaDevice::Camera;
    else if (gst_device_has_classes(device, "Audio/Source"))
        d->kind = MediaDevice::Microphone;
    else if (gst_device_has_classes(device, "Audio/Sink"))
        d->kind = MediaDevice::Speaker;
    else
        return false;
    d->name = glib::text(glib::String(gst_device_get_display_name(device)));
    std::string picked;
    d->element = elementLine(device, &picked);
    // What opens the device names it best; else what its provider says.
    d->id = !picked.empty() ? picked
                            : propertyOf(device, {"api.v4l2.path", "device.path", "node.name",
                                                  "device.name", "alsa.card_name"});
    if (d->kind == MediaDevice::Camera) {
        d->modes = videoModes(glib::adopt(gst_device_get_caps(device)).get());
        // A camera without a usable size is nothing the engine can open.
        if (d->modes.empty())
            return false;
    }
    if (d->id.empty())
        d->id = d->name;
    return !d->name.empty() && !d->element.empty();
}

glib::Owned<GstDeviceMonitor> newMonitor()
{
    glib::Owned<GstDeviceMonitor> monitor(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor.get(), "Video/Source", nullptr);
    gst_device_monitor_add_filter(monitor.get(), "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor.get(), "Audio/Sink", nullptr);
    return monitor;
}

// The monitor's devices, each a reference of ours.
std::vector<glib::Owned<GstDevice>> devicesOf(GstDeviceMonitor *monitor)
{
    std::vector<glib::Owned<GstDevice>> out;
    GList *devices = gst_device_monitor_get_devices(monitor);
    for (GList *l = devices; l; l = l->next)
        out.emplace_back(GST_DEVICE(l->data)); // the list's reference, taken over
    g_list_free(devices);
    return out;
}

} // namespace

std::vector<VideoMode> videoModes(const GstCaps *caps)
{
    std::vector<VideoMode> modes;
    if (!caps)
        return modes;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure *s = gst_caps_get_structure(caps, i);
        // What the capture can decode: raw pictures and JPEG ones.
        const bool jpeg = gst_structure_has_name(s, "image/jpeg");
        if (!jpeg && !gst_structure_has_name(s, "video/x-raw"))
            continue;
        int w = 0, h = 0;
        if (!gst_structure_get_int(s, "width", &w) || !gst_structure_get_int(s, "height", &h) ||
            w <= 0 || h <= 0)
            continue;
        for (int fps : fpsList(gst_structure_get_value(s, "framerate"))) {
            if (fps > 0)
                modes.push_back({w, h, fps, jpeg});
        }
    }
    std::sort(modes.begin(), modes.end(), [](const VideoMode &a, const VideoMode &b) {
        if (a.width * a.height != b.width * b.height)
            return a.width * a.height > b.width * b.height;
        if (a.width != b.width)
            return a.width > b.width;
        if (a.fps != b.fps)
            return a.fps > b.fps;
        return !a.jpeg && b.jpeg;
    });
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
    return modes;
}

VideoMode chooseMode(const std::vector<VideoMode> &modes, int width, int height, int fps)
{
    const VideoMode *best = nullptr;
    for (const VideoMode &m : modes) {
        if (m.width == width && m.height == height && m.fps == fps)
            return m;
        if (m.width >= width && m.height >= height && m.fps >= fps &&
            (!best || m.width * m.height < best->width * best->height ||
             (m.width * m.height == best->width * best->height && m.fps < best->fps)))
            best = &m;
    }
    return best ? *best : modes.front();
}

std::vector<MediaDevice> listDevices()
{
    std::vector<MediaDevice> out;
    if (!Runtime::instance().waitReady())
        return out;
    glib::Owned<GstDeviceMonitor> monitor = newMonitor();
    // Probing without start() asks every provider once, and a machine
    // without devices (or without a sound server) simply answers none.
    for (const glib::Owned<GstDevice> &device : devicesOf(monitor.get())) {
        MediaDevice d;
        if (describe(device.get(), &d))
            out.push_back(d);
    }
    return out;
}

struct DeviceWatch::State {
    std::mutex mutex;
    std::condition_variable cond;
    enum Phase { Idle, Starting, Watching } phase = Idle;
    uint64_t generation = 0;
    bool startRunning = false; // a start's thread has not finished yet
    struct Entry {
        glib::Owned<GstDevice> device;
        MediaDevice info;
    };
    std::vector<Entry> entries;
    // While watching.
    glib::Owned<GstDeviceMonitor> monitor;
    glib::AttachedSource watch;

    // Held while the listener runs, so that stop() waits it out.
    std::mutex listenerMutex;
    Listener listener;

    void tell(const MediaDevice &device, bool added)
    {
        std::lock_guard<std::mutex> lock(listenerMutex);
        if (listener)
            listener(device, added);
    }
};

namespace {

struct WatchRef {
    std::shared_ptr<DeviceWatch::State> state;
    uint64_t generation;
};

void deleteWatchRef(gpointer data)
{
    delete static_cast<WatchRef *>(data);
}

gboolean onMonitorMessage(GstBus *, GstMessage *message, gpointer data)
{
    auto *ref = static_cast<WatchRef *>(data);
    DeviceWatch::State &state = *ref->state;
    const bool added = GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_ADDED;
    if (!added && GST_MESSAGE_TYPE(message) != GST_MESSAGE_DEVICE_REMOVED)
        return G_SOURCE_CONTINUE;
    glib::Owned<GstDevice> device;
    if (added)
        gst_message_parse_device_added(message, device.out());
    else
        gst_message_parse_device_removed(message, device.out());
    if (!device)
        return G_SOURCE_CONTINUE;
    MediaDevice info;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        auto known = std::find_if(
            state.entries.begin(), state.entries.end(),
            [&](const DeviceWatch::State::Entry &e) { return e.device.get() == device.get(); });
        // While starting, the providers tell what they have: that is the
        // first listing, not news.
        const bool starting = state.phase == DeviceWatch::State::Starting;
        if (state.generation != ref->generation) {
            // Stopped meanwhile: nothing to tell.
        } else if (added && known == state.entries.end()) {
            // Devices of the first listing come again as messages.
            if (describe(device.get(), &info)) {
                state.entries.push_back({std::move(device), info});
                changed = !starting;
            }
        } else if (!added && known != state.entries.end()) {
            info = known->info;
            state.entries.erase(known);
            changed = !starting;
        }
    }
    if (changed)
        state.tell(info, added);
    return G_SOURCE_CONTINUE;
}

// Whichever the caller still holds (an empty owner is nothing to do).
void tearDown(glib::Owned<GstDeviceMonitor> &monitor, glib::AttachedSource &watch)
{
    if (monitor)
        gst_device_monitor_stop(monitor.get());
    monitor.reset();
    watch.reset();
}

// On the watch's own thread: a provider that is slow to answer (a sound
// server that does not) holds up neither the caller nor the media loop.
void startWatching(const std::shared_ptr<DeviceWatch::State> &state, uint64_t generation)
{
    glib::Owned<GstDeviceMonitor> monitor;
    glib::AttachedSource watch;
    std::vector<DeviceWatch::State::Entry> entries;
    if (Runtime::instance().waitReady()) {
        monitor = newMonitor();
        glib::Owned<GstBus> bus(gst_device_monitor_get_bus(monitor.get()));
        GSource *source = gst_bus_create_watch(bus.get());
        g_source_set_callback(source, G_SOURCE_FUNC(onMonitorMessage),
                              new WatchRef{state, generation}, deleteWatchRef);
        // Messages are handled on the media loop thread from now on.
        g_source_attach(source, Runtime::instance().context().get());
        watch.reset(source);
        if (!gst_device_monitor_start(monitor.get()))
            Runtime::instance().log("media: no device provider could start; only the "
                                    "synthetic devices are listed");
        for (glib::Owned<GstDevice> &device : devicesOf(monitor.get())) {
            MediaDevice d;
            if (describe(device.get(), &d))
                entries.push_back({std::move(device), d});
        }
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->generation == generation) {
            state->monitor = std::move(monitor);
            state->watch = std::move(watch);
            // Those a message already added are kept once.
            for (auto &e : entries) {
                const bool known = std::any_of(state->entries.begin(), state->entries.end(),
                                               [&](const DeviceWatch::State::Entry &k) {
                                                   return k.device.get() == e.device.get();
                                               });
                if (!known)
                    state->entries.push_back(std::move(e));
            }
            entries.clear();
            state->phase = DeviceWatch::State::Watching;
            Runtime::instance().log("media: device monitor started, %zu device(s)",
                                    state->entries.size());
        }
    }
    state->cond.notify_all();
    // Stopped meanwhile: nothing of this start stays.
    entries.clear();
    tearDown(monitor, watch);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->startRunning = false;
    }
    state->cond.notify_all();
}

} // namespace

DeviceWatch &DeviceWatch::instance()
{
    // Never destroyed, as the runtime it lives on.
    static DeviceWatch *watch = new DeviceWatch;
    return *watch;
}

DeviceWatch::DeviceWatch() : state_(std::make_shared<State>()) {}

void DeviceWatch::start(Listener listener)
{
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->phase != State::Idle)
            return;
        // A stop waited for the previous start's thread, so none runs now.
        state_->phase = State::Starting;
        state_->startRunning = true;
        generation = ++state_->generation;
    }
    {
        std::lock_guard<std::mutex> lock(state_->listenerMutex);
        state_->listener = std::move(listener);
    }
    auto state = state_;
    // The providers are asked on a thread of the watch's own, never on the
    // caller's. It is not joined: a process may end while watching, and
    // stop() waits for it through the state instead.
    std::thread([state, generation] { startWatching(state, generation); }).detach();
}

void DeviceWatch::stop()
{
    std::vector<State::Entry> entries;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->phase == State::Idle)
            return;
        state_->phase = State::Idle;
        ++state_->generation;
        entries.swap(state_->entries);
    }
    state_->cond.notify_all();
    {
        std::lock_guard<std::mutex> lock(state_->listenerMutex);
        state_->listener = nullptr;
    }
    glib::Owned<GstDeviceMonitor> monitor;
    glib::AttachedSource watch;
    {
        // After the start has finished, whatever it found is in the state.
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->cond.wait(lock, [&] { return !state_->startRunning; });
        monitor = std::move(state_->monitor);
        watch = std::move(state_->watch);
    }
    tearDown(monitor, watch);
    entries.clear();
}

std::vector<MediaDevice> DeviceWatch::devices(int waitMs)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->phase == State::Starting && waitMs > 0) {
        // Without GStreamer the first listing never comes.
        lock.unlock();
        const bool ready = Runtime::instance().waitReady();
        lock.lock();
        if (!ready)
            return {};
    }
    state_->cond.wait_for(lock, std::chrono::milliseconds(waitMs),
                          [&] { return state_->phase != State::Starting; });
    std::vector<MediaDevice> out;
    for (const auto &e : state_->entries)
        out.push_back(e.info);
    return out;
}

} // namespace media
} // namespace standin
