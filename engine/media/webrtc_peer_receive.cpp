/*
 * Receives the remote streams of a connection. For each new source pad of webrtcbin, receiverPad
 * builds a small bin and links it: video is decoded to BGRx, Opus audio is passed on still
 * encoded, and everything else is discarded. onDecoded keeps just the newest picture in `decoded`,
 * which latest() fetches on the reader's side. Streaming threads and readers meet under the Impl's
 * mutex, while the packet count is an atomic.
 */
#include "webrtc_peer_p.h"

#include <gst/app/gstappsink.h>

#include "audio_path.h"
#include "netsim.h"
#include "runtime.h"

namespace standin {
namespace media {

namespace {

// Each picture replaces the one before, so a slow reader skips pictures instead of holding up the
// stream. It returns GST_FLOW_OK even when the connection is gone, as an error would stop the
// stream with a failure.
GstFlowReturn onDecoded(GstAppSink *sink, gpointer data)
{
    glib::Owned<GstSample> sample(gst_app_sink_pull_sample(sink));
    if (!sample)
        return GST_FLOW_OK;
    handOver(gst_sample_get_buffer(sample.get()));
    auto self = lockWeak(data);
    if (!self)
        return GST_FLOW_OK;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        std::swap(self->decoded, sample);
        // Doubles as the sequence number by which latest() tells a new picture from one already
        // taken.
        ++self->decodedCount;
    }
    sample.reset(); // the picture before, outside the lock
    wakeDrawing();
    return GST_FLOW_OK;
}

GstFlowReturn onArrivedAudio(GstAppSink *sink, gpointer data)
{
    glib::Owned<GstSample> sample(gst_app_sink_pull_sample(sink));
    if (!sample)
        return GST_FLOW_OK;
    if (auto self = lockWeak(data)) {
        // `receivedAudio` is set whenever this runs, since receiverPad builds the "asink" branch
        // only then. Holding the relay's mutex through deliver() means that whoever replaces
        // `deliver` under it knows no call is still running.
        const AudioRelay &relay = self->options.receivedAudio;
        std::lock_guard<std::mutex> lock(relay->mutex);
        if (relay->deliver)
            relay->deliver(sample.get());
    }
    return GST_FLOW_OK;
}

} // namespace

void onPadAdded(GstElement *, GstPad *pad, gpointer data)
{
    // webrtcbin also has sink pads, for what is sent; only source pads bring received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    if (auto self = lockWeak(data))
        self->receiverPad(pad);
}

void WebRtcPeer::Impl::receiverPad(GstPad *pad)
{
    // The bin webrtcbin sits in, held here: close() may be destroying the
    // pipeline (whose owner is already cleared) while this streaming thread
    // tells of a new stream.
    glib::Owned<GstElement> from(gst_pad_get_parent_element(pad));
    glib::Owned<GstElement> top(from ? GST_ELEMENT(gst_object_get_parent(GST_OBJECT(from.get())))
                                     : nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || !top)
            return;
    }
    // A new pad may not have its caps fixed yet, in which case the caps it could produce are asked
    // for.
    glib::Owned<GstCaps> caps(gst_pad_get_current_caps(pad));
    if (!caps)
        caps.reset(gst_pad_query_caps(pad, nullptr));
    const GstStructure *s = caps ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    const char *encoding = s ? gst_structure_get_string(s, "encoding-name") : nullptr;
    // `encoding` points into the caps, so the name is copied before they are released.
    const std::string name = encoding ? encoding : "";
    caps.reset();
    // Whatever the publisher negotiated is decoded.
    std::string description = "fakesink sync=false async=false";
    // A name that matches no codec here, or a codec without a decoder, keeps the fakesink. The pad
    // is still linked and drained that way; an unlinked one would return a not-linked error
    // upstream.
    for (const VideoCodecKind carried :
         {VideoCodecKind::VP8, VideoCodecKind::VP9, VideoCodecKind::H264}) {
        const WireCodec *wire = wireCodec(carried);
        if (name != wire->encodingName)
            continue;
        const std::string decoder = decoderLaunch(carried);
        if (decoder.empty()) {
            Runtime::instance().log("media: no decoder for the received %s stream",
                                    wire->encodingName);
            break;
        }
        // The element names "impair", "depay" and "vsink" are looked up again below, so they must
        // match. The sink holds at most two pictures and drops the oldest.
        description = impairmentLaunch("impair") + " ! " + wire->depayloader + " name=depay ! " +
                      decoder +
                      " ! videoconvert ! video/x-raw,format=BGRx ! "
                      "appsink name=vsink sync=false max-buffers=2 drop=true";
        std::lock_guard<std::mutex> lock(mutex);
        wireVideo = name;
    }
    // A microphone goes to the playout as it came, to be decoded, mixed
    // and measured there.
    if (name == "OPUS" && options.receivedAudio)
        description = impairmentLaunch("impair") +
                      " ! rtpopusdepay name=depay ! appsink name=asink sync=false";
    glib::Owned<GError> error;
    // TRUE makes the bin expose its unlinked pad as a ghost pad, the "sink" that is linked at the
    // end.
    glib::Owned<GstElement> parsed(
        gst_parse_bin_from_description(description.c_str(), TRUE, error.out()));
    if (!parsed) {
        Runtime::instance().log("media: the received %s stream cannot be decoded: %s", name.c_str(),
                                error ? error->message : "?");
        return;
    }
    // Stays usable after parsed.release() below, because `top` holds the element from then on.
    GstElement *bin = parsed.get();
    // The callbacks are set before the bin starts, so that the first picture is not missed. Each
    // registration owns a weak pointer, freed by deleteWeakPlain.
    if (auto sink = glib::adopt(gst_bin_get_by_name(GST_BIN(bin), "vsink"))) {
        GstAppSinkCallbacks sinkCallbacks{};
        sinkCallbacks.new_sample = onDecoded;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &sinkCallbacks,
                                   newWeak(shared_from_this()), deleteWeakPlain);
    }
    if (auto sink = glib::adopt(gst_bin_get_by_name(GST_BIN(bin), "asink"))) {
        GstAppSinkCallbacks sinkCallbacks{};
        sinkCallbacks.new_sample = onArrivedAudio;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &sinkCallbacks,
                                   newWeak(shared_from_this()), deleteWeakPlain);
    }
    if (auto netsim = glib::adopt(gst_bin_get_by_name(GST_BIN(bin), "impair")))
        addImpairment(std::move(netsim));
    gst_bin_add(GST_BIN(top.get()), parsed.release()); // the pipeline's from now on
    // A newly added element does not follow its parent's state by itself. This comes before the
    // link, as a bin that is not yet running would refuse the data.
    gst_element_sync_state_with_parent(bin);
    // What arrives, counted before the decoders, which may fill gaps in.
    if (auto depay = glib::adopt(gst_bin_get_by_name(GST_BIN(bin), "depay"))) {
        glib::Owned<GstPad> in(gst_element_get_static_pad(depay.get(), "sink"));
        gst_pad_add_probe(
            in.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad *, GstPadProbeInfo *info, gpointer data) {
                // Packets may come singly or in lists: a list of five adds 5. They are counted
                // behind the "impair" element, so packets it drops are not included.
                const uint64_t n =
                    (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
                        ? gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info))
                        : 1;
                if (auto self = lockWeak(data))
                    self->packetsIn.fetch_add(n);
                return GST_PAD_PROBE_OK;
            },
            newWeak(shared_from_this()), deleteWeakPlain);
    }
    glib::Owned<GstPad> sinkPad(gst_element_get_static_pad(bin, "sink"));
    if (gst_pad_link(pad, sinkPad.get()) != GST_PAD_LINK_OK)
        Runtime::instance().log("media: the received %s stream could not be linked", name.c_str());
}

// `frame` is both input and output: its `seq` says which picture the caller has, and false means
// there is nothing newer or the picture could not be held.
bool WebRtcPeer::latest(Frame *frame) const
{
    glib::Owned<GstSample> sample;
    uint64_t seq;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->decoded || impl_->decodedCount == frame->seq)
            return false;
        // Taking a reference keeps the lock short; holdFrame works outside it, while the decoder
        // may already replace `decoded`.
        sample = glib::Owned<GstSample>::ref(impl_->decoded.get());
        seq = impl_->decodedCount;
    }
    const bool ok = holdFrame(sample.get(), frame);
    // Set only on success, so a picture that failed is tried again at the next call.
    if (ok)
        frame->seq = seq;
    return ok;
}

uint64_t WebRtcPeer::framesDecoded() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->decodedCount;
}

// Covers audio and video together. Streams that went to the fakesink add nothing, having no
// depayloader to probe.
uint64_t WebRtcPeer::packetsReceived() const
{
    return impl_->packetsIn.load();
}

} // namespace media
} // namespace standin
