/*
 * Resizes 32-bit pixel pictures by blending neighbouring pixels, and fills plain rectangles.
 * planScale turns sizes and a mode into a crop, a placed output and per-axis tables, and must run
 * before the scaling calls that read them. The plan also holds the scratch row scaleRect writes,
 * so two threads must not scale with one plan at once. affectedRect turns a changed source
 * rectangle into the output coordinates scaleRect takes.
 */
#include "frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace standin {
namespace {

// Index and weight tables mapping `out` destination samples onto source
// samples [first, first + span) of a source `size` samples long. The second
// sample of each pair is always i0 + 1, so pairs load as one 8-byte word.
void axisTables(int out, double first, double span, int size, std::vector<int32_t> &i0,
                std::vector<uint16_t> &w)
{
    i0.resize(out);
    w.resize(out);
    const double step = span / out;
    for (int d = 0; d < out; ++d) {
        // The halves line up pixel centres: shrinking 4 samples to 2 gives step 2, so the
        // positions are 0.5 and 2.5, each an even mix of two samples.
        double pos = first + (d + 0.5) * step - 0.5;
        pos = std::min(std::max(pos, 0.0), double(size - 1));
        int i = int(pos);
        int weight = int(std::lround((pos - i) * 256.0));
        // The last sample has no right neighbour, so the pair moves one left and takes all of its
        // second sample: with size 4, position 3 becomes i = 2 at weight 256. Size must be at
        // least 2, which planScale checks.
        if (i >= size - 1) {
            i = size - 2;
            weight = 256;
        }
        i0[d] = i;
        w[d] = uint16_t(weight);
    }
}

// Blends two pixels channel-wise, `w` of 256 taken from b; red and blue share
// one multiply.
inline uint32_t blend(uint32_t a, uint32_t b, uint32_t w)
{
    const uint32_t iw = 256 - w;
    // The masks leave eight free bits above each channel, so no product spills into the next. With
    // 100 in a, 200 in b and w = 64, a channel gives (19200 + 12800) >> 8 = 125.
    const uint32_t rb = (((a & 0xFF00FFu) * iw + (b & 0xFF00FFu) * w) >> 8) & 0xFF00FFu;
    const uint32_t g = (((a & 0x00FF00u) * iw + (b & 0x00FF00u) * w) >> 8) & 0x00FF00u;
    return rb | g;
}

void blendRows(const uint32_t *a, const uint32_t *b, uint32_t *out, int n, uint32_t w)
{
    int i = 0;
#if defined(__SSE2__)
    // Channels as 16-bit lanes: a * (256 - w) + b * w stays below 65536.
    const __m128i vw = _mm_set1_epi16(short(w)), viw = _mm_set1_epi16(short(256 - w));
    const __m128i zero = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
        const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(pa, zero), viw),
                                   _mm_mullo_epi16(_mm_unpacklo_epi8(pb, zero), vw));
        __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(pa, zero), viw),
                                   _mm_mullo_epi16(_mm_unpackhi_epi8(pb, zero), vw));
        lo = _mm_srli_epi16(lo, 8);
        hi = _mm_srli_epi16(hi, 8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; i < n; ++i)
        out[i] = blend(a[i], b[i], w);
}

// out[x] = blend(line[x0[x]], line[x0[x] + 1], w[x]) for x in [from, to).
void resampleRow(const uint32_t *line, const ScalePlan &plan, uint32_t *out, int from, int to)
{
    const int32_t *x0 = plan.x0.data();
    int x = from;
#if defined(__SSE2__)
    const __m128i *weights = reinterpret_cast<const __m128i *>(plan.wx8.data());
    const __m128i zero = _mm_setzero_si128();
    for (; x + 2 <= to; x += 2) {
        // One 8-byte load fetches a pixel and its right neighbour; table entries stop at srcW - 2,
        // so it stays inside the row.
        const __m128i p0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(line + x0[x]));
        const __m128i p1 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(line + x0[x + 1]));
        const __m128i u0 =
            _mm_mullo_epi16(_mm_unpacklo_epi8(p0, zero), _mm_loadu_si128(weights + x));
        const __m128i u1 =
            _mm_mullo_epi16(_mm_unpacklo_epi8(p1, zero), _mm_loadu_si128(weights + x + 1));
        // The upper half holds the right neighbour's weighted channels; shifting it down adds them
        // to the left one's.
        const __m128i s0 = _mm_add_epi16(u0, _mm_srli_si128(u0, 8));
        const __m128i s1 = _mm_add_epi16(u1, _mm_srli_si128(u1, 8));
        const __m128i s = _mm_srli_epi16(_mm_unpacklo_epi64(s0, s1), 8);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(s, s));
    }
#endif
    for (; x < to; ++x)
        out[x] = blend(line[x0[x]], line[x0[x] + 1], plan.wx[x]);
}

} // namespace

bool planScale(ScalePlan &plan, int srcW, int srcH, int dstW, int dstH, int mode)
{
    if (plan.srcW == srcW && plan.srcH == srcH && plan.dstW == dstW && plan.dstH == dstH &&
        plan.mode == mode)
        return false;
    plan.srcW = srcW;
    plan.srcH = srcH;
    plan.dstW = dstW;
    plan.dstH = dstH;
    plan.mode = mode;
    // Cleared before the size check, so sizes too small to scale leave an empty output, on which
    // scaleRect and affectedRect do nothing.
    plan.outX = plan.outY = plan.outW = plan.outH = 0;
    plan.unscaled = false;
    // Pairs of neighbours need two samples on each axis.
    if (srcW < 2 || srcH < 2 || dstW <= 0 || dstH <= 0)
        return true;

    double cropX = 0, cropY = 0, cropW = srcW, cropH = srcH;
    int outX = 0, outY = 0, outW = dstW, outH = dstH;
    const double sx = double(dstW) / srcW, sy = double(dstH) / srcH;
    if (mode == kScaleAspectFit) {
        // The smaller factor keeps the whole picture: 1280x720 into 800x800 gives s = 0.625, an
        // 800x450 output and outY = 175.
        const double s = std::min(sx, sy);
        outW = std::max(1, std::min(dstW, int(std::lround(srcW * s))));
        outH = std::max(1, std::min(dstH, int(std::lround(srcH * s))));
        outX = (dstW - outW) / 2;
        outY = (dstH - outH) / 2;
    } else if (mode == kScaleAspectFull) {
        // The larger factor covers the area and crops the source: 1280x720 into 800x800 gives a
        // 720x720 crop with cropX = 280.
        const double s = std::max(sx, sy);
        cropW = std::min(double(srcW), dstW / s);
        cropH = std::min(double(srcH), dstH / s);
        cropX = (srcW - cropW) / 2;
        cropY = (srcH - cropH) / 2;
    }
    plan.cropX = cropX;
    plan.cropY = cropY;
    plan.cropW = cropW;
    plan.cropH = cropH;
    plan.outX = outX;
    plan.outY = outY;
    plan.outW = outW;
    plan.outH = outH;
    // The crop must start at zero too, since the copy in scaleRect applies no crop offset.
    plan.unscaled = cropX == 0 && cropY == 0 && cropW == outW && cropH == outH;
    axisTables(outW, cropX, cropW, srcW, plan.x0, plan.wx);
    axisTables(outH, cropY, cropH, srcH, plan.y0, plan.wy);
    // Four lanes weigh the left pixel's channels and four the right's: weight 64 is stored as four
    // times 192, then four times 64.
    plan.wx8.resize(size_t(outW) * 8);
    for (int x = 0; x < outW; ++x)
        for (int lane = 0; lane < 8; ++lane)
            plan.wx8[size_t(x) * 8 + lane] = lane < 4 ? uint16_t(256 - plan.wx[x]) : plan.wx[x];
    plan.row.assign(srcW, 0);
    return true;
}

void scaleInto(ScalePlan &plan, const uint32_t *src, int srcStride, uint32_t *dst, int dstStride)
{
    scaleRect(plan, src, srcStride, dst, dstStride, 0, 0, plan.outW, plan.outH);
}

// Vertical blend first, over just the source columns the rectangle reads,
// then one horizontal blend per destination pixel.
void scaleRect(ScalePlan &plan, const uint32_t *src, int srcStride, uint32_t *dst, int dstStride,
               int x0, int y0, int x1, int y1)
{
    // The rectangle counts from the output's corner, with x1 and y1 excluded; outX and outY are
    // added only when writing. Strides are in pixels, not bytes.
    x0 = std::max(0, x0);
    y0 = std::max(0, y0);
    x1 = std::min(plan.outW, x1);
    y1 = std::min(plan.outH, y1);
    if (x0 >= x1 || y0 >= y1)
        return;
    if (plan.unscaled) {
        // What the blends below give at weight 0, for a copy's cost.
        for (int y = y0; y < y1; ++y)
            std::memcpy(dst + size_t(plan.outY + y) * dstStride + plan.outX + x0,
                        src + size_t(y) * srcStride + x0, size_t(x1 - x0) * sizeof(uint32_t));
        return;
    }
    // Table entries never decrease, so the first and last bound the columns read; the 2 takes in
    // the last right neighbour and makes the end exclusive.
    const int colMin = plan.x0[x0], colEnd = plan.x0[x1 - 1] + 2;
    uint32_t *row = plan.row.data();
    for (int y = y0; y < y1; ++y) {
        const uint32_t *r0 = src + size_t(plan.y0[y]) * srcStride;
        const uint32_t *line = r0;
        const uint32_t w = plan.wy[y];
        // At weight 0 the source row is read directly. The blended row keeps the source's column
        // numbers, so the x0 table fits both.
        if (w != 0) {
            blendRows(r0 + colMin, r0 + srcStride + colMin, row + colMin, colEnd - colMin, w);
            line = row;
        }
        uint32_t *out = dst + size_t(plan.outY + y) * dstStride + plan.outX;
        resampleRow(line, plan, out, x0, x1);
    }
}

FrameRect affectedRect(const ScalePlan &plan, const FrameRect &source)
{
    if (plan.outW <= 0 || plan.outH <= 0 || plan.cropW <= 0 || plan.cropH <= 0)
        return {};
    // Each destination sample reads its two neighbours around its centre:
    // one source sample of margin on each side, one destination sample more
    // for rounding.
    auto span = [](double s0, double s1, double crop, double cropSize, int out, int *d0, int *d1) {
        // Halving 1280 columns to 640 gives k = 0.5: a change in columns 100 to 109 becomes d0 =
        // 48 and d1 = 57, which covers pixels 50 to 54 that read it.
        const double k = out / cropSize;
        *d0 = std::max(0, int(std::floor((s0 - 1 - crop) * k)) - 1);
        *d1 = std::min(out, int(std::ceil((s1 + 1 - crop) * k)) + 1);
    };
    int x0, x1, y0, y1;
    span(source.x, source.x + source.w, plan.cropX, plan.cropW, plan.outW, &x0, &x1);
    span(source.y, source.y + source.h, plan.cropY, plan.cropH, plan.outH, &y0, &y1);
    if (x0 >= x1 || y0 >= y1)
        return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

void fillRect(uint32_t *dst, int stride, int x, int y, int w, int h, uint32_t color)
{
    if (w <= 0 || h <= 0)
        return;
    // Nothing is clipped here: the rectangle must already lie inside the buffer.
    uint32_t *first = dst + size_t(y) * stride + x;
    if (color == 0)
        std::memset(first, 0, size_t(w) * sizeof(uint32_t));
    else
        std::fill(first, first + w, color);
    // The library's copy is much faster than a plain loop for the other rows.
    for (int r = 1; r < h; ++r)
        std::memcpy(first + size_t(r) * stride, first, size_t(w) * sizeof(uint32_t));
}

} // namespace standin
