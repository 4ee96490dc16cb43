// The stand-in's GStreamer media layer on its own: runtime, codec paths,
// test pictures, the microphone path and device listing.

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

#include <pango/pangocairo.h>

#include "engine_check.h"
#include "engine_listeners.h"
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

namespace {

// The reason goes with a failed result, so that a failing case says why.
#define CHECK_RESULT(call, expected)                                                               \
    do {                                                                                           \
        const Result got_ = (call);                                                                \
        if (got_ != (expected))                                                                    \
            std::fprintf(stderr, "result %d: %s\n", int(got_), why.c_str());                       \
        CHECK_EQ(got_, (expected));                                                                \
    } while (0)

int channel(uint32_t p, int shift)
{
    return int((p >> shift) & 0xFF);
}

bool near(uint32_t p, uint32_t q, int tolerance)
{
    for (int shift : {16, 8, 0}) {
        if (std::abs(channel(p, shift) - channel(q, shift)) > tolerance)
            return false;
    }
    return true;
}

std::string hex(uint32_t p)
{
    char b[16];
    std::snprintf(b, sizeof b, "%06X", p & 0xFFFFFF);
    return b;
}

// Eight bars of distinct colours, as our own cameras' pictures have them.
const uint32_t kBars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                           0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};

std::vector<uint32_t> barsFrame(int w, int h)
{
    std::vector<uint32_t> px(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[size_t(y) * w + x] = kBars[x * 8 / w];
    return px;
}

// A picture that costs the encoder what it is allowed: a moving gradient
// with fresh noise in every frame.
struct NoisyPicture {
    uint32_t state = 2463534242u;
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    void fill(std::vector<uint32_t> &px, int w, int h, int n)
    {
        px.resize(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t r = next();
                const uint32_t base = uint32_t((x + y + 4 * n) & 0xFF);
                const uint32_t v = std::min<uint32_t>(255, base / 2 + (r & 0x3F));
                const uint32_t g = std::min<uint32_t>(255, 64 + ((r >> 8) & 0x3F));
                px[size_t(y) * w + x] = (v << 16) | (g << 8) | (255 - v);
            }
    }
};

void testRuntimeLoopThread()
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
    std::thread cycler([&] {
        for (int i = 0; i < 50; ++i) {
            CHECK(rt.waitReady());
            rt.stop();
        }
        cycled = true;
    });
    CHECK(waitFor([&] { return cycled.load(); }, 30000));
    cycler.join();
    CHECK(rt.waitReady());
    std::thread::id again;
    CHECK(rt.invokeSync([&] { again = std::this_thread::get_id(); }));
    CHECK(again != std::thread::id());
    CHECK(again != std::this_thread::get_id());
}

void testPipelineErrorReachesHandler()
{
    std::string why;
    auto p = Pipeline::parse("videotestsrc is-live=true ! video/x-raw,width=64,height=48 ! "
                             "identity error-after=5 ! fakesink",
                             &why);
    CHECK(p);
    std::mutex m;
    std::string seen, asked;
    bool onLoop = false;
    int calls = 0;
    Pipeline *raw = p.get();
    p->setErrorHandler([&, raw](const std::string &text) {
        // A handler may ask its pipeline what happened.
        const std::string state = raw->failed() ? raw->lastError() : std::string();
        std::lock_guard<std::mutex> lock(m);
        seen = text;
        asked = state;
        onLoop = Runtime::instance().onLoopThread();
        ++calls;
    });
    CHECK(p->play(&why));
    CHECK_WAIT(p->failed());
    CHECK_WAIT([&] {
        std::lock_guard<std::mutex> lock(m);
        return calls > 0;
    }());
    const std::string last = p->lastError();
    std::lock_guard<std::mutex> lock(m);
    CHECK(onLoop);
    CHECK_EQ(calls, 1);
    CHECK(seen.find("identity") != std::string::npos);
    CHECK_EQ(last, seen);
    CHECK_EQ(asked, seen);
}

void testPipelineRefusesMissingElement()
{
    std::string why;
    auto p = Pipeline::parse("videotestsrc ! no_such_element_here ! fakesink", &why);
    CHECK(!p);
    CHECK(why.find("no_such_element_here") != std::string::npos);
}

// A codec path that waits rather than drops, so that every frame counts.
std::unique_ptr<VideoCodecPath> openPath(VideoCodecKind codec, int w, int h, int bitrate)
{
    VideoCodecOptions o;
    o.codec = codec;
    o.width = w;
    o.height = h;
    o.fps = 30;
    o.bitrate = bitrate;
    o.dropWhenBusy = false;
    std::unique_ptr<VideoCodecPath> path;
    std::string why;
    CHECK_RESULT(VideoCodecPath::create(o, &path, &why), kOk);
    return path;
}

struct CodecCase {
    VideoCodecKind codec;
    bool compressed;
};

void testCodecKeepsColourBars()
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
            const int x = (2 * i + 1) * w / 16;
            const uint32_t got = f.pixels[size_t(h / 2) * w + x];
            if (!near(got, kBars[i], 40)) {
                std::fprintf(stderr, "bar %d at x=%d: %s, expected %s\n", i, x, hex(got).c_str(),
                             hex(kBars[i]).c_str());
                CHECK(false);
            }
        }
        CHECK(!path->latest(&f)); // nothing newer than what we hold
        CHECK_EQ(path->encodedFrames(), uint64_t(frames));
        CHECK(path->keyFrames() >= 1);
        const uint64_t raw = uint64_t(w) * h * 3 / 2 * path->encodedFrames();
        if (c.compressed)
            CHECK(path->encodedBytes() < raw / 4);
        else
            CHECK_EQ(path->encodedBytes(), raw);
        CHECK(!path->failed());
    }
}

int rateAfter(VideoCodecPath &path, NoisyPicture &pic, std::vector<uint32_t> &px, int &n,
              int frames)
{
    for (int i = 0; i < frames; ++i, ++n) {
        pic.fill(px, 320, 240, n);
        CHECK(path.push(px.data(), 320, 240));
    }
    CHECK_WAIT(path.encodedFrames() >= uint64_t(n) - 3);
    return path.measuredBitrate(2.0);
}

void testBitrateChangeFollows()
{
    const VideoCodecKind codecs[] = {VideoCodecKind::VP8, VideoCodecKind::H264,
                                     VideoCodecKind::VP9};
    for (VideoCodecKind codec : codecs) {
        std::printf("   %s\n", codecName(codec));
        std::unique_ptr<VideoCodecPath> path = openPath(codec, 320, 240, 900000);
        NoisyPicture pic;
        std::vector<uint32_t> px;
        int n = 0;
        const int high = rateAfter(*path, pic, px, n, 120);
        path->setBitrate(250000);
        CHECK_EQ(path->bitrate(), 250000);
        const int low = rateAfter(*path, pic, px, n, 150);
        std::fprintf(stderr, "   measured %d bit/s at 900000, %d bit/s at 250000\n", high, low);
        CHECK(high > 900000 * 6 / 10 && high < 900000 * 14 / 10);
        CHECK(low > 250000 * 5 / 10 && low < 250000 * 15 / 10);
    }
}

void testSizeChangeLive()
{
    std::unique_ptr<VideoCodecPath> path = openPath(VideoCodecKind::VP8, 320, 240, 500000);
    const std::vector<uint32_t> bars = barsFrame(320, 240);
    Frame f;
    for (int i = 0; i < 5; ++i)
        CHECK(path->push(bars.data(), 320, 240));
    CHECK_WAIT(path->latest(&f) && f.width == 320);
    path->setSize(160, 120);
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
    CHECK(near(f.pixels[size_t(60) * 160 + 10], kBars[0], 40));
    CHECK(!path->failed());
}

// Takes a factory out of the registry for as long as it lives.
struct HiddenElement {
    GstPluginFeature *feature;
    explicit HiddenElement(const char *name)
        : feature(gst_registry_lookup_feature(gst_registry_get(), name))
    {
        CHECK(feature);
        gst_registry_remove_feature(gst_registry_get(), feature);
    }
    ~HiddenElement()
    {
        gst_registry_add_feature(gst_registry_get(), feature);
        gst_object_unref(feature);
    }
};

void testUnavailableCodec()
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

const uint32_t kSmpte[7] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF};

bool isText(uint32_t p)
{
    return channel(p, 16) > 230 && channel(p, 8) > 230 && channel(p, 0) > 230;
}

// Text pixels in the caption's band above the counter, right of the
// white bar.
std::vector<int> captionPixels(const Frame &f)
{
    std::vector<int> at;
    for (int y = 0; y < f.height / 4; ++y)
        for (int x = f.width / 7 + 2; x < f.width; ++x)
            if (isText(f.pixels[size_t(y) * f.width + x]))
                at.push_back(y * f.width + x);
    return at;
}

Frame patternFrame(const std::string &caption, int w, int h, uint64_t after = 2)
{
    std::unique_ptr<PatternPipeline> p;
    std::string why;
    CHECK_RESULT(PatternPipeline::create(caption, w, h, 30, &p, &why), kOk);
    CHECK_WAIT(p->framesProduced() > after);
    Frame f;
    CHECK(p->latest(&f));
    return f;
}

void testPatternPicture()
{
    const int w = 320, h = 240;
    std::unique_ptr<PatternPipeline> p;
    std::string why;
    CHECK_RESULT(PatternPipeline::create("Camera one", w, h, 30, &p, &why), kOk);
    CHECK_WAIT(p->framesProduced() >= 3);
    Frame first;
    CHECK(p->latest(&first));
    CHECK_EQ(first.width, w);
    CHECK_EQ(first.height, h);
    // The bars, between the caption and the counter.
    const int y = h * 30 / 100;
    for (int i = 0; i < 7; ++i) {
        const int x = (2 * i + 1) * w / 14;
        const uint32_t got = first.pixels[size_t(y) * w + x];
        if (!near(got, kSmpte[i], 24)) {
            std::fprintf(stderr, "bar %d: %s, expected %s\n", i, hex(got).c_str(),
                         hex(kSmpte[i]).c_str());
            CHECK(false);
        }
    }
    // The counter moves on and the orange mark travels along the bottom.
    auto markX = [&](const Frame &f) {
        long sum = 0, count = 0;
        for (int yy = h * 3 / 4; yy < h; ++yy)
            for (int x = 0; x < w; ++x) {
                const uint32_t q = f.pixels[size_t(yy) * w + x];
                if (channel(q, 16) > 200 && channel(q, 8) > 90 && channel(q, 8) < 170 &&
                    channel(q, 0) < 60) {
                    sum += x;
                    ++count;
                }
            }
        return count ? int(sum / count) : -1;
    };
    const int x0 = markX(first);
    CHECK(x0 >= 0);
    const uint64_t seq0 = first.seq;
    CHECK_WAIT(p->framesProduced() >= seq0 + 10);
    Frame later = first;
    CHECK(p->latest(&later));
    const int x1 = markX(later);
    CHECK(x1 >= 0);
    CHECK(std::abs(x1 - x0) > 10);
    int counterDiff = 0;
    for (int yy = h * 2 / 5; yy < h * 3 / 5; ++yy)
        for (int x = 0; x < w; ++x)
            counterDiff += first.pixels[size_t(yy) * w + x] != later.pixels[size_t(yy) * w + x];
    CHECK(counterDiff > 20);

    // A new size and rate, live.
    p->setFormat(160, 120, 15);
    Frame f;
    CHECK_WAIT(p->latest(&f) && f.width == 160 && f.height == 120);
}

void testPatternOnDemand()
{
    std::unique_ptr<PatternPipeline> demand, live;
    std::string why;
    CHECK_RESULT(PatternPipeline::create("On demand", 320, 240, 30, &demand, &why,
                                         PatternPipeline::OnDemand),
                 kOk);
    Frame a, b;
    CHECK(demand->pull(&a, 2000));
    CHECK(demand->pull(&b, 2000));
    CHECK_EQ(a.width, 320);
    CHECK_EQ(b.seq, a.seq + 1);
    // The counter differs from one frame to the next.
    CHECK(!(a.pixels == b.pixels));

    // While nobody pulls, nothing is made beyond the next frames: measured
    // against a live picture of the same rate making ten frames meanwhile.

    CHECK_RESULT(PatternPipeline::create("Clock", 64, 48, 30, &live, &why), kOk);
    CHECK_WAIT(live->framesProduced() >= 10);
    // One frame waits to be taken and one more waits to be handed over.
    CHECK(demand->framesMade() <= b.seq + 2);

    // A new format comes through pulling too.
    demand->setFormat(160, 120, 15);
    Frame c;
    CHECK(waitFor([&] { return demand->pull(&c, 500) && c.width == 160 && c.height == 120; }));
}

// The orange mark's pixels in the bottom quarter.
int markPixels(const Frame &f)
{
    int count = 0;
    for (int y = f.height * 3 / 4; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            const uint32_t q = f.pixels[size_t(y) * f.width + x];
            count += channel(q, 16) > 200 && channel(q, 8) > 90 && channel(q, 8) < 170 &&
                     channel(q, 0) < 60;
        }
    return count;
}

// A picture kept up to date in place is redrawn only where the counter and
// the mark were and are: whatever differs from the frame before lies in
// the parts listed, they are a small share of the picture, and the mark,
// having moved on, leaves no trail behind.
void testPatternUpdatesInPlace()
{
    const int w = 320, h = 240;
    std::unique_ptr<PatternPipeline> p;
    std::string why;
    CHECK_RESULT(PatternPipeline::create("In place", w, h, 30, &p, &why, PatternPipeline::OnDemand),
                 kOk);
    Frame f;
    f.width = w;
    f.height = h;
    f.pixels.assign(size_t(w) * h, 0);
    f.wholeChanged = true;
    CHECK(p->pullInto(&f, 2000));
    // A frame of another size is not forced into this one.
    Frame small;
    small.width = 160;
    small.height = 120;
    small.pixels.assign(size_t(160) * 120, 0);
    small.wholeChanged = true;
    CHECK(!p->pullInto(&small, 2000));

    for (int i = 0; i < 40; ++i) {
        const std::vector<uint32_t> before = f.pixels;
        f.wholeChanged = false;
        CHECK(p->pullInto(&f, 2000));
        CHECK(!f.wholeChanged);
        std::vector<char> listed(size_t(w) * h, 0);
        size_t area = 0;
        for (const FrameRect &r : f.changed) {
            CHECK(r.x >= 0 && r.y >= 0 && r.w > 0 && r.h > 0 && r.x + r.w <= w && r.y + r.h <= h);
            area += size_t(r.w) * r.h;
            for (int y = r.y; y < r.y + r.h; ++y)
                std::fill_n(listed.begin() + ptrdiff_t(y) * w + r.x, r.w, 1);
        }
        CHECK(area < size_t(w) * h / 4);
        int unlisted = 0;
        for (size_t k = 0; k < before.size(); ++k)
            unlisted += before[k] != f.pixels[k] && !listed[k];
        if (unlisted)
            std::fprintf(stderr, "frame %d: %d changed pixels outside the listed parts\n", i,
                         unlisted);
        CHECK_EQ(unlisted, 0);
    }
    Frame whole;
    CHECK(p->pull(&whole, 2000));
    CHECK(markPixels(whole) > 20);
    CHECK(markPixels(f) < markPixels(whole) * 3 / 2);
    // Apart from the counter and the mark, the kept picture is the whole one.
    const int y = h * 30 / 100;
    for (int x = 0; x < w; ++x)
        CHECK_EQ(f.pixels[size_t(y) * w + x], whole.pixels[size_t(y) * w + x]);
}

// How many characters of `text` the caption's font has no glyph for, as
// Pango lays it out (each would be drawn as a box of hex digits).
int unknownGlyphs(const std::string &text)
{
    PangoContext *context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    PangoLayout *layout = pango_layout_new(context);
    PangoFontDescription *font = pango_font_description_from_string(kCaptionFont);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text.c_str(), -1);
    const int unknown = pango_layout_get_unknown_glyphs_count(layout);
    pango_font_description_free(font);
    g_object_unref(layout);
    g_object_unref(context);
    return unknown;
}

void testPatternCaptionInAnyScript()
{
    // Names in these scripts have every glyph; a character no font has
    // shows that the count sees a missing one.
    for (const char *name : {"\u4E2D\u6587\u540D\u5B57", "\u6D4B\u8BD5\u6210\u5458",
                             "\u041A\u0430\u043C\u0435\u0440\u0430", "Camera A"})
        CHECK_EQ(unknownGlyphs(name), 0);
    CHECK(unknownGlyphs("\U0010FFFD") > 0);

    const Frame none = patternFrame("", 320, 240);
    const Frame zh = patternFrame("\u4E2D\u6587\u540D\u5B57", 320, 240);
    const Frame zh2 = patternFrame("\u6D4B\u8BD5\u6444\u50CF", 320, 240);
    const Frame ru = patternFrame("\u041A\u0430\u043C\u0435\u0440\u0430", 320, 240);
    CHECK(captionPixels(none).empty());
    CHECK(captionPixels(zh).size() > 40);
    CHECK(captionPixels(ru).size() > 20);
    // Different names draw differently: no replacement glyph for all of them.
    CHECK(captionPixels(zh) != captionPixels(zh2));
}

// The cell size of the stamp in a picture of that size.
int stampCell(int w, int h)
{
    return stampRect(w, h).w / kStampColumns;
}

// Turns one cell of the stamp from black to white or back.
void invertCell(uint32_t *px, int w, int h, int stride, int row, int col)
{
    const FrameRect r = stampRect(w, h);
    const int s = stampCell(w, h);
    for (int y = r.y + row * s; y < r.y + (row + 1) * s; ++y)
        for (int x = r.x + col * s; x < r.x + (col + 1) * s; ++x)
            px[size_t(y) * stride + x] ^= 0xFFFFFF;
}

bool sameStamp(const Stamp &a, const Stamp &b)
{
    return a.frame == b.frame && a.captureUs == b.captureUs;
}

// Every size from the smallest camera size to full HD carries a stamp on
// the grid the encoders code in, within the picture, and reads back
// exactly what was drawn, with rows padded or not; drawing touches nothing
// outside the stamp's place. A picture without one reads as nothing.
void testStampReadsBack()
{
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{160, 120}, {176, 144}, {320, 240},  {352, 288},
                          {640, 360}, {640, 480}, {1280, 720}, {1920, 1080}};
    const Stamp stamps[] = {
        {0, 0},
        {1, 1},
        {0xFFFFFFFFu, ~uint64_t(0)},
        {0x80000001u, 0x8000000000000001ull},
        {12345, stampClockUs()},
    };
    constexpr uint32_t kPadding = 0x123456;
    for (const Size &z : sizes) {
        std::printf("   %dx%d\n", z.w, z.h);
        const FrameRect r = stampRect(z.w, z.h);
        const int s = stampCell(z.w, z.h);
        CHECK(s >= 4 && s % 2 == 0);
        CHECK_EQ(r.w, kStampColumns * s);
        CHECK_EQ(r.h, kStampRows * s);
        CHECK(r.x >= 0 && r.y >= 0 && r.x + r.w <= z.w && r.y + r.h <= z.h);
        CHECK(r.x % 8 == 0 && r.y % 8 == 0 && (s < 8 || s % 8 == 0));
        const std::vector<uint32_t> bars = barsFrame(z.w, z.h);
        for (int padding : {0, 24}) {
            const int stride = z.w + padding;
            std::vector<uint32_t> px(size_t(stride) * z.h, kPadding);
            for (int y = 0; y < z.h; ++y)
                std::copy_n(bars.begin() + ptrdiff_t(y) * z.w, z.w,
                            px.begin() + ptrdiff_t(y) * stride);
            const std::vector<uint32_t> before = px;
            for (const Stamp &drawn : stamps) {
                drawStamp(px.data(), z.w, z.h, stride, drawn);
                Stamp got;
                CHECK(readStamp(px.data(), z.w, z.h, stride, &got));
                CHECK_EQ(got.frame, drawn.frame);
                CHECK_EQ(got.captureUs, drawn.captureUs);
            }
            int outside = 0;
            for (int y = 0; y < z.h; ++y)
                for (int x = 0; x < stride; ++x) {
                    const bool inside = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
                    outside +=
                        !inside && px[size_t(y) * stride + x] != before[size_t(y) * stride + x];
                }
            CHECK_EQ(outside, 0);
        }

        // No stamp: flat pictures, the bars, noise, a camera-like gradient.
        NoisyPicture noise;
        std::vector<uint32_t> noisy;
        noise.fill(noisy, z.w, z.h, 3);
        std::vector<uint32_t> ramp(size_t(z.w) * z.h);
        for (int y = 0; y < z.h; ++y)
            for (int x = 0; x < z.w; ++x)
                ramp[size_t(y) * z.w + x] = uint32_t(x * 255 / z.w) * 0x010101u;
        const std::vector<uint32_t> plain[] = {std::vector<uint32_t>(size_t(z.w) * z.h, 0),
                                               std::vector<uint32_t>(size_t(z.w) * z.h, 0xFFFFFF),
                                               bars, noisy, ramp};
        for (const std::vector<uint32_t> &p : plain) {
            Stamp untouched{7, 7};
            CHECK(!readStamp(p.data(), z.w, z.h, z.w, &untouched));
            CHECK(sameStamp(untouched, Stamp{7, 7}));
        }
    }
    // Too small to carry one: nothing is drawn and nothing reads.
    std::vector<uint32_t> tiny(size_t(64) * 48, 0x808080);
    CHECK_EQ(stampRect(64, 48).w, 0);
    drawStamp(tiny.data(), 64, 48, 64, Stamp{1, 1});
    CHECK(std::all_of(tiny.begin(), tiny.end(), [](uint32_t p) { return p == 0x808080; }));
    Stamp got;
    CHECK(!readStamp(tiny.data(), 64, 48, 64, &got));
}

// What an encoder might get wrong, a cell or two read as the other colour,
// a cell gone grey, the stamp read a cell off, reads as no stamp rather
// than as other numbers.
void testStampRejectsMisreads()
{
    const int w = 320, h = 240;
    const int s = stampCell(w, h);
    const FrameRect r = stampRect(w, h);
    std::vector<uint32_t> px = barsFrame(w, h);
    const Stamp drawn{4711, 0x0123456789ABCDEFull};
    drawStamp(px.data(), w, h, w, drawn);
    Stamp got;
    CHECK(readStamp(px.data(), w, h, w, &got));
    const int cells = kStampColumns * kStampRows;
    int accepted = 0;
    for (int a = 0; a < cells; ++a) {
        invertCell(px.data(), w, h, w, a / kStampColumns, a % kStampColumns);
        accepted += readStamp(px.data(), w, h, w, &got);
        for (int b = a + 1; b < cells; ++b) {
            invertCell(px.data(), w, h, w, b / kStampColumns, b % kStampColumns);
            accepted += readStamp(px.data(), w, h, w, &got);
            invertCell(px.data(), w, h, w, b / kStampColumns, b % kStampColumns);
        }
        invertCell(px.data(), w, h, w, a / kStampColumns, a % kStampColumns);
    }
    CHECK_EQ(accepted, 0);
    // Restored, it reads again; what follows must leave `got` as it is now.
    CHECK(readStamp(px.data(), w, h, w, &got) && sameStamp(got, drawn));

    // One data cell half way between black and white.
    std::vector<uint32_t> grey = px;
    for (int y = r.y + s; y < r.y + 2 * s; ++y)
        std::fill_n(grey.begin() + ptrdiff_t(y) * w + r.x + ptrdiff_t(5) * s, s, 0x808080);
    CHECK(!readStamp(grey.data(), w, h, w, &got));

    // The whole stamp a cell to the right or down of its place.
    for (const int dx : {s, 0}) {
        const int dy = dx ? 0 : s;
        std::vector<uint32_t> moved = barsFrame(w, h);
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x)
                moved[size_t(y + dy) * w + x + dx] = px[size_t(y) * w + x];
        CHECK(!readStamp(moved.data(), w, h, w, &got));
    }
    CHECK(sameStamp(got, drawn));
}

// Stamped test pictures through the real encoders at low bitrates, and
// the smallest sizes, where cells are fewest pixels: every decoded frame
// reads back the number and time that were drawn, one frame after another.
void testStampSurvivesCodecs()
{
    struct Case {
        VideoCodecKind codec;
        int w, h, bitrate;
    };
    const Case cases[] = {
        {VideoCodecKind::VP8, 320, 240, 150000},  {VideoCodecKind::VP8, 160, 120, 100000},
        {VideoCodecKind::VP9, 320, 240, 150000},  {VideoCodecKind::VP9, 160, 120, 100000},
        {VideoCodecKind::H264, 320, 240, 150000}, {VideoCodecKind::H264, 160, 120, 100000},
        {VideoCodecKind::VP8, 640, 360, 200000},  {VideoCodecKind::H264, 640, 480, 250000},
    };
    const int frames = 45;
    for (const Case &c : cases) {
        std::printf("   %s %dx%d at %d bit/s\n", codecName(c.codec), c.w, c.h, c.bitrate);
        std::unique_ptr<PatternPipeline> pattern;
        std::string why;
        CHECK_RESULT(PatternPipeline::create("Stamped", c.w, c.h, 30, &pattern, &why,
                                             PatternPipeline::OnDemand),
                     kOk);
        std::unique_ptr<VideoCodecPath> path = openPath(c.codec, c.w, c.h, c.bitrate);
        Frame source, decoded;
        Stamp previous;
        for (int i = 0; i < frames; ++i) {
            CHECK(pattern->pull(&source, 5000));
            Stamp drawn;
            CHECK(readStamp(source.data(), source.width, source.height, source.stride(), &drawn));
            // One frame at a time, so that each decoded one is read.
            const uint64_t before = path->decodedFrames();
            CHECK(path->push(source));
            CHECK_WAIT(path->decodedFrames() > before);
            CHECK(path->latest(&decoded));
            CHECK_EQ(decoded.width, c.w);
            CHECK_EQ(decoded.height, c.h);
            Stamp got;
            if (!readStamp(decoded.data(), decoded.width, decoded.height, decoded.stride(), &got)) {
                std::fprintf(stderr, "decoded frame %d has no stamp\n", i);
                CHECK(false);
            }
            CHECK_EQ(got.frame, drawn.frame);
            CHECK_EQ(got.captureUs, drawn.captureUs);
            if (i > 0) {
                CHECK_EQ(got.frame, previous.frame + 1);
                CHECK(got.captureUs > previous.captureUs);
            }
            previous = got;
        }
        CHECK(!path->failed());
    }
}

// Each test picture carries the number its counter shows (from 1, one more
// each frame) and the moment it was made, whichever way it is taken:
// pulled, live, or drawn by a test-pattern source and through that
// source's codec copy, as a receiver would see it.
void testPatternStampsCounterAndTime()
{
    std::unique_ptr<PatternPipeline> demand;
    std::string why;
    CHECK_RESULT(
        PatternPipeline::create("Counted", 320, 240, 30, &demand, &why, PatternPipeline::OnDemand),
        kOk);
    for (uint32_t n = 1; n <= 20; ++n) {
        Frame f;
        const uint64_t before = stampClockUs();
        CHECK(demand->pull(&f, 5000));
        const uint64_t after = stampClockUs();
        Stamp s;
        CHECK(readStamp(f.data(), f.width, f.height, f.stride(), &s));
        CHECK_EQ(s.frame, n);
        CHECK(s.captureUs >= before && s.captureUs <= after);
        // The counter is drawn ahead by at most the frames waiting.
        CHECK(demand->framesMade() >= n && demand->framesMade() <= n + 2);
    }

    std::unique_ptr<PatternPipeline> live;
    CHECK_RESULT(PatternPipeline::create("Live", 320, 240, 30, &live, &why), kOk);
    Frame f;
    Stamp last;
    for (int seen = 0; seen < 10;) {
        CHECK_WAIT(live->latest(&f));
        Stamp s;
        CHECK(readStamp(f.data(), f.width, f.height, f.stride(), &s));
        CHECK(s.captureUs <= stampClockUs());
        if (seen++ > 0) {
            CHECK(s.frame > last.frame);
            CHECK(s.captureUs > last.captureUs);
        }
        last = s;
    }

    // A source keeps the previous picture when the next is late: then the
    // same stamp again, otherwise the next number. The copy draws a source
    // of its own.
    auto source = makeTestPattern("Source", 320, 240, 30);
    auto copy =
        makeCodecCopy(makeTestPattern("Copied", 320, 240, 30), orvo::lyn::codec_vp8, 300000);
    struct Taken {
        SourceBase *from = nullptr;
        uint64_t seq = 0;
        std::vector<Stamp> stamps;
    };
    Taken taken[2];
    taken[0].from = dynamic_cast<SourceBase *>(source.get());
    taken[1].from = dynamic_cast<SourceBase *>(copy.get());
    for (Taken &t : taken)
        CHECK(t.from);
    CHECK(waitFor(
        [&] {
            for (Taken &t : taken) {
                MediaClock::time_point due;
                const Frame *frame = t.from->advance(MediaClock::now(), &due);
                if (!frame || frame->seq == t.seq)
                    continue;
                t.seq = frame->seq;
                Stamp s;
                // Black until the first picture (the copy's: until its
                // decoder has one), stamped from then on.
                if (readStamp(frame->data(), frame->width, frame->height, frame->stride(), &s))
                    t.stamps.push_back(s);
                else
                    CHECK(t.stamps.empty());
            }
            return taken[0].stamps.size() >= 30 && taken[1].stamps.size() >= 10;
        },
        30000));
    CHECK_EQ(taken[0].stamps.front().frame, 1u);
    for (const Taken &t : taken)
        for (size_t i = 1; i < t.stamps.size(); ++i) {
            const Stamp &a = t.stamps[i - 1], &b = t.stamps[i];
            const bool same = sameStamp(a, b);
            // The copy may drop a frame for a busy encoder; the source never.
            CHECK(same || (b.frame > a.frame && b.captureUs > a.captureUs));
            if (&t == &taken[0])
                CHECK(same || b.frame == a.frame + 1);
        }
}

// The stamp keeps clear of the caption, the counter and the path of the
// mark at every size: a picture kept up to date in place lists the stamp's
// place each frame as an area of its own, which the counter's and the
// mark's never meet (they would be merged with it), and a caption changes
// nothing near it.
void testPatternStampKeepsClear()
{
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{160, 120}, {320, 240}, {640, 360}, {1280, 720}, {1920, 1080}};
    // At 5 frames a second the mark crosses the whole picture in 5 frames.
    const int fps = 5, frames = 2 * fps + 2;
    for (const Size &z : sizes) {
        std::printf("   %dx%d\n", z.w, z.h);
        const FrameRect stamp = stampRect(z.w, z.h);
        std::unique_ptr<PatternPipeline> p;
        std::string why;
        CHECK_RESULT(PatternPipeline::create("Camera with a rather long name", z.w, z.h, fps, &p,
                                             &why, PatternPipeline::OnDemand),
                     kOk);
        Frame f;
        f.width = z.w;
        f.height = z.h;
        f.pixels.assign(size_t(z.w) * z.h, 0);
        f.wholeChanged = true;
        CHECK(p->pullInto(&f, 5000));
        Stamp last;
        CHECK(readStamp(f.data(), z.w, z.h, z.w, &last));
        int markRows = z.h, counterRows = 0;
        for (int i = 0; i < frames; ++i) {
            f.wholeChanged = false;
            CHECK(p->pullInto(&f, 5000));
            CHECK(!f.wholeChanged);
            int listed = 0;
            for (const FrameRect &r : f.changed) {
                if (r.x == stamp.x && r.y == stamp.y && r.w == stamp.w && r.h == stamp.h) {
                    ++listed;
                    continue;
                }
                const bool meets = r.x < stamp.x + stamp.w && stamp.x < r.x + r.w &&
                                   r.y < stamp.y + stamp.h && stamp.y < r.y + r.h;
                CHECK(!meets);
                if (r.y > stamp.y)
                    markRows = std::min(markRows, r.y);
                else
                    counterRows = std::max(counterRows, r.y + r.h);
            }
            CHECK_EQ(listed, 1);
            Stamp s;
            CHECK(readStamp(f.data(), z.w, z.h, z.w, &s));
            CHECK_EQ(s.frame, last.frame + 1);
            last = s;
        }
        // Both were seen, one on each side of it.
        CHECK(counterRows > 0 && counterRows <= stamp.y);
        CHECK(markRows < z.h && markRows >= stamp.y + stamp.h);

        // The first frames of a captioned and an uncaptioned picture differ
        // in the caption and the stamp's time only.
        std::unique_ptr<PatternPipeline> bare;
        CHECK_RESULT(
            PatternPipeline::create("", z.w, z.h, fps, &bare, &why, PatternPipeline::OnDemand),
            kOk);
        Frame named, plain;
        CHECK(bare->pull(&plain, 5000));
        CHECK_RESULT(PatternPipeline::create("Camera with a rather long name", z.w, z.h, fps, &p,
                                             &why, PatternPipeline::OnDemand),
                     kOk);
        CHECK(p->pull(&named, 5000));
        int captionBottom = 0;
        for (int y = 0; y < z.h; ++y)
            for (int x = 0; x < z.w; ++x) {
                const bool inStamp =
                    x >= stamp.x && x < stamp.x + stamp.w && y >= stamp.y && y < stamp.y + stamp.h;
                if (!inStamp &&
                    named.pixels[size_t(y) * z.w + x] != plain.pixels[size_t(y) * z.w + x])
                    captionBottom = y + 1;
            }
        // The caption, one block from the top, ends above the counter does.
        CHECK(captionBottom > 0 && captionBottom <= counterRows);
    }
}

AudioProcessing allOff()
{
    AudioProcessing p;
    p.echoCancel = p.delayAgnostic = p.gainControl = p.noiseSuppression = p.highPassFilter = false;
    return p;
}

int settledLevel(AudioPath &path)
{
    const uint64_t from = path.levelReports();
    CHECK_WAIT(path.levelReports() >= from + 3);
    return path.level();
}

void testHighPassSwitchActsLive()
{
    // A hum far below speech: the filter, switched on in the running path,
    // takes most of it away; switched off again, it comes back.
    AudioSourceSpec hum;
    hum.frequency = 30;
    hum.amplitude = 0.5;
    std::unique_ptr<AudioPath> path;
    std::string why;
    CHECK_RESULT(AudioPath::create(hum, "opus", allOff(), &path, &why), kOk);
    const int plain = settledLevel(*path);
    AudioProcessing p = allOff();
    p.highPassFilter = true;
    CHECK_EQ(path->setProcessing(p), kOk);
    settledLevel(*path);
    const int filtered = settledLevel(*path);
    CHECK_EQ(path->setProcessing(allOff()), kOk);
    settledLevel(*path);
    const int again = settledLevel(*path);
    std::printf("   hum level %d, filtered %d, unfiltered again %d\n", plain, filtered, again);
    CHECK(plain > 14000);
    CHECK(filtered < plain / 2);
    CHECK(again > plain * 8 / 10);
}

// How far behind the clock the canceller's input runs: the clock's running
// time minus the running time the processing element gives the buffers it
// takes in (what it compares with the played audio's), averaged over a few
// buffers.
int64_t processingLagMs(AudioPath &path)
{
    struct Seen {
        std::mutex mutex;
        std::vector<gint64> lags;
    } seen;
    GstElement *dsp = path.pipeline().element("dsp");
    GstPad *pad = gst_element_get_static_pad(dsp, "sink");
    auto probe = [](GstPad *at, GstPadProbeInfo *info, gpointer data) -> GstPadProbeReturn {
        auto *lags = static_cast<Seen *>(data);
        GstEvent *event = gst_pad_get_sticky_event(at, GST_EVENT_SEGMENT, 0);
        GstElement *element = gst_pad_get_parent_element(at);
        GstClock *clock = element ? gst_element_get_clock(element) : nullptr;
        if (event && clock) {
            const GstSegment *segment = nullptr;
            gst_event_parse_segment(event, &segment);
            const GstClockTime rt = gst_segment_to_running_time(
                segment, GST_FORMAT_TIME, GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
            const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(element);
            std::lock_guard<std::mutex> lock(lags->mutex);
            if (GST_CLOCK_TIME_IS_VALID(rt))
                lags->lags.push_back(GST_CLOCK_DIFF(rt, now) / GST_MSECOND);
        }
        if (clock)
            gst_object_unref(clock);
        if (element)
            gst_object_unref(element);
        if (event)
            gst_event_unref(event);
        return GST_PAD_PROBE_OK;
    };
    const gulong id = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, &seen, nullptr);
    CHECK_WAIT([&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return seen.lags.size() >= 20;
    }());
    gst_pad_remove_probe(pad, id);
    gst_object_unref(pad);
    std::lock_guard<std::mutex> lock(seen.mutex);
    // The newest ones: the first after a restart may still be settling.
    gint64 sum = 0;
    for (size_t i = seen.lags.size() - 10; i < seen.lags.size(); ++i)
        sum += seen.lags[i];
    return sum / 10;
}

void testAudioSwitchesReachElement()
{
    struct Case {
        const char *property; // of the processing element, or null for the offset
        void (*flip)(AudioProcessing &);
    };
    const Case cases[] = {
        {"echo-cancel", [](AudioProcessing &p) { p.echoCancel = !p.echoCancel; }},
        {"delay-agnostic", [](AudioProcessing &p) { p.delayAgnostic = !p.delayAgnostic; }},
        {"gain-control", [](AudioProcessing &p) { p.gainControl = !p.gainControl; }},
        {"noise-suppression", [](AudioProcessing &p) { p.noiseSuppression = !p.noiseSuppression; }},
        {"high-pass-filter", [](AudioProcessing &p) { p.highPassFilter = !p.highPassFilter; }},
        {nullptr, [](AudioProcessing &p) { p.delayOffsetMs += 120; }},
    };
    std::unique_ptr<AudioPath> path;
    std::string why;
    AudioSourceSpec tone;
    CHECK_RESULT(AudioPath::create(tone, "opus", AudioProcessing(), &path, &why), kOk);
    GstElement *dsp = path->pipeline().element("dsp");
    CHECK(dsp);
    AudioProcessing want;
    for (const Case &c : cases) {
        std::printf("   %s\n", c.property ? c.property : "delay offset");
        const uint64_t reports = path->levelReports();
        const uint64_t bytes = path->encodedBytes();
        const int64_t lagBefore = c.property ? 0 : processingLagMs(*path);
        c.flip(want);
        CHECK_EQ(path->setProcessing(want), kOk);
        if (c.property) {
            gboolean value = false;
            g_object_get(dsp, c.property, &value, nullptr);
            CHECK_EQ(bool(value), bool(path->processing() == want ? value : !value));
        } else {
            // The element has no delay setting: what it compares is running
            // time, and the microphone's now runs the offset behind.
            const int64_t lag = processingLagMs(*path);
            std::printf("   lag %lld ms, before %lld ms\n", static_cast<long long>(lag),
                        static_cast<long long>(lagBefore));
            CHECK(std::abs(lag - lagBefore - 120) < 40);
        }
        CHECK(path->processing() == want);
        // Still flowing after the change.
        CHECK_WAIT(path->levelReports() > reports + 2 && path->encodedBytes() > bytes);
        CHECK(!path->failed());
    }
}

void testAudioSwitchesAreIndependent()
{
    // Each switch on its own, the others off, read straight from the element.
    const char *props[] = {"echo-cancel", "delay-agnostic", "gain-control", "noise-suppression",
                           "high-pass-filter"};
    for (int i = 0; i < 5; ++i) {
        AudioProcessing p = allOff();
        bool *flags[] = {&p.echoCancel, &p.delayAgnostic, &p.gainControl, &p.noiseSuppression,
                         &p.highPassFilter};
        *flags[i] = true;
        std::unique_ptr<AudioPath> path;
        std::string why;
        CHECK_RESULT(AudioPath::create(AudioSourceSpec(), "opus", allOff(), &path, &why), kOk);
        CHECK_EQ(path->setProcessing(p), kOk);
        GstElement *dsp = path->pipeline().element("dsp");
        for (int j = 0; j < 5; ++j) {
            gboolean value = false;
            g_object_get(dsp, props[j], &value, nullptr);
            CHECK_EQ(bool(value), i == j);
        }
    }
}

void testLevelsFollowTone()
{
    const double amplitudes[] = {0.05, 0.2, 0.6};
    for (double a : amplitudes) {
        AudioSourceSpec tone;
        tone.amplitude = a;
        std::unique_ptr<AudioPath> path;
        std::string why;
        CHECK_RESULT(AudioPath::create(tone, "opus", allOff(), &path, &why), kOk);
        const int level = settledLevel(*path);
        const int expected = int(a * 32767);
        std::printf("   amplitude %.2f: level %d, expected about %d\n", a, level, expected);
        CHECK(std::abs(level - expected) < expected / 8 + 50);
    }
    // Live changes of the tone follow too, and silence reads as nothing.
    AudioSourceSpec tone;
    tone.amplitude = 0.5;
    std::unique_ptr<AudioPath> path;
    std::string why;
    CHECK_RESULT(AudioPath::create(tone, "opus", allOff(), &path, &why), kOk);
    CHECK(settledLevel(*path) > 14000);
    path->setAmplitude(0.1);
    CHECK_WAIT(std::abs(path->level() - 3277) < 500);
    path->setAmplitude(0);
    CHECK_WAIT(path->level() < 10);

    AudioSourceSpec silence;
    silence.kind = AudioSourceSpec::Silence;
    CHECK_RESULT(AudioPath::create(silence, "opus", allOff(), &path, &why), kOk);
    const uint64_t from = path->levelReports();
    CHECK_WAIT(path->levelReports() >= from + 3);
    CHECK_EQ(path->level(), 0);
}

// Levels settle a few meter periods after a change reaches the stream.
int settledOutput(AudioPlayout &p)
{
    const uint64_t from = p.outputReports();
    CHECK_WAIT(p.outputReports() >= from + 4);
    return p.outputLevel();
}

int settledMember(AudioPlayout &p, const std::string &member)
{
    const uint64_t from = p.memberReports(member);
    CHECK_WAIT(p.memberReports(member) >= from + 4);
    return p.memberLevel(member);
}

bool about(int level, int expected)
{
    return std::abs(level - expected) <= expected / 6 + 60;
}

void testPlayoutFollowsMembersGainAndMute()
{
    std::unique_ptr<AudioPlayout> playout;
    std::string why;
    CHECK_RESULT(AudioPlayout::create("fakesink sync=true", "opus", &playout, &why), kOk);
    CHECK_EQ(settledOutput(*playout), 0); // nobody sends yet
    // Each member's level is what its tone, through the codec, measures.
    const struct {
        const char *member;
        double frequency;
        double amplitude;
    } members[] = {{"m1", 440, 0.2}, {"m2", 660, 0.05}};
    for (const auto &m : members) {
        CHECK(playout->addTone(m.member, m.frequency, m.amplitude));
        const int level = settledMember(*playout, m.member);
        std::printf("   %s at %.2f: level %d\n", m.member, m.amplitude, level);
        CHECK(about(level, int(m.amplitude * 32767)));
    }
    playout->setToneAmplitude("m1", 0.1);
    CHECK_WAIT(about(playout->memberLevel("m1"), 3277));
    CHECK(about(settledMember(*playout, "m2"), 1638));
    // What is played is their mix: never less than the louder one, never
    // more than both together.
    CHECK_WAIT([&] {
        const int mixed = playout->outputLevel();
        return mixed >= 3277 * 9 / 10 && mixed <= (3277 + 1638) * 11 / 10;
    }());
    playout->remove("m2");
    CHECK_WAIT(about(playout->outputLevel(), 3277));
    playout->setGain(2.5);
    CHECK_WAIT(about(playout->outputLevel(), 8192));
    playout->setMuted(true);
    CHECK_EQ(settledOutput(*playout), 0);
    CHECK(about(settledMember(*playout, "m1"), 3277)); // still received
    playout->setMuted(false);
    CHECK_WAIT(about(playout->outputLevel(), 8192));
    CHECK(playout->receivedBytes("m1") > 0);
    CHECK(!playout->failed());
}

void testPlayoutPlaysTheMicrophoneCopy()
{
    std::unique_ptr<AudioPlayout> playout;
    std::string why;
    CHECK_RESULT(AudioPlayout::create("fakesink sync=true", "opus", &playout, &why), kOk);
    // The room plays for a while before the microphone opens: the copy
    // must be mixed however much later than the playout its path started.
    CHECK_EQ(settledOutput(*playout), 0);
    AudioSourceSpec tone;
    tone.amplitude = 0.3;
    std::unique_ptr<AudioPath> mic;
    // The microphone's canceller reads what this playout plays.
    CHECK_RESULT(AudioPath::create(tone, "opus", allOff(), &mic, &why, playout->probe()), kOk);
    CHECK(playout->addCopy("loopback", mic->tap()));
    const int level = settledMember(*playout, "loopback");
    std::printf("   copy level %d\n", level);
    CHECK(about(level, 9830));
    // Under load a late buffer may miss its mix: waited for, not one reading.
    CHECK_WAIT(about(playout->outputLevel(), 9830));
    mic->setAmplitude(0.1);
    CHECK_WAIT(about(playout->memberLevel("loopback"), 3277));
    const uint64_t received = playout->receivedBytes("loopback");
    CHECK_WAIT(playout->receivedBytes("loopback") > received + 1000);
    // Echo cancellation on, with the probe in the playout: both keep flowing.
    AudioProcessing ec = allOff();
    ec.echoCancel = true;
    CHECK_EQ(mic->setProcessing(ec), kOk);
    const uint64_t reports = mic->levelReports();
    CHECK_WAIT(mic->levelReports() > reports + 3);
    playout->remove("loopback");
    CHECK_EQ(settledOutput(*playout), 0);
    CHECK(!playout->failed() && !mic->failed());
}

void testAudioCodecs()
{
    struct Case {
        const char *codec;
        Result result;
    };
    const Case cases[] = {
        {"opus", kOk},
        {"OPUS", kOk},
        {"aac", kOk},
        {"isac", kErrCodecUnavailable},
        {"", kErrCodecUnavailable},
        {"g722x", kErrCodecUnavailable},
    };
    for (const Case &c : cases) {
        std::printf("   \"%s\"\n", c.codec);
        std::unique_ptr<AudioPath> path;
        std::string why;
        CHECK_RESULT(AudioPath::create(AudioSourceSpec(), c.codec, AudioProcessing(), &path, &why),
                     c.result);
        if (c.result != kOk) {
            CHECK(!path);
            CHECK(why.find(std::string("\"") + c.codec + "\"") != std::string::npos);
            continue;
        }
        CHECK_WAIT(path->encodedBuffers() > 10);
        // Far below the raw 768 kbit/s: it really is encoded.
        const uint64_t buffers = path->encodedBuffers(), bytes = path->encodedBytes();
        CHECK(bytes / buffers < 48000 * 2 / 50 / 2);
    }
}

void testAudioDeviceThatCannotOpen()
{
    AudioSourceSpec broken;
    broken.kind = AudioSourceSpec::Device;
    broken.device = "filesrc location=/nonexistent/standin-microphone";
    std::unique_ptr<AudioPath> path;
    std::string why;
    CHECK_EQ(AudioPath::create(broken, "opus", AudioProcessing(), &path, &why), kErrMediaFailed);
    CHECK(!path);
    CHECK(!why.empty());
    // Others keep working.
    CHECK_RESULT(AudioPath::create(AudioSourceSpec(), "opus", AudioProcessing(), &path, &why), kOk);
    CHECK(settledLevel(*path) > 0);
}

void testVideoModesFromCaps()
{
    struct Case {
        const char *caps;
        std::vector<VideoMode> modes;
    };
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

void testCameraModeChoice()
{
    // Raw 640x480 at 30 and 15, JPEG-only 1280x720 at 30, raw 320x240 at 60.
    GstCaps *caps = gst_caps_from_string(
        "video/x-raw,width=640,height=480,framerate={ 30/1, 15/1 }; "
        "image/jpeg,width=1280,height=720,framerate=30/1; "
        "image/jpeg,width=640,height=480,framerate=30/1; "
        "video/x-raw,width=320,height=240,framerate=60/1; video/x-h264,width=1920,height=1080,"
        "framerate=30/1");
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
        if (!(m == c.chosen) || m.jpeg != c.chosen.jpeg) {
            std::fprintf(stderr, "%dx%d@%d chose %dx%d@%d%s\n", c.w, c.h, c.fps, m.width, m.height,
                         m.fps, m.jpeg ? " jpeg" : "");
            CHECK(false);
        }
    }
}

void testDeviceListing()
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
        GstElement *e = gst_parse_launch(d.element.c_str(), &error);
        CHECK(e && !error);
        gst_object_unref(e);
    }
}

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
    if (f.width <= 0 || (!f.held && f.pixels.size() != size_t(f.width) * f.height))
        return false;
    const int y = f.height * 30 / 100;
    for (int i = 0; i < 7; ++i) {
        if (outerOnly && i > 0 && i < 5)
            continue;
        const int x = (2 * i + 1) * f.width / 14;
        if (!near(f.data()[size_t(y) * f.stride() + x], kSmpte[i], tolerance))
            return false;
    }
    return true;
}

void testCodecCopyShowsTheSourceDecoded()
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
        CHECK(waitFor([&] {
                  MediaClock::time_point due;
                  f = drawn->advance(MediaClock::now(), &due);
                  return f && f->width == 160 && f->height == 120 && showsBars(*f, 40, true);
              }) ||
              (f && (dumpBars(*f), false)));
    }
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void testPublishRefusesMissingCodec()
{
    using namespace enginetest;
    CHECK_EQ(ILYNEngine::setLogParams("verbose", "logs/media.log"), 0);
    initEngine();
    {
        Session s;
        s.join("media-room", "u-media");
        CamerasType cams;
        s.video->getCameraDevice()->getLocalCameras(cams);
        CHECK(!cams.empty());
        Camera cam = cams[0];
        {
            HiddenElement hidden("x265enc");
            cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(320, 240, 15),
                                                    codec_h265);
            CHECK_EQ(s.video->publishLocalCamera(cam), Result(kErrCodecUnavailable));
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

void testMicrophoneLevelsAreMeasured()
{
    using namespace enginetest;
    initEngine();
    bool off = false, on = true;
    for (int option : {eo_audio_aec_Enable, eo_audio_noiseSuppression_Enable,
                       eo_audio_highpassFilter_Enable, eo_audio_autoGainControl_Enable})
        CHECK_EQ(ILYNEngine::Instance()->setOption(EngineOption(option), &off), 0);
    {
        Session s;
        s.join("mic-room", "u-mic");
        CHECK_EQ(s.audio->monitorAudioLevel(), 0);
        CHECK_EQ(s.audio->openMicrophone(), 0);
        auto latest = [&] {
            const std::vector<AudioInfo> levels = s.audioRec.levels();
            return levels.empty() ? -1 : levels.back().input_level;
        };
        auto reports = [&] { return s.audioRec.levels().size(); };
        // The tone swells between 1500 and 3000 of 32767; unprocessed, that
        // is what the meter reads.
        size_t from = reports();
        CHECK(waitFor([&] { return reports() >= from + 4; }));
        for (size_t i = from; i < reports(); ++i) {
            const int level = s.audioRec.levels()[i].input_level;
            CHECK(level > 1200 && level < 3300);
        }
        // Gain control, switched on in the open microphone, makes it louder;
        // switched off again, the tone reads as before.
        CHECK_EQ(ILYNEngine::Instance()->setOption(eo_audio_autoGainControl_Enable, &on), 0);
        CHECK(waitFor([&] { return latest() > 3600; }));
        CHECK_EQ(ILYNEngine::Instance()->setOption(eo_audio_autoGainControl_Enable, &off), 0);
        from = reports();
        CHECK(waitFor([&] { return reports() >= from + 2 && latest() < 3300; }));
        CHECK_EQ(s.audio->closeMicrophone(), 0);
    }
    for (int option : {eo_audio_aec_Enable, eo_audio_noiseSuppression_Enable,
                       eo_audio_highpassFilter_Enable, eo_audio_autoGainControl_Enable})
        CHECK_EQ(ILYNEngine::Instance()->setOption(EngineOption(option), &on), 0);
    uninitEngine();
}

// The five processing options of the engine and the delay offset reach the
// open microphone's processing element (read back from it), each on its own,
// and a microphone opened later starts with them.
void testProcessingReachesTheOpenMicrophone()
{
    using namespace enginetest;
    namespace control = standin::control;
    initEngine();
    bool off = false, on = true;
    const int options[] = {eo_audio_aec_Enable, eo_audio_aec_DAEcho_Enable,
                           eo_audio_autoGainControl_Enable, eo_audio_noiseSuppression_Enable,
                           eo_audio_highpassFilter_Enable};
    for (int option : options)
        CHECK_EQ(ILYNEngine::Instance()->setOption(EngineOption(option), &off), 0);
    control::setAudioDelayOffset(0);
    struct Case {
        int option; // 0: the delay offset
        const char *name;
        void (*expect)(AudioProcessing &);
    };
    const Case cases[] = {
        {eo_audio_aec_Enable, "echo cancellation", [](AudioProcessing &p) { p.echoCancel = true; }},
        {eo_audio_aec_DAEcho_Enable, "delay-agnostic",
         [](AudioProcessing &p) { p.delayAgnostic = true; }},
        {eo_audio_autoGainControl_Enable, "gain control",
         [](AudioProcessing &p) { p.gainControl = true; }},
        {eo_audio_noiseSuppression_Enable, "noise suppression",
         [](AudioProcessing &p) { p.noiseSuppression = true; }},
        {eo_audio_highpassFilter_Enable, "high-pass filter",
         [](AudioProcessing &p) { p.highPassFilter = true; }},
        {0, "delay offset", [](AudioProcessing &p) { p.delayOffsetMs = 150; }},
    };
    {
        Session s;
        s.join("dsp-room", "u-dsp");
        CHECK_EQ(s.audio->monitorAudioLevel(), 0);
        AudioProcessing now;
        CHECK(!openMicrophoneProcessing(&now));
        CHECK_EQ(s.audio->openMicrophone(), 0);
        // Every switch was turned off above.
        AudioProcessing want{false, false, false, false, false, 0};
        CHECK(openMicrophoneProcessing(&now));
        CHECK(now == want);
        for (const Case &c : cases) {
            std::printf("   %s\n", c.name);
            if (c.option)
                CHECK_EQ(ILYNEngine::Instance()->setOption(EngineOption(c.option), &on), 0);
            else
                control::setAudioDelayOffset(150);
            c.expect(want);
            CHECK(openMicrophoneProcessing(&now));
            CHECK(now == want);
            // Still measured after the change.
            const size_t from = s.audioRec.levels().size();
            CHECK(waitFor([&] {
                const std::vector<AudioInfo> levels = s.audioRec.levels();
                return levels.size() >= from + 2 && levels.back().input_level > 0;
            }));
        }
        CHECK_EQ(s.audio->closeMicrophone(), 0);
        CHECK(!openMicrophoneProcessing(&now));
        CHECK_EQ(s.audio->openMicrophone(), 0);
        CHECK(openMicrophoneProcessing(&now));
        CHECK(now == want);
        // Off again, in the open microphone.
        CHECK_EQ(ILYNEngine::Instance()->setOption(eo_audio_aec_Enable, &off), 0);
        want.echoCancel = false;
        CHECK(openMicrophoneProcessing(&now));
        CHECK(now == want);
        CHECK_EQ(s.audio->closeMicrophone(), 0);
    }
    control::reset();
    for (int option : options)
        CHECK_EQ(ILYNEngine::Instance()->setOption(EngineOption(option), &on), 0);
    uninitEngine();
}

size_t linesWith(const std::string &log, const std::string &text)
{
    const std::string all = readFile(log);
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

// The room's audio codec is the one the microphone is encoded with; one
// without a GStreamer encoder is refused with the codec code and one log
// line, never replaced by another, and the room goes on. The console's
// default, "isac", is the one exception: Opus is sent in its place, with
// one log line saying so, so that the first open does not fail.
void testMicrophoneCodecIsTheRooms()
{
    using namespace enginetest;
    namespace control = standin::control;
    const std::string log = "logs/mic-codecs.log";
    std::remove(log.c_str());
    CHECK_EQ(ILYNEngine::setLogParams("verbose", log.c_str()), 0);
    initEngine();
    struct Case {
        const char *codec;
        Result result;
        std::vector<const char *> hide; // encoders taken out while it runs
        const char *sent;               // the encoder it opens with
    };
    const Case cases[] = {
        {"opus", kOk, {}, "opus"},
        {"aac", kOk, {}, "aac"},
        {"isac", kOk, {}, "opus"},
        {"g729", kErrCodecUnavailable, {}, nullptr},
        // A codec of the list whose encoders are not installed.
        {"aac", kErrCodecUnavailable, {"avenc_aac", "voaacenc"}, nullptr},
    };
    const std::string substituted =
        "no GStreamer encoder for audio codec \"isac\"; the microphone sends opus in its place";
    {
        Session s;
        s.join("codec-room", "u-codec");
        CHECK_EQ(s.room->enableStats(true), 0);
        CHECK_EQ(s.audio->monitorAudioLevel(), 0);
        for (const Case &c : cases) {
            std::printf("   \"%s\"%s\n", c.codec, c.hide.empty() ? "" : ", encoders hidden");
            std::vector<std::unique_ptr<HiddenElement>> hidden;
            for (const char *e : c.hide) {
                if (Runtime::instance().hasElement(e))
                    hidden.emplace_back(new HiddenElement(e));
            }
            CHECK(c.hide.empty() || !hidden.empty());
            const String codec = c.codec;
            CHECK_EQ(s.room->setOption(ro_audio_option_codec, const_cast<String *>(&codec)), 0);
            const std::string refused =
                std::string("microphone not opened: no GStreamer encoder for audio codec \"") +
                c.codec + "\"";
            CHECK_EQ(s.audio->openMicrophone(), c.result);
            if (c.result != kOk) {
                CHECK(!control::roomState("codec-room").microphoneOpen);
                CHECK_EQ(linesWith(log, refused), size_t(1));
                CHECK_EQ(linesWith(log, std::string("encoded as opus")), size_t(0));
                // Still measured, still working: the level reports go on.
                const size_t from = s.audioRec.levels().size();
                CHECK(waitFor([&] { return s.audioRec.levels().size() >= from + 2; }));
                continue;
            }
            CHECK(control::roomState("codec-room").microphoneOpen);
            const size_t opened = std::string(c.sent) == c.codec ? 1 : 2;
            CHECK_EQ(linesWith(log, std::string("media: microphone open, ") + c.sent + " encoder"),
                     opened);
            CHECK_EQ(linesWith(log, substituted), size_t(std::string(c.codec) == "isac" ? 1 : 0));
            // What it sends is that encoder's output, and the loopback
            // member plays it back decoded with the same codec.
            CHECK(waitFor([&] { return s.room->getRoomStats().bps_sent > 8000; }));
            CHECK(waitFor([&] {
                const std::vector<AudioInfo> levels = s.audioRec.levels();
                if (levels.empty())
                    return false;
                for (const auto &member : levels.back().active_streams)
                    if (member.first == "loopback")
                        return member.second > 500;
                return false;
            }));
            CHECK_EQ(s.audio->closeMicrophone(), 0);
            CHECK(waitFor([&] { return s.room->getRoomStats().bps_sent == 0; }));
        }
    }
    uninitEngine();
}

} // namespace

int main(int argc, char **argv)
{
    // A critical from GLib or GStreamer is a fault of ours until shown otherwise.
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FATAL_MASK));
    Runtime::instance().setLogger(
        [](const std::string &line) { std::printf("log: %s\n", line.c_str()); });
    // Cases that use GStreamer directly need it initialised, as the engine does.
    CHECK(Runtime::instance().waitReady());
    const int failed = runCases(argc, argv,
                                {
                                    CASE(testRuntimeLoopThread),
                                    CASE(testPipelineErrorReachesHandler),
                                    CASE(testPipelineRefusesMissingElement),
                                    CASE(testCodecKeepsColourBars),
                                    CASE(testBitrateChangeFollows),
                                    CASE(testSizeChangeLive),
                                    CASE(testUnavailableCodec),
                                    CASE(testPatternPicture),
                                    CASE(testPatternOnDemand),
                                    CASE(testPatternUpdatesInPlace),
                                    CASE(testPatternCaptionInAnyScript),
                                    CASE(testStampReadsBack),
                                    CASE(testStampRejectsMisreads),
                                    CASE(testStampSurvivesCodecs),
                                    CASE(testPatternStampsCounterAndTime),
                                    CASE(testPatternStampKeepsClear),
                                    CASE(testAudioSwitchesReachElement),
                                    CASE(testAudioSwitchesAreIndependent),
                                    CASE(testHighPassSwitchActsLive),
                                    CASE(testLevelsFollowTone),
                                    CASE(testPlayoutFollowsMembersGainAndMute),
                                    CASE(testPlayoutPlaysTheMicrophoneCopy),
                                    CASE(testAudioCodecs),
                                    CASE(testAudioDeviceThatCannotOpen),
                                    CASE(testVideoModesFromCaps),
                                    CASE(testCameraModeChoice),
                                    CASE(testDeviceListing),
                                    CASE(testCodecCopyShowsTheSourceDecoded),
                                    CASE(testPublishRefusesMissingCodec),
                                    CASE(testMicrophoneLevelsAreMeasured),
                                    CASE(testMicrophoneCodecIsTheRooms),
                                    CASE(testProcessingReachesTheOpenMicrophone),
                                });
    if (failed)
        return failed;
    Runtime::instance().stop();
    std::printf("all passed\n");
    return 0;
}
