#ifndef STANDIN_MEDIA_FONT_H
#define STANDIN_MEDIA_FONT_H

#include <cstdint>
#include <string>

namespace standin {

// A 5x7 bitmap font in 6x8 cells, drawn at an integer scale. Only printable
// ASCII has glyphs; any other character (a whole UTF-8 sequence) shows as '?'.
constexpr int kGlyphCellWidth = 6;
constexpr int kGlyphCellHeight = 8;

int textLength(const std::string &text);
int textWidth(const std::string &text, int scale);

// Draws `text` with its top left corner at (x, y), clipped to the picture.
void drawText(uint32_t *pixels, int stride, int width, int height, int x, int y, int scale,
              uint32_t color, const std::string &text);

} // namespace standin

#endif
