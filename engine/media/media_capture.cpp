/*
 * Makes video frames of a window or the whole screen by copying the root window's pixels where the
 * window lies, so whatever covers it appears too. render() connects to the display on its first
 * call, then locates and clips the window, grabs that rectangle and scales it into the frame. A
 * step that fails returns early and leaves the frame's pixels as they were.
 */
#include <algorithm>

#include "media_frame.h"
#include "media_x11.h"

namespace standin {
namespace {

// Grabs what the screen shows where the window is (the whole screen for the
// root window), on its own connection, and scales it into the frame keeping
// its proportions. Frames are made on the drawing thread only.
class ScreenCapture : public SourceBase
{
public:
    ScreenCapture(unsigned long xwindow, int width, int height, int fps)
        : SourceBase(width, height, fps), target_(xwindow)
    {
    }

    ~ScreenCapture() override
    {
        // The image is released through the connection, so it goes first.
        if (display_) {
            image_.destroy(display_);
            closeMediaDisplay(display_);
        }
    }

protected:
    void render(Frame &frame, uint64_t, bool fresh) override
    {
        frame.wholeChanged = true;
        if (fresh)
            std::fill(frame.pixels.begin(), frame.pixels.end(), 0u);
        if (!opened_) {
            // Set before the attempt, so a display that cannot be opened is not tried again on
            // each frame.
            opened_ = true;
            display_ = openMediaDisplay("screen capture");
            if (display_) {
                root_ = DefaultRootWindow(display_);
                tryShm_ = XShmQueryExtension(display_);
                if (!target_)
                    target_ = root_;
            }
        }
        // A failed grab keeps the last picture.
        if (!display_ || gone_)
            return;
        // X errors reach a handler rather than the failing call, so a count that has moved by the
        // end of the grab means the pixels cannot be relied on.
        const uint64_t errorsBefore = mediaErrorCount(display_);
        XWindowAttributes window, screen;
        int x = 0, y = 0;
        Window child = 0;
        if (!XGetWindowAttributes(display_, target_, &window) ||
            !XGetWindowAttributes(display_, root_, &screen) ||
            !XTranslateCoordinates(display_, target_, root_, 0, 0, &x, &y, &child)) {
            // Permanent: later frames return before asking the server about this window again.
            gone_ = true;
            return;
        }
        // An unmapped window may be shown again, so gone_ stays false.
        if (window.map_state != IsViewable)
            return;
        // Only the part on the screen can be grabbed: a window 800 wide at x = -100 gives x0 = 0,
        // x1 = 700 and w = 700.
        const int x0 = std::max(0, x), y0 = std::max(0, y);
        const int x1 = std::min(screen.width, x + window.width);
        const int y1 = std::min(screen.height, y + window.height);
        const int w = x1 - x0, h = y1 - y0;
        if (w <= 0 || h <= 0)
            return;
        // XShmGetImage takes the size of the area from the image, so the image must match the
        // clipped rectangle exactly.
        if (image_.width() != w || image_.height() != h) {
            if (!image_.create(display_, screen.visual, screen.depth, w, h, &tryShm_))
                return;
            pixels_.clear();
        }
        bool grabbed;
        if (image_.usesShm)
            grabbed = XShmGetImage(display_, root_, image_.image, x0, y0, AllPlanes);
        else
            grabbed = XGetSubImage(display_, root_, x0, y0, unsigned(w), unsigned(h), AllPlanes,
                                   ZPixmap, image_.image, 0, 0) != nullptr;
        if (!grabbed || mediaErrorCount(display_) != errorsBefore)
            return;

        const uint32_t *source;
        int stride;
        if (image_.direct()) {
            source = image_.row(0);
            stride = image_.stride();
        } else {
            pixels_.resize(size_t(w) * h);
            image_.loadInto(pixels_.data(), w);
            source = pixels_.data();
            stride = w;
        }
        // scaleInto does not touch the bars, so a new layout has to clear what the old one drew
        // there: 1920x1080 in a 640x480 frame fills 640x360 and leaves 120 rows of bars.
        if (planScale(plan_, w, h, frame.width, frame.height, kScaleAspectFit))
            std::fill(frame.pixels.begin(), frame.pixels.end(), 0u);
        scaleInto(plan_, source, stride, frame.pixels.data(), frame.width);
    }

private:
    unsigned long target_;
    bool opened_ = false;
    bool gone_ = false;
    bool tryShm_ = true;
    Display *display_ = nullptr;
    Window root_ = 0;
    PixelImage image_;
    std::vector<uint32_t> pixels_;
    ScalePlan plan_;
};

} // namespace

std::shared_ptr<VideoSource> makeScreenCapture(unsigned long xwindow, int width, int height,
                                               int fps)
{
    return std::make_shared<ScreenCapture>(xwindow, width, height, fps);
}

} // namespace standin
