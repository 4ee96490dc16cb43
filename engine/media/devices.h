#ifndef STANDIN_MEDIA_DEVICES_H
#define STANDIN_MEDIA_DEVICES_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gst/gst.h>

namespace standin {
namespace media {

struct VideoMode {
    int width = 0;
    int height = 0;
    int fps = 0;
    // Only as JPEG pictures, which need decoding (a raw mode of the same
    // size and rate is preferred).
    bool jpeg = false;
    bool operator==(const VideoMode &o) const
    {
        return width == o.width && height == o.height && fps == o.fps;
    }
};

struct MediaDevice {
    enum Kind { Camera, Microphone, Speaker } kind = Camera;
    std::string name;
    // Stable on its host: the device node of a camera, the sound server's
    // or ALSA's name of a source or sink.
    std::string id;
    // A launch line that opens the device as a source or sink element.
    std::string element;
    std::vector<VideoMode> modes; // cameras only, largest first
};

// The machine's cameras, microphones and speakers, as GStreamer's device
// monitor sees them now; empty on a machine without any.
std::vector<MediaDevice> listDevices();

// The capture sizes and whole frame rates a camera's caps offer, raw or
// JPEG, largest first, each once. Ranges of rates give their largest whole
// rate.
std::vector<VideoMode> videoModes(const GstCaps *caps);

// The mode a camera is opened in for a stream of width x height at fps:
// that very mode if the camera has it, else the smallest that is at least
// as large and as fast, else the largest. `modes` must not be empty.
VideoMode chooseMode(const std::vector<VideoMode> &modes, int width, int height, int fps);

// The machine's devices as they come and go, watched by GStreamer's device
// monitor from start() to stop(): started on a thread of its own, its
// messages handled on the media loop thread.
class DeviceWatch
{
public:
    static DeviceWatch &instance();

    // Called on the media loop thread for each device that appears or
    // vanishes after the first listing.
    using Listener = std::function<void(const MediaDevice &device, bool added)>;
    // Starts watching; returns at once. A running watch is left as it is.
    void start(Listener listener);
    // Stops watching and forgets the devices; no listener call starts after it.
    void stop();
    // The devices now. While the first listing is still being made, waits
    // for it up to waitMs; empty when not watching.
    std::vector<MediaDevice> devices(int waitMs);

    struct State;

private:
    DeviceWatch();
    std::shared_ptr<State> state_;
};

} // namespace media
} // namespace standin

#endif
