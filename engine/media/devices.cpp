#include "devices.h"

#include <algorithm>
#include <cmath>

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
    GstStructure *props = gst_device_get_properties(device);
    std::string value;
    for (const char *key : keys) {
        const gchar *s = props ? gst_structure_get_string(props, key) : nullptr;
        if (s && *s) {
            value = s;
            break;
        }
    }
    if (props)
        gst_structure_free(props);
    return value;
}

// A launch line for the element the device makes, with the property that
// picks this device.
std::string elementLine(GstDevice *device)
{
    GstElement *element = gst_device_create_element(device, nullptr);
    if (!element)
        return std::string();
    GstElementFactory *factory = gst_element_get_factory(element);
    std::string line = factory ? GST_OBJECT_NAME(factory) : "";
    for (const char *prop : {"device", "device-path"}) {
        if (!g_object_class_find_property(G_OBJECT_GET_CLASS(element), prop))
            continue;
        gchar *value = nullptr;
        g_object_get(element, prop, &value, nullptr);
        if (value && *value) {
            line += std::string(" ") + prop + "=\"" + value + "\"";
            g_free(value);
            break;
        }
        g_free(value);
    }
    gst_object_unref(element);
    return line;
}

} // namespace

std::vector<VideoMode> videoModes(const GstCaps *caps)
{
    std::vector<VideoMode> modes;
    if (!caps)
        return modes;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure *s = gst_caps_get_structure(caps, i);
        int w = 0, h = 0;
        if (!gst_structure_get_int(s, "width", &w) || !gst_structure_get_int(s, "height", &h) ||
            w <= 0 || h <= 0)
            continue;
        for (int fps : fpsList(gst_structure_get_value(s, "framerate"))) {
            if (fps > 0)
                modes.push_back({w, h, fps});
        }
    }
    std::sort(modes.begin(), modes.end(), [](const VideoMode &a, const VideoMode &b) {
        if (a.width * a.height != b.width * b.height)
            return a.width * a.height > b.width * b.height;
        if (a.width != b.width)
            return a.width > b.width;
        return a.fps > b.fps;
    });
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
    return modes;
}

std::vector<MediaDevice> listDevices()
{
    std::vector<MediaDevice> out;
    if (!Runtime::instance().waitReady())
        return out;
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
    // Probing without start() asks every provider once, and a machine
    // without devices (or without a sound server) simply answers none.
    GList *devices = gst_device_monitor_get_devices(monitor);
    for (GList *l = devices; l; l = l->next) {
        GstDevice *device = GST_DEVICE(l->data);
        MediaDevice d;
        if (gst_device_has_classes(device, "Video/Source"))
            d.kind = MediaDevice::Camera;
        else if (gst_device_has_classes(device, "Audio/Source"))
            d.kind = MediaDevice::Microphone;
        else if (gst_device_has_classes(device, "Audio/Sink"))
            d.kind = MediaDevice::Speaker;
        else
            continue;
        gchar *name = gst_device_get_display_name(device);
        d.name = name ? name : "";
        g_free(name);
        d.id = propertyOf(
            device, {"api.v4l2.path", "device.path", "node.name", "device.name", "alsa.card_name"});
        d.element = elementLine(device);
        if (d.kind == MediaDevice::Camera) {
            GstCaps *caps = gst_device_get_caps(device);
            d.modes = videoModes(caps);
            if (caps)
                gst_caps_unref(caps);
            // A camera without a usable size is nothing the engine can open.
            if (d.modes.empty())
                continue;
        }
        if (d.id.empty())
            d.id = d.name;
        if (!d.name.empty() && !d.element.empty())
            out.push_back(d);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
    return out;
}

} // namespace media
} // namespace standin
