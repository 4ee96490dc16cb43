#ifndef STAMP_READER_H
#define STAMP_READER_H

#include <cstdint>

// Reads the machine-readable stamp of a test picture as a view shows it:
// scaled to the rectangle (x, y, w, h) of 0x00RRGGBB pixels, rows `stride`
// apart. The stamp is 30 x 4 black and white cells in a band below the
// middle of the picture (the reference cells at both ends of each row, then
// 32 bits of frame number, 64 of capture time on the machine's monotonic
// clock in microseconds, and a CRC-16/CCITT), laid out on the picture's own
// size, which the view no longer knows: the sizes a test picture comes in
// are tried, the one that read last first.
struct ShownStamp {
    uint32_t frame = 0;
    uint64_t captureUs = 0;
};

class StampReader
{
public:
    // `pixels` holds rows [firstRow, firstRow + rows) of the window only.
    bool read(const uint32_t *pixels, int stride, int firstRow, int rows, int x, int y, int w,
              int h, ShownStamp *out);
    // The band of the picture's rows that holds the stamp at any of the
    // sizes tried: [*top, *bottom) of a picture h rows high.
    static void band(int h, int *top, int *bottom);

private:
    bool readAt(const uint32_t *pixels, int stride, int firstRow, int rows, int x, int y, int w,
                int h, int sourceW, ShownStamp *out) const;
    int lastWidth_ = 0;
};

#endif
