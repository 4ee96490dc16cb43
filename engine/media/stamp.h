#ifndef STANDIN_MEDIA_STAMP_H
#define STANDIN_MEDIA_STAMP_H

#include <cstdint>

#include "frame.h"

namespace standin {
namespace media {

// What a test picture says about itself in a form a receiver can read back
// from the decoded picture: which frame it is (the number its visible
// counter shows) and when it was made.
struct Stamp {
    uint32_t frame = 0;
    uint64_t captureUs = 0; // stampClockUs() when the frame was made
};

// The monotonic clock in microseconds: the processes of one machine share
// it, so a receiver can tell how old a picture it decodes is.
uint64_t stampClockUs();

// The stamp is a grid of black and white cells, kStampColumns by
// kStampRows, in a band below the middle of the picture: the reference
// cells at both ends of each row, then the frame number, the capture time
// and a check code. Cells are even-sized and, once they are 8 pixels or
// more, multiples of 8 on a grid of 8, so that no block of an encoder
// straddles two of them.
constexpr int kStampColumns = 30;
constexpr int kStampRows = 4;

// Where the stamp sits in a picture of that size; empty when the picture
// is too small to carry one.
FrameRect stampRect(int width, int height);

// Draws `s` over stampRect(width, height) of 0x00RRGGBB pixels whose rows
// are `stride` pixels apart; every pixel of that rectangle is written.
void drawStamp(uint32_t *pixels, int width, int height, int stride, const Stamp &s);

// Reads the stamp of a picture of that size. False, with *out untouched,
// when there is none or it does not read back whole (its check code
// disagrees): a picture never reads as numbers it does not carry.
bool readStamp(const uint32_t *pixels, int width, int height, int stride, Stamp *out);

} // namespace media
} // namespace standin

#endif
