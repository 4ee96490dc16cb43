#include "stamp.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace standin {
namespace media {

namespace {

constexpr int kFrameBits = 32, kTimeBits = 64, kCheckBits = 16;
constexpr int kDataBits = kFrameBits + kTimeBits + kCheckBits;
static_assert(kStampColumns * kStampRows - 2 * kStampRows == kDataBits,
              "every cell but the two references of a row carries a bit");

constexpr uint32_t kWhite = 0xFFFFFF, kBlack = 0x000000;
// The least difference between the reference cells' luminance (of 255)
// that still reads as a stamp: a flat or washed-out picture has none.
constexpr int kMinContrast = 96;
// A data cell this close to the middle of black and white, as a share of
// their difference, is neither; nothing an encoder leaves of our cells
// comes near, most of what is not a stamp does.
constexpr int kAmbiguousShare = 5; // 1/5 of the way from the middle to either

// As large as fits in 4/5 of the width and 3/20 of the height. Cells
// under 8 pixels stay even, so that I420's chroma pairs never straddle two
// cells; under 4, an encoder's smallest blocks would mix them.
int cellSize(int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    int s = std::min(width * 4 / 5 / kStampColumns, height * 3 / 20 / kStampRows);
    s = s >= 8 ? s & ~7 : s & ~1;
    return s >= 4 ? s : 0;
}

bool isReference(int col)
{
    return col == 0 || col == kStampColumns - 1;
}

// The two ends of a row are opposite and alternate from row to row, so
// that neither a flat picture nor one lit from one side passes for a stamp.
bool referenceWhite(int row, int col)
{
    return (row % 2 == 0) == (col == 0);
}

// CRC-16/CCITT: every error of up to three cells is found.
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

// The frame number and the capture time, most significant byte first.
void payload(const Stamp &s, uint8_t bytes[12])
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(s.frame >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i)
        bytes[4 + i] = uint8_t(s.captureUs >> (56 - 8 * i));
}

void fillCell(uint32_t *pixels, int stride, const FrameRect &r, int s, int row, int col, bool white)
{
    const uint32_t colour = white ? kWhite : kBlack;
    const int x0 = r.x + col * s;
    for (int y = r.y + row * s; y < r.y + (row + 1) * s; ++y)
        std::fill_n(pixels + size_t(y) * size_t(stride) + x0, s, colour);
}

// The mean luminance (BT.601, of 255) of the cell's middle half each way:
// its edges carry what the encoder smeared over from its neighbours.
int cellLuma(const uint32_t *pixels, int stride, const FrameRect &r, int s, int row, int col)
{
    const int inset = s / 4, n = s - 2 * inset;
    const int x0 = r.x + col * s + inset, y0 = r.y + row * s + inset;
    int sum = 0;
    for (int y = y0; y < y0 + n; ++y) {
        const uint32_t *line = pixels + size_t(y) * size_t(stride);
        for (int x = x0; x < x0 + n; ++x) {
            const uint32_t p = line[x];
            sum += int(
                (77 * ((p >> 16) & 0xFF) + 150 * ((p >> 8) & 0xFF) + 29 * (p & 0xFF) + 128) >> 8);
        }
    }
    return sum / (n * n);
}

} // namespace

uint64_t stampClockUs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

FrameRect stampRect(int width, int height)
{
    const int s = cellSize(width, height);
    if (!s)
        return {};
    const int w = kStampColumns * s, h = kStampRows * s;
    // Centred, above the bottom eighth, which the test picture's moving
    // mark keeps to; both edges on the grid of 8.
    const int bottom = (height - height / 8) & ~7;
    return {((width - w) / 2) & ~7, bottom - h, w, h};
}

void drawStamp(uint32_t *pixels, int width, int height, int stride, const Stamp &s)
{
    const FrameRect r = stampRect(width, height);
    const int size = cellSize(width, height);
    if (!pixels || !size || stride < width)
        return;
    uint8_t bytes[14];
    payload(s, bytes);
    const uint16_t check = checkCode(bytes, 12);
    bytes[12] = uint8_t(check >> 8);
    bytes[13] = uint8_t(check);
    int bit = 0;
    for (int row = 0; row < kStampRows; ++row)
        for (int col = 0; col < kStampColumns; ++col) {
            bool white;
            if (isReference(col)) {
                white = referenceWhite(row, col);
            } else {
                white = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
                ++bit;
            }
            fillCell(pixels, stride, r, size, row, col, white);
        }
}

bool readStamp(const uint32_t *pixels, int width, int height, int stride, Stamp *out)
{
    const FrameRect r = stampRect(width, height);
    const int size = cellSize(width, height);
    if (!pixels || !size || stride < width)
        return false;
    int luma[kStampRows][kStampColumns];
    int whiteSum = 0, blackSum = 0, whiteMin = 255, blackMax = 0;
    for (int row = 0; row < kStampRows; ++row)
        for (int col = 0; col < kStampColumns; ++col) {
            const int v = cellLuma(pixels, stride, r, size, row, col);
            luma[row][col] = v;
            if (!isReference(col))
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
    // Each level is the mean of its kStampRows references.
    const int white = whiteSum / kStampRows, black = blackSum / kStampRows;
    const int middle = (white + black) / 2, ambiguous = (white - black) / (2 * kAmbiguousShare);
    uint8_t bytes[14] = {};
    int bit = 0;
    for (int row = 0; row < kStampRows; ++row)
        for (int col = 0; col < kStampColumns; ++col) {
            if (isReference(col))
                continue;
            const int v = luma[row][col];
            if (std::abs(v - middle) < ambiguous)
                return false;
            if (v > middle)
                bytes[bit / 8] = uint8_t(bytes[bit / 8] | (1 << (7 - bit % 8)));
            ++bit;
        }
    if (checkCode(bytes, 12) != uint16_t((bytes[12] << 8) | bytes[13]))
        return false;
    Stamp s;
    for (int i = 0; i < 4; ++i)
        s.frame = (s.frame << 8) | bytes[i];
    for (int i = 0; i < 8; ++i)
        s.captureUs = (s.captureUs << 8) | bytes[4 + i];
    *out = s;
    return true;
}

} // namespace media
} // namespace standin
