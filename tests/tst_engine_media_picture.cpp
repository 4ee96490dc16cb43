// The stand-in's test pictures on their own: bars, caption, counter and
// mark, kept up to date in place, and the stamp each picture carries,
// read back as drawn and through the real encoders.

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

void patternPicture()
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

void patternOnDemand()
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
void patternUpdatesInPlace()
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

void patternCaptionInAnyScript()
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
void stampReadsBack()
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
void stampRejectsMisreads()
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
void stampSurvivesCodecs()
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
void patternStampsCounterAndTime()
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
void patternStampKeepsClear()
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

} // namespace

int main(int argc, char **argv)
{
    return runMediaCases(argc, argv,
                         {
                             CASE(patternPicture),
                             CASE(patternOnDemand),
                             CASE(patternUpdatesInPlace),
                             CASE(patternCaptionInAnyScript),
                             CASE(stampReadsBack),
                             CASE(stampRejectsMisreads),
                             CASE(stampSurvivesCodecs),
                             CASE(patternStampsCounterAndTime),
                             CASE(patternStampKeepsClear),
                         });
}
