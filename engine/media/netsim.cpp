#include "netsim.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "media/owned.h"

namespace standin {
namespace media {

namespace {

struct Loss {
    std::mutex mutex;
    LossModel model;
    uint64_t packets = 0;
};

const char *kLossKey = "standin-loss";

GstPadProbeReturn onPacket(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *loss = static_cast<Loss *>(data);
    std::lock_guard<std::mutex> lock(loss->mutex);
    ++loss->packets;
    // A list is dropped or kept whole: webrtcbin's payloaders send single
    // packets, so lists are rare.
    (void)info;
    return loss->model.drop() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

} // namespace

std::string impairmentLaunch(const char *name)
{
    // Nothing until told: no delay, order kept.
    return std::string("netsim name=") + name +
           " min-delay=0 max-delay=0 delay-probability=0 allow-reordering=false";
}

void watchImpairment(GstElement *netsim)
{
    if (!netsim || g_object_get_data(G_OBJECT(netsim), kLossKey))
        return;
    auto *loss = new Loss;
    // Each stream loses its own packets, not another's sequence.
    loss->model = LossModel(uint32_t(reinterpret_cast<uintptr_t>(netsim)));
    g_object_set_data_full(G_OBJECT(netsim), kLossKey, loss,
                           [](gpointer p) { delete static_cast<Loss *>(p); });
    glib::Owned<GstPad> in(gst_element_get_static_pad(netsim, "sink"));
    gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_BUFFER, onPacket, loss, nullptr);
}

void applyImpairment(GstElement *netsim, const Impairment &i)
{
    if (!netsim)
        return;
    if (auto *loss = static_cast<Loss *>(g_object_get_data(G_OBJECT(netsim), kLossKey))) {
        std::lock_guard<std::mutex> lock(loss->mutex);
        loss->model.set(i.lossPercent, i.burst);
    }
    const int delay = std::max(0, i.delayMs), jitter = std::max(0, i.jitterMs);
    const bool delayed = delay > 0 || jitter > 0;
    // netsim caps only with a bucket (in kilobits): a tenth of a second at
    // the rate, and room for a whole packet at least.
    const bool capped = i.rateKbps > 0;
    g_object_set(netsim, "min-delay", gint(std::max(0, delay - jitter)), "max-delay",
                 gint(delay + jitter), "delay-probability", gfloat(delayed ? 1 : 0), "max-kbps",
                 gint(capped ? i.rateKbps : -1), "max-bucket-size",
                 gint(capped ? std::max(16, i.rateKbps / 10) : -1), nullptr);
}

} // namespace media
} // namespace standin
