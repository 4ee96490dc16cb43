/*
 * Resamples 32-bit pictures with bilinear filtering, splitting the work into a plan and its use.
 * planScale works out the placement and the per-axis sample tables once for a set of sizes and a
 * mode, and scaleInto then applies them to each picture. The plan also holds the scratch row that
 * scaleInto writes, so one plan must not serve two threads at once. Strides are counted in pixels.
 */
#include "media_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace standin {
namespace {

// Fills the index and weight tables mapping `out` destination samples onto
// source samples [first, first + span) of a source `size` samples long.
void axisTables(int out, double first, double span, int size, std::vector<int32_t> &i0,
                std::vector<int32_t> &i1, std::vector<uint16_t> &w)
{
    i0.resize(out);
    i1.resize(out);
    w.resize(out);
    const double step = span / out;
    for (int d = 0; d < out; ++d) {
        // Lines up pixel centres rather than edges. Shrinking 4 samples to 2 gives step 2 and
        // positions 0.5 and 2.5, so each output is an even mix of two neighbours.
        double pos = first + (d + 0.5) * step - 0.5;
        pos = std::min(std::max(pos, 0.0), double(size - 1));
        int i = int(pos);
        int weight = int((pos - i) * 256.0 + 0.5);
        // A fraction of 0.999 rounds to 256, which is the next sample with weight 0.
        if (weight >= 256) {
            ++i;
            weight = 0;
        }
        i = std::min(i, size - 1);
        i0[d] = i;
        i1[d] = std::min(i + 1, size - 1);
        w[d] = uint16_t(weight);
    }
}

// Blends two pixels channel-wise, `w` of 256 taken from b; red and blue share
// one multiply.
inline uint32_t blend(uint32_t a, uint32_t b, uint32_t w)
{
    // The weights add up to 256, so a channel reaches at most 255 * 256 = 65280 and blue cannot
    // spill into red. The top byte of the result is zero.
    const uint32_t iw = 256 - w;
    const uint32_t rb = (((a & 0xFF00FFu) * iw + (b & 0xFF00FFu) * w) >> 8) & 0xFF00FFu;
    const uint32_t g = (((a & 0x00FF00u) * iw + (b & 0x00FF00u) * w) >> 8) & 0x00FF00u;
    return rb | g;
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
    // Cleared first, so that sizes of zero or less leave an empty plan, for which scaleInto draws
    // nothing.
    plan.outX = plan.outY = plan.outW = plan.outH = 0;
    if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0)
        return true;

    // These values stand for any mode other than the two below: the whole source stretched over
    // the whole destination.
    double cropX = 0, cropY = 0, cropW = srcW, cropH = srcH;
    int outX = 0, outY = 0, outW = dstW, outH = dstH;
    const double sx = double(dstW) / srcW, sy = double(dstH) / srcH;
    if (mode == kScaleAspectFit) {
        // 1920x1080 into 800x800 becomes 800x450 at outY = 175; scaleInto leaves the rows above
        // and below untouched.
        const double s = std::min(sx, sy);
        outW = std::max(1, std::min(dstW, int(std::lround(srcW * s))));
        outH = std::max(1, std::min(dstH, int(std::lround(srcH * s))));
        outX = (dstW - outW) / 2;
        outY = (dstH - outH) / 2;
    } else if (mode == kScaleAspectFull) {
        // The same sizes keep a 1080x1080 part of the source from cropX = 420 and cover the whole
        // destination.
        const double s = std::max(sx, sy);
        cropW = std::min(double(srcW), dstW / s);
        cropH = std::min(double(srcH), dstH / s);
        cropX = (srcW - cropW) / 2;
        cropY = (srcH - cropH) / 2;
    }
    plan.outX = outX;
    plan.outY = outY;
    plan.outW = outW;
    plan.outH = outH;
    axisTables(outW, cropX, cropW, srcW, plan.x0, plan.x1, plan.wx);
    axisTables(outH, cropY, cropH, srcH, plan.y0, plan.y1, plan.wy);
    // Indices never decrease along the axis, so the first and last entries bound the source
    // columns in use.
    plan.colMin = plan.x0.front();
    plan.colEnd = plan.x1.back() + 1;
    plan.row.assign(srcW, 0);
    return true;
}

// Vertical blend first, over the source columns in use (a straight loop the
// compiler vectorises), then one horizontal blend per destination pixel.
void scaleInto(ScalePlan &plan, const uint32_t *src, int srcStride, uint32_t *dst, int dstStride)
{
    if (plan.outW <= 0 || plan.outH <= 0)
        return;
    const int32_t *x0 = plan.x0.data(), *x1 = plan.x1.data();
    const uint16_t *wx = plan.wx.data();
    uint32_t *row = plan.row.data();
    const int colMin = plan.colMin, colEnd = plan.colEnd, outW = plan.outW;
    for (int y = 0; y < plan.outH; ++y) {
        const uint32_t *r0 = src + size_t(plan.y0[y]) * srcStride;
        const uint32_t *line = r0;
        const uint32_t w = plan.wy[y];
        // With weight 0 the source row is read directly, saving the vertical pass.
        if (w != 0) {
            const uint32_t *r1 = src + size_t(plan.y1[y]) * srcStride;
            for (int x = colMin; x < colEnd; ++x)
                row[x] = blend(r0[x], r1[x], w);
            line = row;
        }
        uint32_t *out = dst + size_t(plan.outY + y) * dstStride + plan.outX;
        for (int x = 0; x < outW; ++x)
            out[x] = blend(line[x0[x]], line[x1[x]], wx[x]);
    }
}

// Does no clipping of its own: a rectangle that isn't empty must lie inside the buffer.
void fillRect(uint32_t *dst, int stride, int x, int y, int w, int h, uint32_t color)
{
    if (w <= 0 || h <= 0)
        return;
    for (int r = 0; r < h; ++r)
        std::fill(dst + size_t(y + r) * stride + x, dst + size_t(y + r) * stride + x + w, color);
}

} // namespace standin
