#ifndef TEST_DEVICES_H
#define TEST_DEVICES_H

// Devices for engine tests on a machine without any: a GStreamer device
// provider whose cameras, microphones and speakers come and go when the
// test says, and a source element ("standintestsrc") that a camera or
// microphone of it opens as, which fails as an unplugged device does. For
// one test source file of a process; GStreamer must be initialised first.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gst/gst.h>

namespace testdevices {

enum Kind { Camera, Microphone, Speaker };

namespace detail {

// The source element: a bin around a live test source, video or audio as
// the device it is given (a key) was plugged in.
struct Src {
    GstBin bin;
    gchar *device;
};
struct SrcClass {
    GstBinClass parent;
};

struct TestDevice {
    GstDevice device;
    gchar *factory;
    gchar *target; // the element's device, or null
};
struct TestDeviceClass {
    GstDeviceClass parent;
};

struct Provider {
    GstDeviceProvider provider;
};
struct ProviderClass {
    GstDeviceProviderClass parent;
};

enum class SourceKind { Video, Audio };

struct Registry {
    std::mutex mutex;
    std::map<std::string, SourceKind> kinds; // of every key plugged so far
    std::set<Src *> sources;                 // alive
    std::vector<GstDevice *> plugged;        // a reference each
    GstDeviceProvider *provider = nullptr;
    bool started = false;
    // While held, starting the provider takes until it is let go (or a
    // quarter of a minute has passed, so that a test fails rather than hangs).
    bool held = false;
    std::condition_variable letGo;
    std::set<std::string> broken;            // keys whose sources cannot be opened
    std::map<std::string, uint32_t> colours; // cameras that show one colour (0xRRGGBB)
};

inline Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

enum { kPropDevice = 1 };

inline GType srcType();
inline GType deviceType();

inline void srcSetProperty(GObject *object, guint id, const GValue *value, GParamSpec *spec)
{
    auto *self = reinterpret_cast<Src *>(object);
    if (id != kPropDevice) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    if (self->device)
        return; // the inner source is made once
    self->device = g_value_dup_string(value);
    bool video = true;
    int64_t colour = -1;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        const std::string key = self->device ? self->device : "";
        const auto it = registry().kinds.find(key);
        video = it == registry().kinds.end() || it->second == SourceKind::Video;
        const auto c = registry().colours.find(key);
        if (c != registry().colours.end())
            colour = c->second;
    }
    GstElement *inner = video ? gst_element_factory_make("videotestsrc", nullptr)
                              : gst_element_factory_make("audiotestsrc", nullptr);
    g_object_set(inner, "is-live", TRUE, nullptr);
    if (video && colour >= 0) {
        gst_util_set_object_arg(G_OBJECT(inner), "pattern", "solid-color");
        g_object_set(inner, "foreground-color", guint(0xFF000000u | uint32_t(colour)), nullptr);
    }
    gst_bin_add(GST_BIN(self), inner);
    GstPad *pad = gst_element_get_static_pad(inner, "src");
    gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("src", pad));
    gst_object_unref(pad);
}

inline void srcGetProperty(GObject *object, guint id, GValue *value, GParamSpec *spec)
{
    auto *self = reinterpret_cast<Src *>(object);
    if (id == kPropDevice)
        g_value_set_string(value, self->device);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

inline void srcFinalize(GObject *object)
{
    auto *self = reinterpret_cast<Src *>(object);
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        registry().sources.erase(self);
    }
    g_free(self->device);
    G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

inline GstElementClass *&srcParentClass()
{
    static GstElementClass *parent = nullptr;
    return parent;
}

// A broken device's source refuses to open, as a camera that is busy does.
inline GstStateChangeReturn srcChangeState(GstElement *element, GstStateChange transition)
{
    auto *self = reinterpret_cast<Src *>(element);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
        bool broken;
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            broken = self->device && registry().broken.count(self->device);
        }
        if (broken) {
            GST_ELEMENT_ERROR(element, RESOURCE, OPEN_READ, ("The device cannot be opened"),
                              (nullptr));
            return GST_STATE_CHANGE_FAILURE;
        }
    }
    return srcParentClass()->change_state(element, transition);
}

inline void srcClassInit(gpointer klass, gpointer)
{
    srcParentClass() = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
    GST_ELEMENT_CLASS(klass)->change_state = srcChangeState;
    GObjectClass *object = G_OBJECT_CLASS(klass);
    object->set_property = srcSetProperty;
    object->get_property = srcGetProperty;
    object->finalize = srcFinalize;
    g_object_class_install_property(
        object, kPropDevice,
        g_param_spec_string("device", "Device", "The test device", nullptr,
                            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    static GstStaticPadTemplate src =
        GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
    gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &src);
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Test device source", "Source",
                                          "A test device's pictures or sound", "tests");
}

inline void srcInit(GTypeInstance *instance, gpointer)
{
    auto *self = reinterpret_cast<Src *>(instance);
    self->device = nullptr;
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().sources.insert(self);
}

inline GType srcType()
{
    static GType type =
        g_type_register_static_simple(GST_TYPE_BIN, "StandinTestDeviceSrc", sizeof(SrcClass),
                                      srcClassInit, sizeof(Src), srcInit, GTypeFlags(0));
    return type;
}

inline GstElement *deviceCreateElement(GstDevice *device, const gchar *name)
{
    auto *self = reinterpret_cast<TestDevice *>(device);
    GstElement *element = gst_element_factory_make(self->factory, name);
    if (element && self->target)
        g_object_set(element, "device", self->target, nullptr);
    return element;
}

inline void deviceFinalize(GObject *object)
{
    auto *self = reinterpret_cast<TestDevice *>(object);
    g_free(self->factory);
    g_free(self->target);
    G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

inline void deviceClassInit(gpointer klass, gpointer)
{
    GST_DEVICE_CLASS(klass)->create_element = deviceCreateElement;
    G_OBJECT_CLASS(klass)->finalize = deviceFinalize;
}

inline GType deviceType()
{
    static GType type =
        g_type_register_static_simple(GST_TYPE_DEVICE, "StandinTestDevice", sizeof(TestDeviceClass),
                                      deviceClassInit, sizeof(TestDevice), nullptr, GTypeFlags(0));
    return type;
}

inline GList *providerProbe(GstDeviceProvider *)
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    GList *list = nullptr;
    for (GstDevice *d : registry().plugged)
        list = g_list_append(list, gst_object_ref(d));
    return list;
}

inline gboolean providerStart(GstDeviceProvider *provider)
{
    std::vector<GstDevice *> now;
    {
        std::unique_lock<std::mutex> lock(registry().mutex);
        registry().letGo.wait_for(lock, std::chrono::seconds(15), [] { return !registry().held; });
        registry().provider = provider;
        registry().started = true;
        now = registry().plugged;
        for (GstDevice *d : now)
            gst_object_ref(d);
    }
    for (GstDevice *d : now) {
        gst_device_provider_device_add(provider, d);
        gst_object_unref(d);
    }
    return TRUE;
}

inline void providerStop(GstDeviceProvider *)
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().started = false;
}

inline void providerClassInit(gpointer klass, gpointer)
{
    GstDeviceProviderClass *p = GST_DEVICE_PROVIDER_CLASS(klass);
    p->probe = providerProbe;
    p->start = providerStart;
    p->stop = providerStop;
    gst_device_provider_class_set_static_metadata(p, "Test devices", "Source/Sink/Audio/Video",
                                                  "Devices a test plugs in and out", "tests");
}

inline GType providerType()
{
    static GType type = g_type_register_static_simple(
        GST_TYPE_DEVICE_PROVIDER, "StandinTestDeviceProvider", sizeof(ProviderClass),
        providerClassInit, sizeof(Provider), nullptr, GTypeFlags(0));
    return type;
}

} // namespace detail

// Registers the element and the provider; before the engine's init, whose
// device monitor asks every provider known then.
inline void install()
{
    static bool done = [] {
        gst_element_register(nullptr, "standintestsrc", GST_RANK_NONE, detail::srcType());
        gst_device_provider_register(nullptr, "standintestdeviceprovider", GST_RANK_PRIMARY,
                                     detail::providerType());
        return true;
    }();
    (void)done;
}

// Makes the provider slow to start (held) or lets it go.
inline void holdStart(bool held)
{
    {
        std::lock_guard<std::mutex> lock(detail::registry().mutex);
        detail::registry().held = held;
    }
    detail::registry().letGo.notify_all();
}

// A broken device's sources cannot be opened (or can again).
inline void setBroken(const std::string &key, bool broken)
{
    std::lock_guard<std::mutex> lock(detail::registry().mutex);
    if (broken)
        detail::registry().broken.insert(key);
    else
        detail::registry().broken.erase(key);
}

// A camera whose picture is all one colour (0xRRGGBB), from its next opening.
inline void setCameraColour(const std::string &key, uint32_t rgb)
{
    std::lock_guard<std::mutex> lock(detail::registry().mutex);
    detail::registry().colours[key] = rgb;
}

// A capture mode of a test camera.
struct Mode {
    int width, height, fps;
};

// Plugs in a device named `name` whose stable name is `key`; cameras offer
// `modes`. The engine lists it with the id "<user>#dev:<key>".
inline void plug(Kind kind, const std::string &key, const std::string &name,
                 const std::vector<Mode> &modes = {})
{
    GstCaps *caps = gst_caps_new_empty();
    for (const Mode &m : modes)
        gst_caps_append_structure(
            caps, gst_structure_new("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                    G_TYPE_INT, m.width, "height", G_TYPE_INT, m.height,
                                    "framerate", GST_TYPE_FRACTION, m.fps, 1, nullptr));
    if (kind != Camera)
        gst_caps_append_structure(caps, gst_structure_new_empty("audio/x-raw"));
    const char *klass = kind == Camera       ? "Video/Source"
                        : kind == Microphone ? "Audio/Source"
                                             : "Audio/Sink";
    GstStructure *props =
        gst_structure_new("test-device", "device.path", G_TYPE_STRING, key.c_str(), nullptr);
    GstDevice *device =
        GST_DEVICE(g_object_new(detail::deviceType(), "display-name", name.c_str(), "device-class",
                                klass, "caps", caps, "properties", props, nullptr));
    gst_caps_unref(caps);
    gst_structure_free(props);
    auto *d = reinterpret_cast<detail::TestDevice *>(device);
    if (kind == Speaker) {
        d->factory = g_strdup("fakesink");
        d->target = nullptr;
    } else {
        d->factory = g_strdup("standintestsrc");
        d->target = g_strdup(key.c_str());
    }
    g_object_set_data_full(G_OBJECT(device), "key", g_strdup(key.c_str()), g_free);
    gst_object_ref_sink(device);
    GstDeviceProvider *provider = nullptr;
    {
        std::lock_guard<std::mutex> lock(detail::registry().mutex);
        detail::registry().plugged.push_back(GST_DEVICE(gst_object_ref(device)));
        if (kind != Speaker)
            detail::registry().kinds[key] =
                kind == Camera ? detail::SourceKind::Video : detail::SourceKind::Audio;
        if (detail::registry().started)
            provider = GST_DEVICE_PROVIDER(gst_object_ref(detail::registry().provider));
    }
    if (provider) {
        gst_device_provider_device_add(provider, device);
        gst_object_unref(provider);
    }
    gst_object_unref(device);
}

// The device's open sources fail as an unplugged device's do (a read
// error); `unplug` also takes the device away.
inline int fail(const std::string &key)
{
    std::vector<GstElement *> failing;
    {
        std::lock_guard<std::mutex> lock(detail::registry().mutex);
        for (detail::Src *s : detail::registry().sources) {
            if (s->device && key == s->device)
                failing.push_back(GST_ELEMENT(gst_object_ref(s)));
        }
    }
    for (GstElement *e : failing) {
        GST_ELEMENT_ERROR(e, RESOURCE, READ, ("The device was unplugged"), (nullptr));
        gst_object_unref(e);
    }
    return int(failing.size());
}

inline void unplug(const std::string &key)
{
    GstDevice *device = nullptr;
    GstDeviceProvider *provider = nullptr;
    {
        std::lock_guard<std::mutex> lock(detail::registry().mutex);
        auto &plugged = detail::registry().plugged;
        for (auto it = plugged.begin(); it != plugged.end(); ++it) {
            const char *k = static_cast<const char *>(g_object_get_data(G_OBJECT(*it), "key"));
            if (k && key == k) {
                device = *it;
                plugged.erase(it);
                break;
            }
        }
        if (device && detail::registry().started)
            provider = GST_DEVICE_PROVIDER(gst_object_ref(detail::registry().provider));
    }
    if (!device)
        return;
    fail(key);
    if (provider) {
        gst_device_provider_device_remove(provider, device);
        gst_object_unref(provider);
    }
    gst_object_unref(device);
}

} // namespace testdevices

#endif
