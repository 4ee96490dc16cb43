// The stand-in's media layer on its own: the GLib runtime, pipelines, the
// video codec paths, camera modes and device listing.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/launch_cpu.h"
#include "engine_check.h"
#include "engine_listeners.h"
#include "engine_media_check.h"
#include "media/audio_path.h"
#include "media/audio_playout.h"
#include "media/devices.h"
#include "media/media.h"
#include "media/pattern.h"
#include "media/pipeline.h"
#include "media/runtime.h"
#include "media/stamp.h"
#include "media/video_codec.h"

using namespace standin;
using namespace standin::media;
using namespace enginetest;

namespace {

// Each invoked lambda stores its thread's id in a local of this function, which works only because
// invokeSync returns after the lambda has run. A default-constructed id belongs to no thread, so
// comparing with it shows that the lambda did run, and comparing with this thread's id shows that
// it ran elsewhere.
void runtimeLoopThread()
{
    Runtime &rt = Runtime::instance();
    CHECK(rt.waitReady());
    CHECK(gst_is_initialized());
    std::thread::id ran;
    CHECK(rt.invokeSync([&] { ran = std::this_thread::get_id(); }));
    CHECK(ran != std::thread::id());
    CHECK(ran != std::this_thread::get_id());
    CHECK(!rt.onLoopThread());

    // Stopped, nothing runs there; started again, a new loop thread serves.
    rt.stop();
    CHECK(!rt.running());
    CHECK(!rt.invokeSync([] {}));
    CHECK(rt.waitReady());
    // Stopping just after starting never loses the request to quit.
    std::atomic<bool> cycled{false};
    // The cycles run on a thread of their own so that this one can put a limit on them: a lost
    // quit would leave stop() waiting, and `cycled` would still be false when the time is up.
    std::thread cycler([&] {
        for (int i = 0; i < 50; ++i) {
            CHECK(rt.waitReady());
            rt.stop();
        }
        cycled = true;
    });
    CHECK(waitFor([&] { return cycled.load(); }, 30000));
    cycler.join();
    // The last cycle ended in stop(), so the loop has to be brought up again before anything can
    // be invoked on it.
    CHECK(rt.waitReady());
    std::thread::id again;
    CHECK(rt.invokeSync([&] { again = std::this_thread::get_id(); }));
    CHECK(again != std::thread::id());
    CHECK(again != std::this_thread::get_id());
}

// identity passes five buffers and then posts an error, which has to travel from the streaming
// thread to the handler on the loop thread. The text given to the handler, the one it reads back
// from the pipeline and the one read here afterwards must all be the same.
void pipelineErrorReachesHandler()
{
    std::string why;
    auto p = Pipeline::parse("videotestsrc is-live=true ! video/x-raw,width=64,height=48 ! "
                             "identity error-after=5 ! fakesink",
                             &why);
    CHECK(p);
    // The handler writes these locals on the loop thread while this thread polls them, so both
    // sides go through `m`.
    std::mutex m;
    std::string seen, asked;
    bool onLoop = false;
    int calls = 0;
    // A plain pointer, so that the handler takes no share in owning the pipeline that holds it.
    Pipeline *raw = p.get();
    p->setErrorHandler([&, raw](const std::string &text) {
        // A handler may ask its pipeline what happened.
        const std::string state = raw->failed() ? raw->lastError() : std::string();
        // Taken only after the pipeline has been asked, so that whatever locking failed() and
        // lastError() do never nests inside `m`. The read of lastError() further down keeps to the
        // same order.
        std::lock_guard<std::mutex> lock(m);
        seen = text;
        asked = state;
        onLoop = Runtime::instance().onLoopThread();
        ++calls;
    });
    CHECK(p->play(&why));
    CHECK_WAIT(p->failed());
    // failed() may turn true before the handler has run, so the call itself is waited for as well.
    // The lambda is called in place, which makes every poll take the lock afresh.
    CHECK_WAIT([&] {
        std::lock_guard<std::mutex> lock(m);
        return calls > 0;
    }());
    const std::string last = p->lastError();
    std::lock_guard<std::mutex> lock(m);
    CHECK(onLoop);
    // A GStreamer source commonly posts an error of its own once its push downstream has failed. A
    // single call whose text names identity shows that the first error, the cause, is the one
    // reported.
    CHECK_EQ(calls, 1);
    CHECK(seen.find("identity") != std::string::npos);
    CHECK_EQ(last, seen);
    CHECK_EQ(asked, seen);
}

// GStreamer's own parser can return a partly built pipeline together with an error. Here the
// result must be null, and the reason must name the element, so that the missing plugin can be
// found from the message.
void pipelineRefusesMissingElement()
{
    std::string why;
    auto p = Pipeline::parse("videotestsrc ! no_such_element_here ! fakesink", &why);
    CHECK(!p);
    CHECK(why.find("no_such_element_here") != std::string::npos);
}

// `compressed` picks the size check: a real codec must come out well below the raw size, while
// I420 must match it to the byte.
struct CodecCase {
    VideoCodecKind codec;
    bool compressed;
};

void codecKeepsColourBars()
{
    const CodecCase cases[] = {
        {VideoCodecKind::VP8, true},  {VideoCodecKind::H264, true},  {VideoCodecKind::VP9, true},
        {VideoCodecKind::H265, true}, {VideoCodecKind::I420, false},
    };
    const int w = 320, h = 240, frames = 20;
    const std::vector<uint32_t> bars = barsFrame(w, h);
    for (const CodecCase &c : cases) {
        std::printf("   %s\n", codecName(c.codec));
        std::unique_ptr<VideoCodecPath> path = openPath(c.codec, w, h, 600000);
        for (int i = 0; i < frames; ++i)
            CHECK(path->push(bars.data(), w, h));
        // Realtime settings: no encoder holds frames back.
        CHECK_WAIT(path->decodedFrames() == uint64_t(frames));
        Frame f;
        CHECK(path->latest(&f));
        CHECK_EQ(f.width, w);
        CHECK_EQ(f.height, h);
        for (int i = 0; i < 8; ++i) {
            // The middle of each of eight equal bars, away from the edges where subsampled chroma
            // mixes neighbours. At width 320 the bars are 40 wide and the samples fall at x = 20,
            // 60, 100 and so on up to 300.
            const int x = (2 * i + 1) * w / 16;
            const uint32_t got = f.pixels[size_t(h / 2) * w + x];
            // The tolerance is needed even for I420, since the RGB picture is still converted to
            // YUV and back.
            if (!near(got, kBars[i], 40)) {
                std::fprintf(stderr, "bar %d at x=%d: %s, expected %s\n", i, x, hex(got).c_str(),
                             hex(kBars[i]).c_str());
                CHECK(false);
            }
        }
        CHECK(!path->latest(&f)); // nothing newer than what we hold
        CHECK_EQ(path->encodedFrames(), uint64_t(frames));
        CHECK(path->keyFrames() >= 1);
        // I420 holds a full luma plane and two quarter-size chroma planes, 3/2 bytes a pixel:
        // 115200 bytes for 320x240 and 2304000 for the 20 frames. A compressed stream must
        // therefore stay under 576000 bytes.
        const uint64_t raw = uint64_t(w) * h * 3 / 2 * path->encodedFrames();
        if (c.compressed)
            CHECK(path->encodedBytes() < raw / 4);
        else
            CHECK_EQ(path->encodedBytes(), raw);
        CHECK(!path->failed());
    }
}

// `n` is the caller's and counts on from one call to the next, because encodedFrames() counts from
// the creation of the path and the two are compared.
int rateAfter(VideoCodecPath &path, NoisyPicture &pic, std::vector<uint32_t> &px, int &n,
              int frames)
{
    for (int i = 0; i < frames; ++i, ++n) {
        pic.fill(px, 320, 240, n);
        CHECK(path.push(px.data(), 320, 240));
    }
    // Up to three frames may still be on their way through the encoder. After the first 120 frames
    // this waits for 117, after 150 more for 267. `n` must be at least 3 here, as the subtraction
    // is unsigned.
    CHECK_WAIT(path.encodedFrames() >= uint64_t(n) - 3);
    return path.measuredBitrate(2.0);
}

void bitrateChangeFollows()
{
    const VideoCodecKind codecs[] = {VideoCodecKind::VP8, VideoCodecKind::H264,
                                     VideoCodecKind::VP9};
    for (VideoCodecKind codec : codecs) {
        std::printf("   %s\n", codecName(codec));
        std::unique_ptr<VideoCodecPath> path = openPath(codec, 320, 240, 900000);
        // A picture that is easy to compress would stay below the target whatever it was, and the
        // measurement would then say nothing about the setting.
        NoisyPicture pic;
        std::vector<uint32_t> px;
        int n = 0;
        const int high = rateAfter(*path, pic, px, n, 120);
        path->setBitrate(250000);
        CHECK_EQ(path->bitrate(), 250000);
        const int low = rateAfter(*path, pic, px, n, 150);
        std::fprintf(stderr, "   measured %d bit/s at 900000, %d bit/s at 250000\n", high, low);
        // The accepted ranges are 540000 to 1260000 and 125000 to 375000. They do not overlap, so
        // an encoder that ignores setBitrate() cannot pass both checks.
        CHECK(high > 900000 * 6 / 10 && high < 900000 * 14 / 10);
        CHECK(low > 250000 * 5 / 10 && low < 250000 * 15 / 10);
    }
}

void sizeChangeLive()
{
    std::unique_ptr<VideoCodecPath> path = openPath(VideoCodecKind::VP8, 320, 240, 500000);
    const std::vector<uint32_t> bars = barsFrame(320, 240);
    Frame f;
    for (int i = 0; i < 5; ++i)
        CHECK(path->push(bars.data(), 320, 240));
    CHECK_WAIT(path->latest(&f) && f.width == 320);
    path->setSize(160, 120);
    // Only frames pushed after setSize() can come out at the new size, so every poll pushes
    // another. The result of latest() is ignored: frames of the old size may come first, and a
    // poll without a new one just looks again at the frame in hand.
    CHECK(waitFor([&] {
        CHECK(path->push(bars.data(), 320, 240));
        path->latest(&f);
        return f.width == 160 && f.height == 120;
    }));
    // Input of another size is scaled to the stream's.
    const std::vector<uint32_t> big = barsFrame(640, 480);
    const uint64_t before = path->decodedFrames();
    CHECK(path->push(big.data(), 640, 480));
    CHECK_WAIT(path->decodedFrames() > before);
    path->latest(&f);
    CHECK_EQ(f.width, 160);
    // At width 160 a bar is 20 pixels wide, so x = 10 on row 60 is the middle of the first one.
    // Had the 640x480 input been cropped instead of scaled, its bars would be 80 wide.
    CHECK(near(f.pixels[size_t(60) * 160 + 10], kBars[0], 40));
    CHECK(!path->failed());
}

// Each case takes away only one half of a codec, the encoder or the decoder, which must be enough
// for create() to refuse. H264 has two decoders hidden together.
void unavailableCodec()
{
    struct Case {
        VideoCodecKind codec;
        std::vector<const char *> hide;
    };
    const Case cases[] = {
        {VideoCodecKind::H265, {"x265enc"}},
        {VideoCodecKind::VP9, {"vp9dec"}},
        {VideoCodecKind::H264, {"avdec_h264", "openh264dec"}},
    };
    for (const Case &c : cases) {
        std::printf("   %s\n", codecName(c.codec));
        // Lives for one round only: the elements return to the registry when the vector goes,
        // which the next case and the check after the loop rely on.
        std::vector<std::unique_ptr<HiddenElement>> hidden;
        for (const char *e : c.hide)
            hidden.emplace_back(new HiddenElement(e));
        VideoCodecOptions o;
        o.codec = c.codec;
        std::unique_ptr<VideoCodecPath> path;
        std::string why;
        CHECK_RESULT(VideoCodecPath::create(o, &path, &why), kErrCodecUnavailable);
        CHECK(!path);
        CHECK(why.find(codecName(c.codec)) != std::string::npos);
    }
    // Back in the registry, the codec works again: nothing else was harmed.
    VideoCodecOptions o;
    o.codec = VideoCodecKind::H265;
    std::unique_ptr<VideoCodecPath> path;
    std::string why;
    CHECK_RESULT(VideoCodecPath::create(o, &path, &why), kOk);
}

void videoModesFromCaps()
{
    struct Case {
        const char *caps;
        std::vector<VideoMode> modes;
    };
    // Modes are expected largest area first, then fastest: 500x480 (240000 pixels) comes before
    // 640x360 (230400). A range of rates counts as its upper end, a list gives one mode for each
    // rate, and 30000/1001 is cut to 29. A structure without a size, or with rate 0, gives no
    // mode. 1280x720 at 30, offered both raw and as JPEG, appears once.
    const Case cases[] = {
        {"video/x-raw,format=YUY2,width=640,height=480,framerate=30/1", {{640, 480, 30}}},
        {"video/x-raw,width=320,height=240,framerate=[ 1/1, 60/1 ]; "
         "image/jpeg,width=1280,height=720,framerate={ 30/1, 15/1 }; "
         "video/x-raw,width=1280,height=720,framerate=30/1",
         {{1280, 720, 30}, {1280, 720, 15}, {320, 240, 60}}},
        {"video/x-raw,width=640,height=480,framerate=30000/1001", {{640, 480, 29}}},
        {"video/x-raw,format=YUY2,framerate=30/1", {}},
        {"video/x-raw,width=640,height=480,framerate=0/1", {}},
        {"video/x-raw,width=640,height=360,framerate=30/1; video/x-raw,width=500,height=480,"
         "framerate=30/1",
         {{500, 480, 30}, {640, 360, 30}}},
    };
    for (const Case &c : cases) {
        GstCaps *caps = gst_caps_from_string(c.caps);
        CHECK(caps);
        const std::vector<VideoMode> got = videoModes(caps);
        // The caps are released before the modes are looked at, so a VideoMode must not refer back
        // to them.
        gst_caps_unref(caps);
        if (!(got == c.modes)) {
            std::fprintf(stderr, "caps %s gave %zu modes:", c.caps, got.size());
            for (const VideoMode &m : got)
                std::fprintf(stderr, " %dx%d@%d", m.width, m.height, m.fps);
            std::fprintf(stderr, "\n");
            CHECK(false);
        }
    }
}

void cameraModeChoice()
{
    // Raw 640x480 at 30 and 15, JPEG-only 1280x720 at 30, raw 320x240 at 60.
    GstCaps *caps = gst_caps_from_string(
        "video/x-raw,width=640,height=480,framerate={ 30/1, 15/1 }; "
        "image/jpeg,width=1280,height=720,framerate=30/1; "
        "image/jpeg,width=640,height=480,framerate=30/1; "
        "video/x-raw,width=320,height=240,framerate=60/1; video/x-h264,width=1920,height=1080,"
        "framerate=30/1");
    // The caps offer six combinations and four are left: the H264 one is dropped, and 640x480 at
    // 30, offered twice, becomes one mode.
    const std::vector<VideoMode> modes = videoModes(caps);
    gst_caps_unref(caps);
    // Encoded modes other than JPEG are nothing the capture can decode.
    CHECK_EQ(modes.size(), size_t(4));
    CHECK(modes[0].jpeg && modes[0].width == 1280);
    // The raw mode of a size and rate is kept before the same as JPEG.
    CHECK(!modes[1].jpeg && modes[1].width == 640 && modes[1].fps == 30);
    struct Case {
        int w, h, fps;
        VideoMode chosen;
    };
    // Size weighs more than spare speed: for 320x240 at 15 both 640x480 modes would do as well,
    // but 320x240 at 60 has fewer pixels. For 640x360 at 25 the 15 fps mode is too slow, which
    // leaves 640x480 at 30. When nothing fits, the fallback goes by size and not by rate, so a
    // request for 90 fps gets 1280x720 at 30 and not the 60 fps mode.
    const Case cases[] = {
        {640, 480, 15, {640, 480, 15, false}},   // that very mode
        {320, 240, 15, {320, 240, 60, false}},   // the smallest at least as large and fast
        {640, 360, 25, {640, 480, 30, false}},   // larger, then scaled down
        {1280, 720, 30, {1280, 720, 30, true}},  // only as JPEG
        {1920, 1080, 30, {1280, 720, 30, true}}, // none large enough: the largest
        {320, 240, 90, {1280, 720, 30, true}},   // none fast enough: the largest
    };
    for (const Case &c : cases) {
        const VideoMode m = chooseMode(modes, c.w, c.h, c.fps);
        // The flag is compared separately, so that a mode of the right size and rate but the wrong
        // encoding fails even if == does not look at it.
        if (!(m == c.chosen) || m.jpeg != c.chosen.jpeg) {
            std::fprintf(stderr, "%dx%d@%d chose %dx%d@%d%s\n", c.w, c.h, c.fps, m.width, m.height,
                         m.fps, m.jpeg ? " jpeg" : "");
            CHECK(false);
        }
    }
}

void deviceListing()
{
    // Whatever this machine has (often nothing), every entry can be opened
    // by its launch line and cameras carry their sizes.
    const std::vector<MediaDevice> devices = listDevices();
    std::printf("   %zu devices\n", devices.size());
    for (const MediaDevice &d : devices) {
        std::printf("   %d %s (%s): %s\n", int(d.kind), d.name.c_str(), d.id.c_str(),
                    d.element.c_str());
        CHECK(!d.name.empty());
        CHECK(!d.id.empty());
        CHECK(!d.element.empty());
        if (d.kind == MediaDevice::Camera)
            CHECK(!d.modes.empty());
        else
            CHECK(d.modes.empty());
        GError *error = nullptr;
        // Parsing creates the element without starting it, so this proves the launch line and not
        // that the device is free. `error` is checked as well because gst_parse_launch can set it
        // and still return an element.
        GstElement *e = gst_parse_launch(d.element.c_str(), &error);
        CHECK(e && !error);
        gst_object_unref(e);
    }
}

// Prints the seven points that showsBars() samples, so a failed wait shows which colours were
// really there.
void dumpBars(const Frame &f)
{
    const int y = f.height * 30 / 100;
    for (int i = 0; i < 7; ++i)
        std::fprintf(stderr, " %s",
                     hex(f.data()[size_t(y) * f.stride() + (2 * i + 1) * f.width / 14]).c_str());
    std::fprintf(stderr, " (%dx%d)\n", f.width, f.height);
}

// The bars at 30 % of the height; `outerOnly` for pictures so small that
// the centred caption reaches down there.
bool showsBars(const Frame &f, int tolerance, bool outerOnly = false)
{
    // A frame with `held` set need not have its picture in `pixels`, so the size is checked only
    // for the others. The samples below go through data() and stride(), which serve both kinds.
    if (f.width <= 0 || (!f.held && f.pixels.size() != size_t(f.width) * f.height))
        return false;
    const int y = f.height * 30 / 100;
    for (int i = 0; i < 7; ++i) {
        // Leaves bars 0, 5 and 6, which at width 160 are sampled at x = 11, 125 and 148, clear of
        // the caption in the middle.
        if (outerOnly && i > 0 && i < 5)
            continue;
        const int x = (2 * i + 1) * f.width / 14;
        if (!near(f.data()[size_t(y) * f.stride() + x], kSmpte[i], tolerance))
            return false;
    }
    return true;
}

// The copy must lead back to its source, while a plain source is neither a copy nor accepts a
// copy's bitrate. The picture is then checked after a full trip through encoder and decoder,
// before and after the source changes size.
void codecCopyShowsTheSourceDecoded()
{
    const orvo::lyn::VideoCodec codecs[] = {orvo::lyn::codec_vp8, orvo::lyn::codec_h264,
                                            orvo::lyn::codec_vp9, orvo::lyn::codec_i420};
    for (orvo::lyn::VideoCodec codec : codecs) {
        std::printf("   codec %d\n", int(codec));
        auto source = makeTestPattern("Copied camera", 320, 240, 30);
        auto copy = makeCodecCopy(source, codec, 400000);
        CHECK(codecCopyOf(copy) == source);
        CHECK(!codecCopyOf(source));
        CHECK(setCodecCopyBitrate(copy, 300000));
        CHECK(!setCodecCopyBitrate(source, 300000));
        auto *drawn = dynamic_cast<SourceBase *>(copy.get());
        CHECK(drawn);
        // This thread draws, as the engine's drawing thread would.
        const Frame *f = nullptr;
        CHECK(waitFor([&] {
            MediaClock::time_point due;
            f = drawn->advance(MediaClock::now(), &due);
            return f && showsBars(*f, 40);
        }));
        CHECK_EQ(f->width, 320);
        CHECK_EQ(f->height, 240);
        // The capture size followed by the copy, live.
        source->setFormat(160, 120, 30);
        // When the wait fails, the second operand prints the last frame, if there is one. The
        // comma expression still yields false, so the check fails all the same.
        CHECK(waitFor([&] {
                  MediaClock::time_point due;
                  f = drawn->advance(MediaClock::now(), &due);
                  return f && f->width == 160 && f->height == 120 && showsBars(*f, 40, true);
              }) ||
              (f && (dumpBars(*f), false)));
    }
}

void publishRefusesMissingCodec()
{
    using namespace enginetest;
    CHECK_EQ(ILYNEngine::setLogParams("verbose", "logs/media.log"), 0);
    initEngine();
    {
        // The session's scope ends before uninitEngine(), so it is gone by the time the engine is
        // taken down.
        Session s;
        s.join("media-room", "u-media");
        CamerasType cams;
        s.video->getCameraDevice()->getLocalCameras(cams);
        CHECK(!cams.empty());
        Camera cam = cams[0];
        {
            // Hidden only within this inner block: the second publish below uses the same `cam`,
            // still set to H265, and succeeds only because the encoder is back.
            HiddenElement hidden("x265enc");
            cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(320, 240, 15),
                                                    codec_h265);
            CHECK_EQ(s.video->publishLocalCamera(cam), Result(kErrCodecUnavailable));
            // The result code does not say which codec was missing; the log line has to.
            CHECK(readFile("logs/media.log").find("no GStreamer encoder and decoder for H265") !=
                  std::string::npos);
            // Nothing was published, and the room goes on.
            CamerasType published;
            s.video->getPublishedCameras(published);
            for (const Camera &c : published)
                CHECK(c.id != cam.id);
        }
        // With the encoder back, the same camera publishes and its
        // loopback copy comes.
        CHECK_EQ(s.video->publishLocalCamera(cam), 0);
        CHECK(s.videoRec.ev.waitHas("publocal 0 " + cam.id));
        CHECK(s.videoRec.ev.waitHas("pubcam loopback#" + cam.id));
        CHECK_EQ(s.video->unpublishLocalCamera(), 0);
    }
    uninitEngine();
}

// The benchmarks' bare anchors, which cannot link the engine's insides,
// encode VP8 and the microphone's Opus with the engine's own settings.
void benchmarksEncodeAsTheEngine()
{
    CHECK(codecAvailable(VideoCodecKind::VP8));
    // The strings are compared character by character, so a change to the engine's encoder
    // settings, even of their order or spacing, has to be repeated in the constants in
    // bench/launch_cpu.h.
    CHECK_EQ(encoderLaunch(VideoCodecKind::VP8, "enc"),
             std::string("vp8enc name=enc ") + bench::kEngineVp8Settings);
    AudioCodecElements opus;
    std::string why;
    CHECK_RESULT(findAudioCodec("opus", &opus, &why), kOk);
    CHECK_EQ(opus.encoder, std::string(bench::kEngineOpusEncoder));
}

} // namespace

// The cases have internal linkage and are reached only through this list: one that is not entered
// here never runs.
int main(int argc, char **argv)
{
    return runMediaCases(argc, argv,
                         {
                             CASE(runtimeLoopThread),
                             CASE(pipelineErrorReachesHandler),
                             CASE(pipelineRefusesMissingElement),
                             CASE(codecKeepsColourBars),
                             CASE(bitrateChangeFollows),
                             CASE(sizeChangeLive),
                             CASE(unavailableCodec),
                             CASE(benchmarksEncodeAsTheEngine),
                             CASE(videoModesFromCaps),
                             CASE(cameraModeChoice),
                             CASE(deviceListing),
                             CASE(codecCopyShowsTheSourceDecoded),
                             CASE(publishRefusesMissingCodec),
                         });
}
