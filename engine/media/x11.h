#ifndef STANDIN_MEDIA_X11_H
#define STANDIN_MEDIA_X11_H

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <string>

namespace standin {

// Every X connection of the media side is opened here, so that X errors on
// it are recorded instead of ending the process. Errors on connections that
// are not ours go to whatever handler was installed before ours.
// Returns null (and writes one line to stderr) if the display cannot be opened.
Display *openMediaDisplay(const char *purpose);
void closeMediaDisplay(Display *display);
// Installs the handler without opening a connection, for connections that
// others open for us (GStreamer's X source): where nobody else handles X
// errors, theirs are counted and dropped rather than ending the process.
void installMediaErrorHandler();

// Xlib holds a lock of the whole process while it connects to the server,
// and GStreamer's X source grabs the server for each frame and takes that
// same lock inside the grab (for shared memory). A connection opened while
// a frame is taken would wait for the server, the server for the grab and
// the grab for the lock, and the whole display would hang. So connecting,
// here or inside the X source, waits until no frame is being taken.
// guardXImageSource() puts the X source under this rule (once, before the
// first X source is made).
void guardXImageSource();

// Count of X errors seen on one of our connections so far.
uint64_t mediaErrorCount(Display *display);

// Fetches a window's name: the UTF-8 _NET_WM_NAME if set, else WM_NAME.
bool fetchWindowName(Display *display, Window window, std::string *name);

// An image for putting to the server: in shared memory where
// the connection offers it (the server then copies no pixels over the
// socket), a plain client-side image otherwise.
struct PixelImage {
    XImage *image = nullptr;
    XShmSegmentInfo shm{};
    bool usesShm = false;

    // `tryShm` is cleared if shared memory fails on this connection.
    bool create(Display *display, Visual *visual, int depth, int width, int height, bool *tryShm);
    void destroy(Display *display);
    int width() const { return image ? image->width : 0; }
    int height() const { return image ? image->height : 0; }
    // True when the pixels are 32-bit 0x..RRGGBB in host order, so rows can
    // be read and written in place.
    bool direct() const;
    uint32_t *row(int y) const
    {
        return reinterpret_cast<uint32_t *>(image->data + size_t(y) * image->bytes_per_line);
    }
    int stride() const { return image->bytes_per_line / 4; }
    // For other pixel formats: converts from 0x00RRGGBB pixels.
    void storeFrom(const uint32_t *pixels, int stride);
};

} // namespace standin

#endif
