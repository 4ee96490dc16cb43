#include "xshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

bool Shot::flat(int x0, int x1) const
{
    for (int y = 0; y < height; ++y)
        for (int x = x0; x < x1; ++x)
            if (at(x, y) != at(x0, 0))
                return false;
    return true;
}

Shot grab(Display *display, unsigned long window)
{
    Shot shot;
    XWindowAttributes attrs;
    XSync(display, False);
    if (!XGetWindowAttributes(display, window, &attrs))
        return shot;
    XImage *image = XGetImage(display, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image)
        return shot;
    shot.width = attrs.width;
    shot.height = attrs.height;
    shot.pixels.resize(shot.width * shot.height);
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            shot.pixels[y * shot.width + x] = XGetPixel(image, x, y) & 0xffffff;
    XDestroyImage(image);
    return shot;
}
