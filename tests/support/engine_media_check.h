#ifndef ENGINE_MEDIA_CHECK_H
#define ENGINE_MEDIA_CHECK_H

// What the stand-in's media tests share: pictures to feed an encoder, colours
// compared within a tolerance, codec paths that count every frame, elements
// hidden from the registry, and the run of a media test's cases.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/codes.h"
#include "engine_check.h"
#include "media/runtime.h"
#include "media/video_codec.h"

namespace enginetest {

using standin::media::VideoCodecKind;
using standin::media::VideoCodecOptions;
using standin::media::VideoCodecPath;

// The reason goes with a failed result, so that a failing case says why.
#define CHECK_RESULT(call, expected)                                                               \
    do {                                                                                           \
        const Result got_ = (call);                                                                \
        if (got_ != (expected))                                                                    \
            std::fprintf(stderr, "result %d: %s\n", int(got_), why.c_str());                       \
        CHECK_EQ(got_, (expected));                                                                \
    } while (0)

inline int channel(uint32_t p, int shift)
{
    return int((p >> shift) & 0xFF);
}

inline bool near(uint32_t p, uint32_t q, int tolerance)
{
    for (int shift : {16, 8, 0}) {
        if (std::abs(channel(p, shift) - channel(q, shift)) > tolerance)
            return false;
    }
    return true;
}

inline std::string hex(uint32_t p)
{
    char b[16];
    std::snprintf(b, sizeof b, "%06X", p & 0xFFFFFF);
    return b;
}

// Eight bars of distinct colours, as our own cameras' pictures have them.
const uint32_t kBars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                           0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};

// The seven bars of the test pictures, as the pattern draws them.
const uint32_t kSmpte[7] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF};

inline std::vector<uint32_t> barsFrame(int w, int h)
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

// A codec path that waits rather than drops, so that every frame counts.
inline std::unique_ptr<VideoCodecPath> openPath(VideoCodecKind codec, int w, int h, int bitrate)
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
    CHECK_RESULT(VideoCodecPath::create(o, &path, &why), standin::kOk);
    return path;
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

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the cases on the media layer as the engine starts it: its runtime
// ready (cases that use GStreamer directly need it initialised), its log
// on standard output, and a critical from GLib or GStreamer taken for a
// fault of ours until shown otherwise.
inline int runMediaCases(int argc, char **argv, const std::vector<TestCase> &cases)
{
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FATAL_MASK));
    standin::media::Runtime::instance().setLogger(
        [](const std::string &line) { std::printf("log: %s\n", line.c_str()); });
    CHECK(standin::media::Runtime::instance().waitReady());
    const int failed = runCases(argc, argv, cases);
    if (failed)
        return failed;
    standin::media::Runtime::instance().stop();
    std::printf("all passed\n");
    return 0;
}

} // namespace enginetest

#endif
