#ifndef STANDIN_MEDIA_DEVICES_H
#define STANDIN_MEDIA_DEVICES_H

#include <string>
#include <vector>

#include <gst/gst.h>

namespace standin {
namespace media {

struct VideoMode {
    int width = 0;
    int height = 0;
    int fps = 0;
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

// The capture sizes and whole frame rates a camera's caps offer, largest
// first, each once. Ranges of rates give their largest whole rate.
std::vector<VideoMode> videoModes(const GstCaps *caps);

} // namespace media
} // namespace standin

#endif
