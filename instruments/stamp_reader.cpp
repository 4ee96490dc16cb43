/*
 * Finds and decodes the stamp in a scaled picture by guessing the width the picture had before
 * scaling. read() tries candidate widths and readAt() works out where the cells would lie for one
 * of them, measures their brightness and turns them into bits. A wrong guess is turned away by the
 * reference cells, by cells of doubtful brightness or by the check code. The width that last
 * succeeded is kept in the reader, so one reader per view saves most of the search.
 */
#include "stamp_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr int kColumns = 30, kRows = 4;
constexpr int kMinContrast = 96;
constexpr int kAmbiguousShare = 5;
// The picture sizes of the test cameras and screens, by width.
constexpr int kWidths[] = {640, 320, 1280, 160, 1920, 352, 176, 960, 800, 1024};

// Gives the side of a cell in the unscaled picture, rounded down to a multiple of 8, or to an even
// number below 8; 0 means no room for a stamp. 640 x 360 gives min(17, 13) = 13, so 8; 160 x 90
// gives 3, then 2, so 0.
int cellSize(int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    int s = std::min(width * 4 / 5 / kColumns, height * 3 / 20 / kRows);
    s = s >= 8 ? s & ~7 : s & ~1;
    return s >= 4 ? s : 0;
}

// Even rows are white at the left end and black at the right, odd rows the reverse. Each row thus
// has one of each, which is why the sums are divided by kRows later.
bool referenceWhite(int row, int col)
{
    return (row % 2 == 0) == (col == 0);
}

uint16_t checkCode(const uint8_t *data, int n)
{
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        crc = uint16_t(crc ^ (uint16_t(data[i]) << 8));
        for (int b = 0; b < 8; ++b)
            crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

} // namespace

// For h = 720 this gives rows 498 to 632.
void StampReader::band(int h, int *top, int *bottom)
{
    // The stamp ends above the bottom eighth and is at most 3/20 high.
    *top = std::max(0, h * 7 / 8 - h * 3 / 20 - h / 32 - 2);
    *bottom = std::min(h, h * 7 / 8 + 2);
}

bool StampReader::read(const uint32_t *pixels, int stride, int firstRow, int rows, int x, int y,
                       int w, int h, ShownStamp *out)
{
    if (w <= 0 || h <= 0)
        return false;
    auto at = [&](int sourceW) {
        return readAt(pixels, stride, firstRow, rows, x, y, w, h, sourceW, out);
    };
    // lastWidth_ changes only on success, so one unreadable picture does not lose the width. *out
    // is untouched when nothing reads.
    if (lastWidth_ && at(lastWidth_))
        return true;
    for (int sw : kWidths)
        if (sw != lastWidth_ && at(sw)) {
            lastWidth_ = sw;
            return true;
        }
    // Last comes the shown width itself, for a picture of an unlisted size shown unscaled.
    if (w != lastWidth_ && at(w)) {
        lastWidth_ = w;
        return true;
    }
    return false;
}

bool StampReader::readAt(const uint32_t *pixels, int stride, int firstRow, int rows, int x, int y,
                         int w, int h, int sourceW, ShownStamp *out) const
{
    const int sourceH = int(std::lround(double(sourceW) * h / w));
    const int s = cellSize(sourceW, sourceH);
    if (!s)
        return false;
    const double f = double(w) / sourceW;
    const double cell = s * f;
    if (cell < 2.0)
        return false;
    // The layout is computed in unscaled pixels, then multiplied by f. For 640 x 360 shown at 1280
    // x 720, s is 8, bottom 312, and the stamp starts 400 right of x and 560 below y.
    const int bottom = (sourceH - sourceH / 8) & ~7;
    const double x0 = x + (((sourceW - kColumns * s) / 2) & ~7) * f;
    const double y0 = y + (bottom - kRows * s) * f;
    int luma[kRows][kColumns];
    int whiteSum = 0, blackSum = 0, whiteMin = 255, blackMax = 0;
    // Leaves out a quarter of the cell on each side, where scaling blends neighbours: a cell of 16
    // is sampled over its middle 8 pixels.
    const int inset = std::max(0, int(cell / 4));
    for (int row = 0; row < kRows; ++row)
        for (int col = 0; col < kColumns; ++col) {
            const int cx0 = int(x0 + col * cell) + inset, cx1 = int(x0 + (col + 1) * cell) - inset;
            const int cy0 = int(y0 + row * cell) + inset, cy1 = int(y0 + (row + 1) * cell) - inset;
            // Keeps the sampling inside the picture and the rows supplied, and the area divided by
            // below above zero.
            if (cx0 < 0 || cy0 < firstRow || cx1 > x + w || cy1 > y + h || cy1 > firstRow + rows ||
                cx1 <= cx0 || cy1 <= cy0)
                return false;
            int sum = 0;
            for (int py = cy0; py < cy1; ++py) {
                const uint32_t *line = pixels + size_t(py - firstRow) * size_t(stride);
                for (int px = cx0; px < cx1; ++px) {
                    const uint32_t p = line[px];
                    // The weights add up to 256, so the shift brings luma back to 0 to 255.
                    sum += int((77 * ((p >> 16) & 0xFF) + 150 * ((p >> 8) & 0xFF) +
                                29 * (p & 0xFF) + 128) >>
                               8);
                }
            }
            const int v = sum / ((cx1 - cx0) * (cy1 - cy0));
            luma[row][col] = v;
            if (col != 0 && col != kColumns - 1)
                continue;
            if (referenceWhite(row, col)) {
                whiteSum += v;
                whiteMin = std::min(whiteMin, v);
            } else {
                blackSum += v;
                blackMax = std::max(blackMax, v);
            }
        }
    if (whiteMin - blackMax < kMinContrast)
        return false;
    const int white = whiteSum / kRows, black = blackSum / kRows;
    const int middle = (white + black) / 2, ambiguous = (white - black) / (2 * kAmbiguousShare);
    uint8_t bytes[14] = {};
    int bit = 0;
    for (int row = 0; row < kRows; ++row)
        for (int col = 1; col < kColumns - 1; ++col) {
            const int v = luma[row][col];
            // One doubtful cell rejects the whole stamp. With white at 220 and black at 20, the
            // middle is 120 and values from 101 to 139 are refused.
            if (std::abs(v - middle) < ambiguous)
                return false;
            if (v > middle)
                bytes[bit / 8] = uint8_t(bytes[bit / 8] | (1 << (7 - bit % 8)));
            ++bit;
        }
    // The 4 x 28 data cells make 14 bytes, highest bit first; the last two hold the check code of
    // the first twelve.
    if (checkCode(bytes, 12) != uint16_t((bytes[12] << 8) | bytes[13]))
        return false;
    ShownStamp st;
    for (int i = 0; i < 4; ++i)
        st.frame = (st.frame << 8) | bytes[i];
    for (int i = 0; i < 8; ++i)
        st.captureUs = (st.captureUs << 8) | bytes[4 + i];
    *out = st;
    return true;
}
