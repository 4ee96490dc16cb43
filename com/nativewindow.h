#ifndef NATIVEWINDOW_H
#define NATIVEWINDOW_H

#include <X11/Xlib.h>

// Xlib's macros collide with Qt and standard names in files that include
// this header after it.
#undef Bool
#undef None
#undef Status
#undef Unsorted
#undef CursorShape
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef FontChange
#undef Expose
#undef Always
#undef Success

// Creates, maps and waits for a 24-bit TrueColor child window of `parent`
// (0: the root window) on a connection of its own. winNum 0 names it the
// local window at (0, 0), 1 the remote window at (300, 200).
// Returns 0, or non-zero with nothing created when there is no display, no
// such visual, or the server refuses the window; the reason goes to stderr.
int OrvoLynCreateWindow(Window *outWindow, Display **outDisplay, int winNum, int width, int height,
                        Window parent);

#endif
