/*
 * Generates a video test picture: colour bars above a grey ramp, with a label, the size and rate,
 * a frame counter and a square that swings from side to side. A whole redraw lays out the still
 * parts in a background buffer, fixes where the counter and the square go, and copies the buffer
 * to the frame. Later frames patch the pixels already there and list the rectangles they touched,
 * so that layout must exist first.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "media_font.h"
#include "media_frame.h"

namespace standin {
namespace {

constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kMover = 0xFF8000;
const uint32_t kBars[7] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000, 0xC000C0, 0xC00000, 0x0000C0};

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Clipped to the picture, so that tiny formats cannot write outside it.
void fill(uint32_t *px, int w, int h, Rect r, uint32_t color)
{
    // A rectangle wholly outside gives a width or height of zero or less, which fillRect ignores:
    // with w = 320, an x of 330 and a width of 10 give x1 - x0 = -10.
    const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    const int x1 = std::min(w, r.x + r.w), y1 = std::min(h, r.y + r.h);
    fillRect(px, w, x0, y0, x1 - x0, y1 - y0, color);
}

// Colour bars with the label and the size on a still background made once
// per format; each frame only the counter and the moving square are redrawn.
class TestPattern : public SourceBase
{
public:
    TestPattern(const std::string &label, int width, int height, int fps)
        : SourceBase(width, height, fps), label_(label)
    {
    }

protected:
    // Unless everything is redrawn, `frame` must still hold the pixels of the previous call, since
    // only the square and the counter are repainted.
    void render(Frame &frame, uint64_t counter, bool fresh) override
    {
        const int w = frame.width, h = frame.height;
        uint32_t *px = frame.pixels.data();
        const bool whole = fresh || background_.size() != frame.pixels.size();
        frame.wholeChanged = whole;
        if (whole) {
            // Read before the background is built, because the size line prints it; the square's
            // pace keeps to the same value until the next whole redraw.
            fps_ = fps();
            buildBackground(w, h);
            std::memcpy(px, background_.data(), background_.size() * sizeof(uint32_t));
        } else {
            restore(px, w, h, mover_);
        }
        const Rect before = mover_;

        // Only as wide as the longer of the old and the new count.
        const std::string count = "frame " + std::to_string(counter);
        const int countW = std::min(counterText_.w, textWidth(count, scale_));
        // A count that drops from 1000 to 5 would leave old digits behind if only the new width
        // were blacked out.
        const Rect counterPart{counterText_.x, counterText_.y, std::max(countW, counterDrawn_),
                               counterText_.h};
        counterDrawn_ = countW;
        fill(px, w, h, counterPart, kBlack);
        drawText(px, w, w, h, counterText_.x, counterText_.y, scale_, kWhite, count);
        if (!whole)
            frame.changed.push_back({counterPart.x, counterPart.y, counterPart.w, counterPart.h});

        // Back and forth across the band once every two seconds.
        const uint64_t period = 2 * uint64_t(std::max(1, fps_));
        // At 30 fps the period is 60 and half is 30. On 640x480 the square is 80 wide and travel
        // is 560, so counter 45 gives along = 15 and x = 280, the middle of the way back.
        const uint64_t phase = counter % period, half = period / 2;
        const int travel = std::max(0, w - side_);
        const uint64_t along = phase <= half ? phase : period - phase;
        mover_.x = half ? int(along * travel / half) : 0;
        mover_.y = band_.y + (band_.h - side_) / 2;
        mover_.w = mover_.h = side_;
        const int edge = std::max(1, side_ / 10);
        fill(px, w, h, mover_, kBlack);
        fill(px, w, h, {mover_.x + edge, mover_.y + edge, side_ - 2 * edge, side_ - 2 * edge},
             kMover);
        if (!whole) {
            // One rectangle spans the old and the new place, as y stays the same within a format.
            // In the 640x480 case counters 1 and 2 put x at 18 and 37, so 99 columns from 18 on
            // are reported.
            const int x0 = std::min(before.x, mover_.x);
            const int x1 = std::max(before.x + before.w, mover_.x + mover_.w);
            frame.changed.push_back({x0, mover_.y, x1 - x0, mover_.h});
        }
    }

private:
    void restore(uint32_t *px, int w, int h, const Rect &r)
    {
        const int x0 = std::max(0, r.x), x1 = std::min(w, r.x + r.w);
        // Testing x0 < x1 keeps a negative width from becoming a huge size_t in memcpy.
        for (int y = std::max(0, r.y); y < std::min(h, r.y + r.h) && x0 < x1; ++y)
            std::memcpy(px + size_t(y) * w + x0, background_.data() + size_t(y) * w + x0,
                        size_t(x1 - x0) * sizeof(uint32_t));
    }

    void buildBackground(int w, int h)
    {
        background_.assign(size_t(w) * h, kBlack);
        uint32_t *bg = background_.data();
        const int barsEnd = h * 2 / 3;
        for (int i = 0; i < 7; ++i) {
            // Both edges come from one formula, so neighbouring bars meet without a gap: at w =
            // 640 they fall at 0, 91, 182, 274 and so on.
            const int x0 = w * i / 7, x1 = w * (i + 1) / 7;
            fill(bg, w, h, {x0, 0, x1 - x0, barsEnd}, kBars[i]);
        }
        band_ = {0, barsEnd, w, h - barsEnd};
        for (int x = 0; x < w; ++x) {
            const uint32_t v = uint32_t(x * 255 / std::max(1, w - 1));
            const uint32_t grey = (v << 16) | (v << 8) | v;
            for (int y = band_.y; y < h; ++y)
                bg[size_t(y) * w + x] = grey;
        }
        side_ = std::max(4, std::min(band_.h * 3 / 4, h / 6));

        const std::string size =
            std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(fps_) + "fps";
        const std::string widest = "frame 0000000000";
        // As large as fits: the picture is usually seen shrunk to a small view.
        const int base = std::max(1, h / 80);
        auto fitting = [&](const std::vector<std::string> &lines) {
            int longest = 0;
            for (const std::string &line : lines)
                longest = std::max(longest, textLength(line));
            // The extra 2 leaves room for the padding on both sides and keeps the divisor above
            // zero for an empty label. At 360x640 with 16 characters, base is 8 but the width
            // allows only 342 / 98 = 3.
            return std::max(1, std::min(base, (w * 19 / 20) / (kGlyphCellWidth * longest + 2)));
        };
        // A long name goes on two lines if that lets it be drawn larger.
        std::vector<std::string> label{label_};
        const size_t space = label_.find(' ', label_.size() / 2);
        const size_t before = label_.rfind(' ', label_.size() / 2);
        // Takes the space nearest the middle, the earlier one on a tie. "Front door camera" has
        // its middle at 8 and spaces at 5 and 10, so it is cut at 10.
        const size_t cut =
            space == std::string::npos ? before
            : before == std::string::npos
                ? space
                : (space - label_.size() / 2 < label_.size() / 2 - before ? space : before);
        // The scale never drops below 1, so a long label can still be too wide; it is then split
        // even if that gains no size.
        const bool overflows = textWidth(label_, fitting(label)) > w * 19 / 20;
        if (cut != std::string::npos && (fitting(label) < base || overflows)) {
            std::vector<std::string> split{label_.substr(0, cut), label_.substr(cut + 1)};
            if (fitting(split) > fitting(label) || overflows)
                label = split;
        }
        const int labelScale = fitting(label);
        scale_ = fitting({size, widest});

        int y = std::max(1, h / 24);
        auto line = [&](const std::string &text, int scale) {
            const int tw = textWidth(text, scale), pad = scale;
            const int x = std::max(0, (w - tw) / 2);
            fill(bg, w, h, {x - pad, y - pad, tw + 2 * pad, kGlyphCellHeight * scale + pad},
                 kBlack);
            drawText(bg, w, w, h, x, y, scale, kWhite, text);
            y += (kGlyphCellHeight + 2) * scale;
        };
        for (const std::string &text : label)
            line(text, labelScale);
        line(size, scale_);

        const int lineH = kGlyphCellHeight * scale_, pad = scale_;
        const int cw = textWidth(widest, scale_);
        counterText_.x = std::max(0, (w - cw) / 2);
        // Below the text lines or halfway down the bars, whichever is lower, but the cap that
        // keeps the counter above the grey band wins if they clash.
        counterText_.y = std::min(barsEnd - lineH - pad, std::max(y + pad, barsEnd / 2));
        counterText_.w = cw;
        // Glyphs are 7 rows high; the eighth row of the cell is already black in the background.
        counterText_.h = 7 * scale_;
        fill(bg, w, h, {counterText_.x - pad, counterText_.y - pad, cw + 2 * pad, lineH + pad},
             kBlack);
        // An empty square and a zero width, because the new background holds neither a square nor
        // a count.
        mover_ = {0, band_.y, 0, 0};
        counterDrawn_ = 0;
    }

    const std::string label_;
    int fps_ = 0;
    int scale_ = 1;
    int side_ = 4;
    int counterDrawn_ = 0;
    Rect band_, counterText_, mover_;
    std::vector<uint32_t> background_;
};

} // namespace

std::shared_ptr<VideoSource> makeTestPattern(const std::string &label, int width, int height,
                                             int fps)
{
    return std::make_shared<TestPattern>(label, width, height, fps);
}

} // namespace standin
