#include <algorithm>

#include "room.h"

using namespace orvo;
using namespace orvo::lyn;

namespace standin {

namespace {

const int kDefaultMinBitrate = 500000;
const int kDefaultMaxBitrate = 800000;

struct CameraInfo {
    const char *suffix;
    const char *name;
    const char *realid;
};
const CameraInfo kCameras[] = {
    {"cam1", "Test pattern camera A", "test-pattern-a"},
    {"cam2", "Test pattern camera B", "test-pattern-b"},
};

CapabilitiesType capabilities()
{
    return {CameraCapability(160, 120, 15), CameraCapability(320, 240, 30),
            CameraCapability(640, 480, 30), CameraCapability(1280, 720, 30),
            CameraCapability(1920, 1080, 30)};
}

const CameraInfo *cameraInfo(const std::string &suffix)
{
    for (const auto &c : kCameras) {
        if (suffix == c.suffix)
            return &c;
    }
    return nullptr;
}

CameraCapability clampCapability(CameraCapability cap, uint32 fallbackFps)
{
    const int side = int(kLimits.minSide);
    const StreamFormat format =
        clampFormat(cap.width, cap.height, cap.maxFPS, {side, side, int(fallbackFps)});
    cap.width = uint32(format.width);
    cap.height = uint32(format.height);
    cap.maxFPS = uint32(format.fps);
    return cap;
}

const RemoteStreams::Kind kCameraKind{"camera", "cam", "VP8", control::Op::Subscribe};

} // namespace

VideoImpl::VideoImpl(RoomImpl &room) : ModuleBase(room), RemoteStreams(room, kCameraKind) {}

ICameraDevice *VideoImpl::getCameraDevice()
{
    return this;
}

std::string VideoImpl::localSuffixLocked(const std::string &deviceId) const
{
    const std::string suffix = ownSuffixLocked(room_, deviceId);
    return cameraInfo(suffix) ? suffix : std::string();
}

Camera VideoImpl::localCameraLocked(const std::string &suffix) const
{
    Camera cam;
    const CameraInfo *info = cameraInfo(suffix);
    if (!info)
        return cam;
    cam.id = room_.ownId(suffix);
    cam.realid = info->realid;
    cam.name = info->name;
    cam.status = published == suffix ? (muted ? ds_muted : ds_published) : ds_ready;
    cam.index = int(info - kCameras);
    cam.description = "Synthetic test-pattern camera";
    cam.publishedQualities.setStreamOptions(
        stream_main, published == suffix ? publishedCap : core().defaultCapability,
        published == suffix ? publishedCodec : codec_default);
    return cam;
}

Camera VideoImpl::remoteCameraLocked(const RemoteStream &s) const
{
    Camera cam;
    cam.id = s.id;
    cam.realid = s.id;
    cam.name = s.name;
    cam.status = ds_published;
    cam.description = s.loopback ? "Loopback copy of your camera" : "Test-pattern camera";
    cam.publishedQualities.setStreamOptions(
        stream_main, CameraCapability(float(s.width), float(s.height), uint32(s.fps)),
        codec_default);
    return cam;
}

void VideoImpl::announceRemoteLocked(const RemoteStream &s, int delayMs)
{
    const Camera cam = remoteCameraLocked(s);
    slot->notify(delayMs, [cam](IListener *l) { l->onPublishCameraNotify(cam); });
}

// A subscriber is answered when it unsubscribes, as the console's video
// panel does by itself on the notification.
void VideoImpl::retractRemoteLocked(const RemoteStream &s, bool, int delayMs)
{
    Camera cam = remoteCameraLocked(s);
    cam.status = ds_none;
    slot->notify(delayMs, [cam](IListener *l) { l->onUnpublishCameraNotify(cam); });
}

int VideoImpl::sendRateLocked()
{
    if (published.empty() || muted || room_.joinState != RoomImpl::Joined)
        return 0;
    const auto it = bitrates.find(published);
    if (it == bitrates.end())
        return jitterLocked(kDefaultMinBitrate, kDefaultMaxBitrate);
    return jitterLocked(it->second.first, it->second.second);
}

Result VideoImpl::getPublishedCameras(CamerasType &cameras)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (!published.empty())
        cameras.push_back(localCameraLocked(published));
    for (const RemoteStream &s : remote)
        cameras.push_back(remoteCameraLocked(s));
    return kOk;
}

Result VideoImpl::attachRender(const DeviceId &deviceId, IVideoRender *render)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    return attachRenderLocked(deviceId, render);
}

bool VideoImpl::attachOwnLocked(const DeviceId &deviceId, IVideoRender *render, Result *result)
{
    const std::string suffix = localSuffixLocked(deviceId);
    if (suffix.empty())
        return false;
    const auto it = sources.find(suffix);
    if (it == sources.end()) {
        *result = kErrNoStream;
        return true;
    }
    room_.routeLocked(render, deviceId, it->second);
    logLine("room %s: render %p shows %s", cstr(room_.id), static_cast<void *>(render),
            cstr(deviceId));
    *result = kOk;
    return true;
}

Result VideoImpl::detachRender(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, false, __func__))
        return r;
    if (deviceId.empty())
        return kErrInvalidArgument;
    const bool known = !localSuffixLocked(deviceId).empty() || subscriptions.count(deviceId) ||
                       findRemoteLocked(deviceId);
    if (!known)
        return kErrUnknownDevice;
    room_.unrouteDeviceLocked(deviceId);
    return kOk;
}

Result VideoImpl::detachRender(IVideoRender *render)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    return detachRenderLocked(render);
}

Result VideoImpl::subscribe(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    Result result = kOk;
    if (const Result r = subscribeRemoteLocked(deviceId, &result))
        return r;
    slot->notify(kDelays.subscribeResultMs,
                 [result, deviceId](IListener *l) { l->onSubscribeResult(result, deviceId); });
    return kOk;
}

Result VideoImpl::unsubscribe(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    bool ended = false;
    if (const Result r = unsubscribeRemoteLocked(deviceId, &ended))
        return r;
    slot->notify(kDelays.subscribeResultMs,
                 [deviceId](IListener *l) { l->onUnsubscribeResult(kOk, deviceId); });
    return kOk;
}

Result VideoImpl::muteLocalCamera(const DeviceId &deviceId)
{
    return setPaused(deviceId, true);
}

Result VideoImpl::unmuteLocalCamera(const DeviceId &deviceId)
{
    return setPaused(deviceId, false);
}

Result VideoImpl::setPaused(const DeviceId &deviceId, bool pause)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, true, __func__))
        return r;
    const std::string suffix = localSuffixLocked(deviceId);
    if (suffix.empty())
        return kErrUnknownDevice;
    if (published != suffix)
        return kErrNotPublished;
    if (muted != pause) {
        muted = pause;
        if (const auto &src = sources[suffix])
            src->setPaused(pause);
        const DeviceStatus status = pause ? ds_muted : ds_published;
        slot->notify(kDelays.statusMs, [status, deviceId](IListener *l) {
            l->onCameraStatusNotify(status, deviceId);
        });
        logLine("room %s: camera %s %s", cstr(room_.id), cstr(deviceId),
                pause ? "paused" : "resumed");
    }
    return kOk;
}

Result VideoImpl::publishLocalCamera(const Camera &camera)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, true, __func__))
        return r;
    const std::string suffix = camera.id.empty() ? defaultCamera : localSuffixLocked(camera.id);
    const CameraInfo *info = cameraInfo(suffix);
    if (!info)
        return kErrUnknownDevice;
    if (!published.empty())
        return kErrAlreadyActive;
    const std::string deviceId = room_.ownId(suffix);
    const VideoCodec codec = streamCodec(camera.publishedQualities.optionset, stream_main);
    // Never a silent substitute: a codec we cannot encode is refused.
    if (const Result r = checkVideoCodec(codec))
        return r;
    const FaultPlan fault = takeFaultLocked(control::Op::Publish);
    if (fault.code && !fault.inResult)
        return fault.code;
    if (fault.code) {
        const Result code = fault.code;
        slot->notify(kDelays.publishResultMs,
                     [code, deviceId](IListener *l) { l->onPublishLocalResult(code, deviceId); });
        return kOk;
    }
    const CameraCapability &requested = camera.publishedQualities.mainStreamCap;
    const CameraCapability cap =
        clampCapability(requested.isValid() ? requested : core().defaultCapability,
                        core().defaultCapability.maxFPS);
    std::shared_ptr<VideoSource> &src = sources[suffix];
    if (src) {
        src->setFormat(int(cap.width), int(cap.height), int(cap.maxFPS));
        src->setPaused(false);
    } else {
        src = makeTestPattern(info->name, int(cap.width), int(cap.height), int(cap.maxFPS));
    }
    published = suffix;
    publishedCap = cap;
    publishedCodec = codec;
    muted = false;
    const Camera own = localCameraLocked(suffix);
    const int w = int(cap.width), h = int(cap.height), fps = int(cap.maxFPS);
    slot->notify(kDelays.publishResultMs,
                 [deviceId](IListener *l) { l->onPublishLocalResult(kOk, deviceId); });
    slot->notify(0, [deviceId](IListener *l) { l->onCameraStatusNotify(ds_published, deviceId); });
    slot->notify(0, [deviceId, w, h, fps](IListener *l) {
        l->onCameraCapabilityNotify(deviceId, w, h, fps);
    });
    slot->notify(0, [own](IListener *l) { l->onPublishCameraNotify(own); });
    // What the loopback member shows has been through the codec at our rate.
    const auto rate = bitrates.find(suffix);
    const int bitrate = rate == bitrates.end() ? kDefaultMaxBitrate : rate->second.second;
    room_.loopbackPublishLocked(false, deviceId, own.name, makeCodecCopy(src, codec, bitrate), w, h,
                                fps, kDelays.publishResultMs);
    logLine("room %s: camera %s published at %dx%d@%d", cstr(room_.id), cstr(deviceId), w, h, fps);
    return kOk;
}

Result VideoImpl::unpublishLocalCamera()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, true, __func__))
        return r;
    if (published.empty())
        return kErrNotPublished;
    const std::string suffix = published;
    const std::string deviceId = room_.ownId(suffix);
    published.clear();
    muted = false;
    const Camera own = localCameraLocked(suffix);
    auto src = sources[suffix];
    if (src)
        src->setPaused(false);
    if (previewing != suffix) {
        room_.unrouteDeviceLocked(deviceId);
        sources.erase(suffix);
    }
    slot->notify(kDelays.publishResultMs,
                 [deviceId](IListener *l) { l->onUnpublishLocalResult(kOk, deviceId); });
    slot->notify(0, [deviceId](IListener *l) { l->onCameraStatusNotify(ds_ready, deviceId); });
    slot->notify(0, [own](IListener *l) { l->onUnpublishCameraNotify(own); });
    room_.loopbackUnpublishLocked(false, deviceId, kDelays.publishResultMs);
    logLine("room %s: camera %s unpublished", cstr(room_.id), cstr(deviceId));
    return kOk;
}

Result VideoImpl::previewLocalCamera(const DeviceId &deviceId, IVideoRender *render)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, false, __func__))
        return r;
    const FaultPlan fault = takeFaultLocked(control::Op::Preview);
    if (fault.code)
        return fault.code;
    const std::string suffix = deviceId.empty() ? defaultCamera : localSuffixLocked(deviceId);
    const CameraInfo *info = cameraInfo(suffix);
    if (!info)
        return kErrUnknownDevice;
    if (!render || !isLiveRender(render))
        return kErrInvalidRender;
    if (!previewing.empty())
        stopPreviewLocked();
    std::shared_ptr<VideoSource> &src = sources[suffix];
    if (!src) {
        const CameraCapability cap = clampCapability(core().defaultCapability, kLimits.defaultFps);
        src = makeTestPattern(info->name, int(cap.width), int(cap.height), int(cap.maxFPS));
    }
    room_.routeLocked(render, room_.ownId(suffix), src);
    previewing = suffix;
    previewRender = render;
    logLine("room %s: previewing %s in render %p", cstr(room_.id), cstr(room_.ownId(suffix)),
            static_cast<void *>(render));
    return kOk;
}

void VideoImpl::stopPreviewLocked()
{
    if (previewing.empty())
        return;
    const std::string deviceId = room_.ownId(previewing);
    const auto src = sources[previewing];
    if (previewRender && src && sourceOf(previewRender) == src)
        room_.unrouteRenderLocked(previewRender);
    if (published != previewing) {
        room_.unrouteDeviceLocked(deviceId);
        sources.erase(previewing);
    }
    previewing.clear();
    previewRender = nullptr;
}

Result VideoImpl::unpreviewLocalCamera()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, false, __func__))
        return r;
    if (previewing.empty())
        return kErrNotPreviewing;
    logLine("room %s: preview of %s stopped", cstr(room_.id), cstr(room_.ownId(previewing)));
    stopPreviewLocked();
    return kOk;
}

Result VideoImpl::setVideoBitrate(const DeviceId &deviceId, int minBitrate, int maxBitrate)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, false, __func__))
        return r;
    const std::string suffix = localSuffixLocked(deviceId);
    if (suffix.empty())
        return kErrUnknownDevice;
    if (minBitrate < 0 || maxBitrate < 0)
        return kErrInvalidArgument;
    if (minBitrate > maxBitrate)
        std::swap(minBitrate, maxBitrate);
    bitrates[suffix] = std::make_pair(minBitrate, maxBitrate);
    if (suffix == published) {
        for (const RemoteStream &s : remote) {
            if (s.loopback && s.id == "loopback#" + deviceId)
                setCodecCopyBitrate(s.source, maxBitrate);
        }
    }
    logLine("room %s: camera %s bitrate %d..%d bps", cstr(room_.id), cstr(deviceId), minBitrate,
            maxBitrate);
    return kOk;
}

Result VideoImpl::getLocalCameras(CamerasType &cameras)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    for (const auto &c : kCameras)
        cameras.push_back(localCameraLocked(c.suffix));
    return kOk;
}

CapabilitiesType VideoImpl::getCameraCapability(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    return localSuffixLocked(deviceId).empty() ? CapabilitiesType() : capabilities();
}

Camera VideoImpl::getCamera(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    const std::string suffix = localSuffixLocked(deviceId);
    if (!suffix.empty())
        return localCameraLocked(suffix);
    const RemoteStream *s = findRemoteLocked(deviceId);
    return s ? remoteCameraLocked(*s) : Camera();
}

Result VideoImpl::setDefaultCamera(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    const std::string suffix = localSuffixLocked(deviceId);
    if (suffix.empty())
        return kErrUnknownDevice;
    defaultCamera = suffix;
    logLine("room %s: default camera %s", cstr(room_.id), cstr(deviceId));
    return kOk;
}

void VideoImpl::stopLocked()
{
    sources.clear();
    previewing.clear();
    previewRender = nullptr;
    published.clear();
    muted = false;
    bitrates.clear();
    clearRemoteLocked();
}

} // namespace standin

namespace orvo {
namespace lyn {
IMVideo *IMVideo::getVideo(IRoom *room)
{
    std::lock_guard<std::mutex> lock(standin::core().mutex);
    standin::RoomImpl *r = standin::findRoomLocked(room);
    return r ? &r->video : nullptr;
}
} // namespace lyn
} // namespace orvo
