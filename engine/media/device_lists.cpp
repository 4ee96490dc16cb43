/*
 * Translates the media layer's device records into HostDevice and opens a camera from one. Listing
 * and watching share the single DeviceWatch, so lists are empty unless startDeviceWatch has been
 * called.
 */
#include "core/log.h"
#include "devices.h"
#include "media.h"

namespace standin {
namespace {

HostDevice hostDevice(const media::MediaDevice &d)
{
    HostDevice h;
    h.kind = d.kind == media::MediaDevice::Camera       ? HostDevice::Camera
             : d.kind == media::MediaDevice::Microphone ? HostDevice::Microphone
                                                        : HostDevice::Speaker;
    h.key = d.id;
    h.name = d.name;
    h.element = d.element;
    for (const media::VideoMode &m : d.modes)
        h.modes.push_back({m.width, m.height, m.fps, m.jpeg});
    return h;
}

} // namespace

void startDeviceWatch(std::function<void(const HostDevice &, bool)> onChange)
{
    media::DeviceWatch::instance().start(
        [onChange = std::move(onChange)](const media::MediaDevice &device, bool added) {
            if (onChange)
                onChange(hostDevice(device), added);
        });
}

// Must not be called from within onChange: the listener runs under a lock that stop() takes too.
void stopDeviceWatch()
{
    media::DeviceWatch::instance().stop();
}

// waitMs matters only while the first listing is being made; the kind is filtered afterwards.
std::vector<HostDevice> hostDevices(HostDevice::Kind kind, int waitMs)
{
    std::vector<HostDevice> out;
    for (const media::MediaDevice &d : media::DeviceWatch::instance().devices(waitMs)) {
        HostDevice h = hostDevice(d);
        if (h.kind == kind)
            out.push_back(std::move(h));
    }
    return out;
}

std::shared_ptr<VideoSource> openHostCamera(const HostDevice &camera, int width, int height,
                                            int fps, SourceFailure onFailure)
{
    std::vector<media::VideoMode> modes;
    for (const HostDevice::Mode &m : camera.modes)
        modes.push_back({m.width, m.height, m.fps, m.jpeg});
    // chooseMode needs at least one mode, since it falls back to the first.
    if (modes.empty())
        return nullptr;
    // Asked for 640x480 at 30 with 1920x1080 and 1280x720 on offer, both at 30, this picks
    // 1280x720; the capture is given both the mode and the requested format.
    const media::VideoMode mode = media::chooseMode(modes, width, height, fps);
    logLine("media: camera \"%s\" opened at %dx%d@%d%s for a %dx%d@%d stream", camera.name.c_str(),
            mode.width, mode.height, mode.fps, mode.jpeg ? " (JPEG)" : "", width, height, fps);
    return makeDeviceCapture(camera.element, camera.name, mode.width, mode.height, mode.fps,
                             mode.jpeg, width, height, fps, std::move(onFailure));
}

} // namespace standin
