/*
 * Runs pictures through a GStreamer encoder and decoder in one pipeline, if asked with RTP packets
 * and two impairment stages between them. A pushed picture is converted to I420 and handed to the
 * appsrc; pad probes count what leaves the encoder and crosses the wire, and the appsink callback
 * keeps the newest decoded sample. These callbacks and the reading methods meet in Shared, under
 * its mutex. The same codec tables also supply launch strings and bitrate settings to callers that
 * build pipelines of their own.
 */
#include "video_codec.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>

#include "netsim.h"
#include "runtime.h"

namespace standin {
namespace media {

namespace {

// One codec's parts of a launch string. I420 has no entry: elementsFor() returns null for it,
// which callers take as nothing to encode with and nothing to install.
struct CodecElements {
    const char *encoder;
    const char *encoderSettings; // realtime settings; the bitrate is set apart
    const char *parser;          // between encoder and decoder, or null
    const char *decoders[2];     // the first one installed is used
};

const CodecElements *elementsFor(VideoCodecKind kind)
{
    // One encoder thread: libvpx's threads wait for each other spinning,
    // which at a live rate costs more than the second thread gains.
    static const CodecElements vp8{"vp8enc",
                                   "deadline=1 cpu-used=8 end-usage=cbr lag-in-frames=0 "
                                   "error-resilient=default keyframe-max-dist=120 threads=1 "
                                   "undershoot=95 buffer-size=1000 buffer-initial-size=500 "
                                   "buffer-optimal-size=600",
                                   nullptr,
                                   {"vp8dec", nullptr}};
    static const CodecElements vp9{"vp9enc",
                                   "deadline=1 cpu-used=8 end-usage=cbr lag-in-frames=0 "
                                   "keyframe-max-dist=120 threads=2 buffer-size=1000 "
                                   "buffer-initial-size=500 buffer-optimal-size=600",
                                   nullptr,
                                   {"vp9dec", nullptr}};
    static const CodecElements h264{"x264enc",
                                    "tune=zerolatency speed-preset=ultrafast key-int-max=120 "
                                    "threads=2",
                                    "h264parse",
                                    {"avdec_h264", "openh264dec"}};
    static const CodecElements h265{"x265enc",
                                    "tune=zerolatency speed-preset=ultrafast key-int-max=120",
                                    "h265parse",
                                    {"avdec_h265", nullptr}};
    switch (kind) {
    case VideoCodecKind::VP8:
        return &vp8;
    case VideoCodecKind::VP9:
        return &vp9;
    case VideoCodecKind::H264:
        return &h264;
    case VideoCodecKind::H265:
        return &h265;
    case VideoCodecKind::I420:
        return nullptr;
    }
    return nullptr;
}

} // namespace

// The VP8 and VP9 encoders take bits per second, x264enc and x265enc kilobits: 1500000 is set as
// 1500 there. The lower bound of 1 keeps a rate under 1000 from being rounded down to 0. A null
// encoder is accepted, which is how the uncompressed path passes through here.
void setEncoderBitrate(GstElement *encoder, VideoCodecKind kind, int bps)
{
    if (!encoder)
        return;
    switch (kind) {
    case VideoCodecKind::VP8:
    case VideoCodecKind::VP9:
        g_object_set(encoder, "target-bitrate", gint(bps), nullptr);
        break;
    case VideoCodecKind::H264:
    case VideoCodecKind::H265:
        g_object_set(encoder, "bitrate", guint(std::max(1, bps / 1000)), nullptr);
        break;
    case VideoCodecKind::I420:
        break;
    }
}

// The RTP side of a codec. Null for H265 and I420: create() then joins encoder and decoder
// directly, even when overWire was asked for.
const WireCodec *wireCodec(VideoCodecKind kind)
{
    static const WireCodec vp8{"rtpvp8pay picture-id-mode=15-bit", "VP8", "", nullptr,
                               "rtpvp8depay"};
    static const WireCodec vp9{"rtpvp9pay picture-id-mode=15-bit", "VP9", "", nullptr,
                               "rtpvp9depay"};
    // Constrained baseline with one NAL unit mode off: what every WebRTC
    // receiver decodes.
    static const WireCodec h264{"rtph264pay config-interval=-1 aggregate-mode=zero-latency", "H264",
                                ",packetization-mode=(string)1",
                                "video/x-h264,profile=constrained-baseline", "rtph264depay"};
    switch (kind) {
    case VideoCodecKind::VP8:
        return &vp8;
    case VideoCodecKind::VP9:
        return &vp9;
    case VideoCodecKind::H264:
        return &h264;
    case VideoCodecKind::H265:
    case VideoCodecKind::I420:
        break;
    }
    return nullptr;
}

namespace {

std::string sizeCaps(int w, int h)
{
    return "video/x-raw,format=I420,width=" + std::to_string(w) + ",height=" + std::to_string(h);
}

// The first installed decoder of the codec, or null.
const char *installedDecoder(const CodecElements &elements)
{
    // The order in the table is the preference: with both H264 decoders installed, avdec_h264 is
    // taken and openh264dec is not asked about.
    for (const char *d : elements.decoders) {
        if (d && Runtime::instance().hasElement(d))
            return d;
    }
    return nullptr;
}

// A codec counts as installed when its encoder, one of its decoders and its parser, if it names
// one, are all there. A machine that can encode but not decode it therefore reports it as
// unavailable.
bool installed(const CodecElements &elements)
{
    Runtime &runtime = Runtime::instance();
    return runtime.hasElement(elements.encoder) && installedDecoder(elements) &&
           (!elements.parser || runtime.hasElement(elements.parser));
}

} // namespace

const char *codecName(VideoCodecKind kind)
{
    switch (kind) {
    case VideoCodecKind::VP8:
        return "VP8";
    case VideoCodecKind::H264:
        return "H264";
    case VideoCodecKind::VP9:
        return "VP9";
    case VideoCodecKind::H265:
        return "H265";
    case VideoCodecKind::I420:
        return "I420";
    }
    return "?";
}

// VP8 is also the answer for a value that matches none of the cases, so the result is a codec that
// elementsFor() knows.
VideoCodecKind codecKind(orvo::lyn::VideoCodec codec)
{
    switch (codec) {
    case orvo::lyn::codec_h264:
        return VideoCodecKind::H264;
    case orvo::lyn::codec_vp9:
        return VideoCodecKind::VP9;
    case orvo::lyn::codec_h265:
        return VideoCodecKind::H265;
    case orvo::lyn::codec_i420:
        return VideoCodecKind::I420;
    case orvo::lyn::codec_vp8:
        break;
    }
    return VideoCodecKind::VP8;
}

// I420 needs no elements, so it is available wherever this is asked.
bool codecAvailable(VideoCodecKind kind)
{
    const CodecElements *elements = elementsFor(kind);
    return !elements || installed(*elements);
}

// For H264 and the name "venc" this gives "x264enc name=venc", the settings, then " ! h264parse".
// The name lets a caller find the encoder in its pipeline again and pass it to
// setEncoderBitrate(). An empty string means I420 or a codec that is not fully installed, so check
// it before joining it into a launch line.
std::string encoderLaunch(VideoCodecKind kind, const char *name)
{
    const CodecElements *elements = elementsFor(kind);
    if (!elements || !installed(*elements))
        return std::string();
    return std::string(elements->encoder) + " name=" + name + " " + elements->encoderSettings +
           (elements->parser ? std::string(" ! ") + elements->parser : std::string());
}

// Looks for a decoder alone, so it can succeed where encoderLaunch() returns an empty string for
// want of the encoder. Empty for I420 too.
std::string decoderLaunch(VideoCodecKind kind)
{
    const CodecElements *elements = elementsFor(kind);
    const char *decoder = elements ? installedDecoder(*elements) : nullptr;
    if (!decoder)
        return std::string();
    return elements->parser ? std::string(elements->parser) + " ! " + decoder : decoder;
}

// What the streaming threads write and the path's methods read, all under the mutex. Each probe
// and the appsink callback own a heap-allocated shared_ptr to it, so a callback that runs while
// the path is being torn down still finds it alive.
struct VideoCodecPath::Shared {
    mutable std::mutex mutex;
    // The newest decoded picture, converted only when someone takes it.
    glib::Owned<GstSample> decoded;
    uint64_t decodedCount = 0;
    // Told of each decoded picture and of the pipeline's failure.
    std::condition_variable changed;
    bool failed = false;
    uint64_t encodedFrames = 0;
    uint64_t encodedBytes = 0;
    uint64_t keyFrames = 0;
    // (stream time, bytes) of the recent encoded frames.
    std::deque<std::pair<GstClockTime, uint64_t>> recent;
    // The wire's packets: sent, and as the receiver saw them, the extended
    // sequence numbers of the first and the highest.
    uint64_t packetsSent = 0;
    uint64_t packetsReceived = 0;
    uint64_t bytesReceived = 0;
    bool seenPacket = false;
    uint64_t firstSeq = 0, highestSeq = 0;
};

namespace {

// Counts what enters the "wire" queue, ahead of any packets, so losses on the wire do not change
// these numbers. A buffer without the delta flag is a key frame.
GstPadProbeReturn onEncoded(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *shared = static_cast<std::shared_ptr<VideoCodecPath::Shared> *>(data)->get();
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const uint64_t size = gst_buffer_get_size(buffer);
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->encodedBytes += size;
    ++shared->encodedFrames;
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
        ++shared->keyFrames;
    // A frame without a time is counted in the totals but cannot be placed in a window, so it
    // stays out of the list. Entries more than 20 seconds behind the newest are dropped, which
    // also limits how far back measuredBitrate() can look. The last two stay, however far apart
    // they are.
    if (GST_CLOCK_TIME_IS_VALID(pts)) {
        shared->recent.emplace_back(pts, size);
        while (shared->recent.size() > 2 && pts - shared->recent.front().first > 20 * GST_SECOND)
            shared->recent.pop_front();
    }
    return GST_PAD_PROBE_OK;
}

// A payloader may send the packets of one picture as a single list: a list of five counts as five,
// a lone buffer as one.
uint64_t packetsIn(GstPadProbeInfo *info)
{
    return (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
               ? gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info))
               : 1;
}

// Sits at the payloader's output, before both impairment stages, so a packet that is dropped later
// still counts as sent.
GstPadProbeReturn onPacketSent(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *shared = static_cast<std::shared_ptr<VideoCodecPath::Shared> *>(data)->get();
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->packetsSent += packetsIn(info);
    return GST_PAD_PROBE_OK;
}

// The caller holds the mutex. A buffer that does not map as RTP is left out of the counts
// altogether. A duplicate adds to the packets and bytes received but does not move the highest
// number, so received can exceed expected.
void receivedPacket(VideoCodecPath::Shared &shared, GstBuffer *buffer)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return;
    const uint16_t seq = gst_rtp_buffer_get_seq(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    ++shared.packetsReceived;
    shared.bytesReceived += gst_buffer_get_size(buffer);
    if (!shared.seenPacket) {
        shared.seenPacket = true;
        shared.firstSeq = shared.highestSeq = seq;
        return;
    }
    // The 16-bit number extended by the highest seen; one behind it is late.
    const auto delta = int16_t(uint16_t(seq - uint16_t(shared.highestSeq)));
    // Taking the difference as a signed 16-bit number carries the count across the wrap: with
    // 65534 as the highest, packet 2 gives 4 and raises it to 65538, while packet 65530 gives -4
    // and changes nothing.
    if (delta > 0)
        shared.highestSeq += uint64_t(delta);
}

// Sits at the depayloader's input, behind both impairment stages. The lock is held over a whole
// list, so a reader never sees part of one.
GstPadProbeReturn onPacketReceived(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *shared = static_cast<std::shared_ptr<VideoCodecPath::Shared> *>(data)->get();
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            receivedPacket(*shared, gst_buffer_list_get(list, i));
    } else {
        receivedPacket(*shared, GST_PAD_PROBE_INFO_BUFFER(info));
    }
    return GST_PAD_PROBE_OK;
}

// GStreamer calls this when a probe or the callbacks are removed. It frees that one's shared_ptr;
// the state itself goes with the last owner.
void deleteShared(gpointer data)
{
    delete static_cast<std::shared_ptr<VideoCodecPath::Shared> *>(data);
}

// Runs on a streaming thread for each new sample and replaces the one before, taken or not. A slow
// reader thus misses pictures instead of holding up the decoder.
GstFlowReturn onDecoded(GstAppSink *sink, gpointer data)
{
    auto *shared = static_cast<std::shared_ptr<VideoCodecPath::Shared> *>(data)->get();
    glib::Owned<GstSample> sample(gst_app_sink_pull_sample(sink));
    if (!sample)
        return GST_FLOW_OK;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        std::swap(shared->decoded, sample);
        // Also serves as the picture's sequence number: newest() compares it with the one in the
        // caller's frame.
        ++shared->decodedCount;
    }
    shared->changed.notify_all();
    return GST_FLOW_OK; // the picture before goes here, outside the lock
}

} // namespace

// Builds the launch line, attaches the probes and callbacks, then starts the pipeline. *out is set
// on success alone; `why` must not be null, since the failure branches write to it.
Result VideoCodecPath::create(const VideoCodecOptions &options,
                              std::unique_ptr<VideoCodecPath> *out, std::string *why)
{
    Runtime &runtime = Runtime::instance();
    if (!runtime.waitReady()) {
        *why = "GStreamer is not available";
        return kErrMediaFailed;
    }
    const CodecElements *elements = elementsFor(options.codec);
    const WireCodec *rtp = options.overWire ? wireCodec(options.codec) : nullptr;
    std::string coding;
    if (elements) {
        // May be null at this point; the installed() check that follows returns before it could be
        // appended to the launch line.
        const char *decoder = installedDecoder(*elements);
        if (!installed(*elements)) {
            *why = std::string("no GStreamer encoder and decoder for ") + codecName(options.codec);
            return kErrCodecUnavailable;
        }
        const std::string parse =
            elements->parser ? std::string(elements->parser) + " ! " : std::string();
        // The queue gives everything behind it a thread of its own, so encoding and decoding can
        // overlap. When it is full it holds the encoder back instead of dropping frames, which the
        // decoder would need for the ones after them.
        coding = std::string(elements->encoder) + " name=enc " + elements->encoderSettings +
                 " ! queue name=wire max-size-buffers=4 ! " + parse;
        // After a loss the depayloader asks upstream for a key frame and holds back output until
        // one comes, so that the decoder is not fed pictures whose references are missing. The
        // parser then appears a second time, because the depayloader's output is a new stream to
        // the decoder.
        if (rtp) {
            // Packets of a size that crosses any network unfragmented.
            coding += std::string(rtp->payloader) + " name=pay mtu=1200 ! " +
                      impairmentLaunch("up") + " ! " + impairmentLaunch("down") + " ! " +
                      rtp->depayloader +
                      " name=depay request-keyframe=true wait-for-keyframe=true ! " + parse;
        }
        coding += decoder;
    } else {
        // Uncompressed: the wire carries the I420 picture itself.
        coding = "identity name=enc ! queue name=wire max-size-buffers=4";
    }
    // I420 has one chroma sample for two pixels each way, so both sides are made even, and at
    // least 16: 641x10 becomes 640x16.
    const int w = std::max(16, options.width) & ~1, h = std::max(16, options.height) & ~1;
    const int fps = std::max(1, options.fps);
    // With dropWhenBusy a full appsrc discards its oldest waiting picture; otherwise push() blocks
    // until there is room. videoscale and the "size" filter stand before the encoder so that
    // setSize() can change the coded size while running. The appsink does not wait for
    // presentation times and drops old samples, so a picture is handed on as soon as it is
    // decoded.
    const std::string description =
        "appsrc name=src is-live=true format=time stream-type=stream max-buffers=3 " +
        std::string(options.dropWhenBusy ? "block=false leaky-type=downstream" : "block=true") +
        " caps=video/x-raw,format=I420,width=" + std::to_string(w) +
        ",height=" + std::to_string(h) + ",framerate=" + std::to_string(fps) +
        "/1 ! videoconvert ! videoscale ! capsfilter name=size caps=\"" + sizeCaps(w, h) + "\" ! " +
        coding +
        " ! videoconvert ! video/x-raw,format=BGRx ! appsink name=sink sync=false max-buffers=2 "
        "drop=true";

    std::unique_ptr<Pipeline> pipeline = Pipeline::parse(description, why);
    if (!pipeline)
        return kErrMediaFailed;

    std::unique_ptr<VideoCodecPath> path(new VideoCodecPath);
    // The corrected values replace the caller's: measuredBitrate() divides by the stored fps,
    // which must not be 0.
    path->options_ = options;
    path->options_.width = w;
    path->options_.height = h;
    path->options_.fps = fps;
    path->pipeline_ = std::move(pipeline);
    path->shared_ = std::make_shared<Shared>();
    path->appsrc_ = path->pipeline_->element("src");
    // The uncompressed pipeline has an "enc" too, but it is an identity without a bitrate
    // property. Null makes setEncoderBitrate() leave it alone.
    path->encoder_ = elements ? path->pipeline_->element("enc") : nullptr;
    path->sizeFilter_ = path->pipeline_->element("size");
    // Nominal times make the measured bitrate depend on the frame rate asked for, not on how
    // evenly the caller pushes.
    path->input_ = std::make_unique<RawVideoInput>(path->appsrc_, fps, true);
    path->setBitrate(options.bitrate);
    handOverAtSink(path->pipeline_->element("sink"));
    // An error reported after the state is gone finds nothing to lock and is ignored. Otherwise it
    // wakes waitDecoded(), which would sit out its whole timeout on a dead pipeline.
    std::weak_ptr<Shared> weak = path->shared_;
    path->pipeline_->setErrorHandler([weak](const std::string &) {
        if (auto shared = weak.lock()) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->failed = true;
            shared->changed.notify_all();
        }
    });

    // What leaves the encoder is what a sender would put on the wire.
    glib::Owned<GstPad> wire(gst_element_get_static_pad(path->pipeline_->element("wire"), "sink"));
    gst_pad_add_probe(wire.get(), GST_PAD_PROBE_TYPE_BUFFER, onEncoded,
                      new std::shared_ptr<Shared>(path->shared_), deleteShared);
    // A payloader exists only when the codec goes over RTP, and the "up" and "down" stages exist
    // only along with it. wired_ records this for setImpairment(), which does nothing without
    // them.
    if (GstElement *pay = path->pipeline_->element("pay")) {
        path->wired_ = true;
        const auto packets =
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
        glib::Owned<GstPad> sent(gst_element_get_static_pad(pay, "src"));
        gst_pad_add_probe(sent.get(), packets, onPacketSent,
                          new std::shared_ptr<Shared>(path->shared_), deleteShared);
        glib::Owned<GstPad> received(
            gst_element_get_static_pad(path->pipeline_->element("depay"), "sink"));
        gst_pad_add_probe(received.get(), packets, onPacketReceived,
                          new std::shared_ptr<Shared>(path->shared_), deleteShared);
        watchImpairment(path->pipeline_->element("up"));
        watchImpairment(path->pipeline_->element("down"));
    }

    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onDecoded;
    gst_app_sink_set_callbacks(GST_APP_SINK(path->pipeline_->element("sink")), &callbacks,
                               new std::shared_ptr<Shared>(path->shared_), deleteShared);

    // Started last, so that the probes and the sample callback are in place before the first
    // buffer flows and the counts begin at the first frame.
    std::string error;
    if (!path->pipeline_->play(&error, 0)) {
        *why = error;
        return kErrMediaFailed;
    }
    *out = std::move(path);
    return kOk;
}

// The input goes before the pipeline, because it works on the appsrc that it was given from there.
// A path that create() gave up on comes through here as well.
VideoCodecPath::~VideoCodecPath()
{
    if (appsrc_)
        gst_app_src_end_of_stream(GST_APP_SRC(appsrc_));
    input_.reset();
    pipeline_.reset();
}

// False once the pipeline has failed, so a caller can stop feeding it. Without dropWhenBusy this
// can block while the encoder catches up.
bool VideoCodecPath::push(const uint32_t *pixels, int width, int height, int stride)
{
    return !pipeline_->failed() && input_->push(pixels, width, height, stride);
}

// Nominal input gets its times from the count of frames in push(); otherwise the appsrc stamps
// each buffer on arrival. The rate is kept at 1 or more because push() divides by it.
RawVideoInput::RawVideoInput(GstElement *appsrc, int fps, bool nominalTimes)
    : appsrc_(appsrc), fps_(std::max(1, fps)), nominal_(nominalTimes)
{
    if (!nominal_)
        g_object_set(appsrc_, "do-timestamp", TRUE, nullptr);
}

RawVideoInput::~RawVideoInput() = default;

// Converts the caller's picture into an I420 buffer and hands that to the appsrc. `stride` is in
// pixels, and 0 or less means rows without padding. The pixels are wrapped, not copied, so they
// must stay valid and unchanged until this returns; afterwards the caller may reuse them.
bool RawVideoInput::push(const uint32_t *pixels, int width, int height, int stride)
{
    if (width <= 0 || height <= 0 || !pixels)
        return false;
    if (stride <= 0)
        stride = width;
    // The picture is converted to the encoder's I420 here, straight from
    // where the source keeps it, instead of copied whole into a buffer that
    // a converter in the pipeline then reads again on another thread.
    if (width != pushedW_ || height != pushedH_ || !converter_) {
        // Reached for the first picture, for a new size, and again after a failed attempt, since
        // that leaves converter_ null.
        pushedW_ = width;
        pushedH_ = height;
        converter_.reset();
        // The formats as the pipeline's own converter had them: the caps
        // carry no colorimetry, so both sides take the defaults for the size.
        const std::string size = ",width=" + std::to_string(width) +
                                 ",height=" + std::to_string(height) +
                                 ",framerate=" + std::to_string(fps_) + "/1";
        glib::Owned<GstCaps> inCaps(
            gst_caps_from_string(("video/x-raw,format=BGRx" + size).c_str()));
        glib::Owned<GstCaps> caps(gst_caps_from_string(("video/x-raw,format=I420" + size).c_str()));
        GstVideoInfo in;
        const bool ok = gst_video_info_from_caps(&in, inCaps.get()) &&
                        gst_video_info_from_caps(&outInfo_, caps.get());
        converter_.reset(ok ? gst_video_converter_new(&in, &outInfo_, nullptr) : nullptr);
        // Announces the new size ahead of the first buffer that has it. A source may change size
        // in mid-stream this way.
        gst_app_src_set_caps(GST_APP_SRC(appsrc_), caps.get());
        inInfo_ = in;
        outBytes_ = GST_VIDEO_INFO_SIZE(&outInfo_);
        // Frames come from a pool of their size: a new allocation of a whole
        // frame each time costs the kernel's page faults on top of the writes.
        pool_.reset(gst_buffer_pool_new());
        GstStructure *config = gst_buffer_pool_get_config(pool_.get());
        // Two buffers are made ahead and 0 sets no upper limit, so taking one does not wait for
        // the pipeline to give one back.
        gst_buffer_pool_config_set_params(config, nullptr, guint(outBytes_), 2, 0);
        // The pool takes the configuration over, whether it takes it or not.
        if (!gst_buffer_pool_set_config(pool_.get(), config) ||
            !gst_buffer_pool_set_active(pool_.get(), TRUE))
            pool_.reset();
        if (!converter_)
            return false;
    }
    glib::Owned<GstBuffer> buffer;
    // The pool is an economy, not a need: without one, or when it yields nothing, a fresh buffer
    // of the same size does the job.
    if (!pool_ || gst_buffer_pool_acquire_buffer(pool_.get(), buffer.out(), nullptr) != GST_FLOW_OK)
        buffer.reset(gst_buffer_new_allocate(nullptr, outBytes_, nullptr));
    GstVideoInfo in = inInfo_;
    // Works on a copy of the format, as the stride may differ from call to call at the same size.
    // The last row counts without its padding, which the caller need not have: 640x480 with a
    // stride of 704 is 704 * 4 * 479 + 640 * 4 = 1351424 bytes.
    GST_VIDEO_INFO_PLANE_STRIDE(&in, 0) = stride * 4;
    GST_VIDEO_INFO_SIZE(&in) = size_t(stride) * 4 * size_t(height - 1) + size_t(width) * 4;
    // Read where it is: the source's picture is not written while we convert.
    glib::Owned<GstBuffer> wrapped(gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<uint32_t *>(pixels), GST_VIDEO_INFO_SIZE(&in), 0,
        GST_VIDEO_INFO_SIZE(&in), nullptr, nullptr));
    GstVideoFrame src, dst;
    bool converted = false;
    if (gst_video_frame_map(&src, &in, wrapped.get(), GST_MAP_READ)) {
        if (gst_video_frame_map(&dst, &outInfo_, buffer.get(), GST_MAP_WRITE)) {
            gst_video_converter_frame(converter_.get(), &src, &dst);
            gst_video_frame_unmap(&dst);
            converted = true;
        }
        gst_video_frame_unmap(&src);
    }
    // Leaves before pushed_ moves, so the next picture takes over this one's time slot and no gap
    // appears in the nominal times.
    if (!converted)
        return false;
    // At 30 fps a frame lasts 33333333 ns, and the frame with pushed_ at 3 starts at 99999999 ns.
    // Multiplying the rounded duration keeps each frame's end equal to the next one's start.
    const GstClockTime duration = GST_SECOND / GstClockTime(fps_);
    if (nominal_)
        GST_BUFFER_PTS(buffer.get()) = pushed_ * duration;
    GST_BUFFER_DURATION(buffer.get()) = duration;
    ++pushed_;
    // The appsrc takes the buffer over.
    return gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer.release()) == GST_FLOW_OK;
}

// Called by create() and again while running. The floor of 1000 is what becomes 1 kbit/s for
// x264enc and x265enc.
void VideoCodecPath::setBitrate(int bitsPerSecond)
{
    const int bps = std::max(1000, bitsPerSecond);
    bitrate_.store(bps);
    setEncoderBitrate(encoder_, options_.codec, bps);
}

// Rounds as create() does, so 1279x719 becomes 1278x718. Only the filter behind videoscale
// changes: callers keep pushing pictures of their own size, and the decoded ones come out in the
// new size.
void VideoCodecPath::setSize(int width, int height)
{
    const int w = std::max(16, width) & ~1, h = std::max(16, height) & ~1;
    glib::Owned<GstCaps> caps(gst_caps_from_string(sizeCaps(w, h).c_str()));
    g_object_set(sizeFilter_, "caps", caps.get(), nullptr);
}

void VideoCodecPath::setImpairment(const Impairment &up, const Impairment &down)
{
    if (!wired_)
        return;
    applyImpairment(pipeline_->element("up"), up);
    applyImpairment(pipeline_->element("down"), down);
}

// All numbers come from one moment under the lock. The expected count spans the first to the
// highest number seen, both included: 100 to 109 makes 10. Packets lost before the first arrival
// or after the latest are not in it.
WireFlow VideoCodecPath::wireFlow() const
{
    WireFlow f;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    f.packetsSent = shared_->packetsSent;
    f.packetsReceived = shared_->packetsReceived;
    f.bytesReceived = shared_->bytesReceived;
    if (shared_->seenPacket)
        f.packetsExpected = shared_->highestSeq - shared_->firstSeq + 1;
    return f;
}

bool VideoCodecPath::latest(Frame *frame) const
{
    return newest(frame, copyFrame);
}

bool VideoCodecPath::latestHeld(Frame *frame) const
{
    return newest(frame, holdFrame);
}

// Asks whether a picture has ever been decoded, not whether a new one came, so it returns at once
// after the first. A failure ends the wait early, yet the result is still true if a picture was
// decoded before it.
bool VideoCodecPath::waitDecoded(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait_for(lock, timeout,
                              [this] { return shared_->decodedCount > 0 || shared_->failed; });
    return shared_->decodedCount > 0;
}

// frame->seq goes in as well as out: pass the same frame again, and false means there is nothing
// newer, nothing yet, or that `bring` failed. The sample is referenced under the lock and brought
// over outside it, so a slow conversion does not hold up onDecoded(). seq moves on success alone,
// so a failed picture is tried again. Going from 4 to 7 means two pictures were skipped.
bool VideoCodecPath::newest(Frame *frame, bool (*bring)(GstSample *, Frame *)) const
{
    glib::Owned<GstSample> sample;
    uint64_t seq;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (!shared_->decoded || shared_->decodedCount == frame->seq)
            return false;
        sample = glib::Owned<GstSample>::ref(shared_->decoded.get());
        seq = shared_->decodedCount;
    }
    const bool ok = bring(sample.get(), frame);
    if (ok)
        frame->seq = seq;
    return ok;
}

uint64_t VideoCodecPath::decodedFrames() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->decodedCount;
}

uint64_t VideoCodecPath::encodedFrames() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->encodedFrames;
}

uint64_t VideoCodecPath::encodedBytes() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->encodedBytes;
}

uint64_t VideoCodecPath::keyFrames() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->keyFrames;
}

// The average rate in bits per second over the last `seconds` of stream time, which must be above
// 0 as it is the divisor. Measured from the newest frame, not from now, so the value stands still
// when frames stop coming.
int VideoCodecPath::measuredBitrate(double seconds) const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->recent.empty())
        return 0;
    const GstClockTime last = shared_->recent.back().first;
    const GstClockTime span = GstClockTime(seconds * GST_SECOND);
    // A frame covers the time up to the next one, so its duration is added. At 25 fps, with times
    // starting at 0, the 25th frame stands at 960 ms and already completes a window of one second;
    // before it the answer is 0, not a rate from a part-filled window.
    if (last + GST_SECOND / GstClockTime(options_.fps) < span)
        return 0;
    uint64_t bytes = 0;
    for (auto it = shared_->recent.rbegin(); it != shared_->recent.rend(); ++it) {
        // A frame exactly one span older is left out: at 25 fps a window of one second takes in 25
        // frames, not 26. The walk goes from the newest back and ends at the first frame outside.
        if (last - it->first >= span)
            break;
        bytes += it->second;
    }
    return int(double(bytes) * 8 / seconds);
}

} // namespace media
} // namespace standin
