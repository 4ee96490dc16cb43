#ifndef XSHOT_H
#define XSHOT_H

#include <QVector>

// Xlib's Display, without pulling Xlib's macros into every test; the name is
// Xlib's own.
struct _XDisplay; // NOLINT(bugprone-reserved-identifier)

// A native window's pixels (0xRRGGBB) as the X server shows them.
struct Shot {
    int width = 0, height = 0;
    QVector<unsigned long> pixels;
    unsigned long at(int x, int y) const { return pixels[y * width + x]; }
    // True if every pixel of the columns x0 .. x1-1 has the same colour.
    bool flat(int x0, int x1) const;
};

// Empty if the window cannot be read.
Shot grab(_XDisplay *display, unsigned long window);

#endif
