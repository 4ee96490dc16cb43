/*
 * Runs the camera side of a room: it lists the machine's cameras and the synthetic ones, previews
 * and publishes them, and turns remote camera streams into records and notifications. Entry points
 * take the core mutex and then work through helpers ending in Locked, which expect it to be held.
 * Inside, a camera is known by its suffix; listeners see the id that room_.ownId makes from it.
 * The sources map holds one open source per suffix, shared by preview and publishing, so ending
 * one must leave the source alone while the other uses it. Most outcomes reach the listeners
 * through slot->notify, apart from the call's own return value.
 */
#include <algorithm>

#include "room.h"

using namespace orvo;
using namespace orvo::lyn;

namespace standin {

namespace {

// The encoder's target until a bitrate is set.
const int kDefaultMaxBitrate = 800000;

struct CameraInfo {
    const char *suffix;
    const char *name;
    const char *realid;
};
// The first entry is also the fallback default camera when a machine camera that was the default
// goes away, so the table must not become empty.
const CameraInfo kCameras[] = {
    {"cam1", "Test pattern camera A", "test-pattern-a"},
    {"cam2", "Test pattern camera B", "test-pattern-b"},
};

// These modes hold for the synthetic cameras alone; getCameraCapability reports a machine camera's
// own modes.
CapabilitiesType capabilities()
{
    return {CameraCapability(160, 120, 15), CameraCapability(320, 240, 30),
            CameraCapability(640, 480, 30), CameraCapability(1280, 720, 30),
            CameraCapability(1920, 1080, 30)};
}

// The match is exact. The pointer leads into the static table, so it stays valid, and null means
// the suffix is no synthetic camera.
const CameraInfo *cameraInfo(const std::string &suffix)
{
    for (const auto &c : kCameras) {
        if (suffix == c.suffix)
            return &c;
    }
    return nullptr;
}

// The machine's own cameras have ids of their own kind beside the
// synthetic ones: "dev:" and the device's stable name.
const char kHostPrefix[] = "dev:";

bool isHostSuffix(const std::string &suffix)
{
    // sizeof counts the closing zero byte, so one is taken off and four characters are compared.
    // "dev:abc" matches, while "dev" is too short and does not.
    return suffix.compare(0, sizeof kHostPrefix - 1, kHostPrefix) == 0;
}

// Works on its own copy, so the caller's capability keeps what was asked for. Publishing passes
// the default capability's frame rate as the fallback, a preview passes kLimits.defaultFps.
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

const RemoteStreams::Kind kCameraKind{"camera", "cam", codec_vp8, control::Op::Subscribe,
                                      control::Op::Unsubscribe};

} // namespace

VideoImpl::VideoImpl(RoomImpl &room) : ModuleBase(room), RemoteStreams(room, kCameraKind) {}

ICameraDevice *VideoImpl::getCameraDevice()
{
    return this;
}

// Builds the list anew on each call, machine cameras before synthetic ones. The position becomes
// Camera::index, so an index is not a lasting handle: with two machine cameras cam1 has index 2,
// and with none it has index 0.
std::vector<VideoImpl::CameraEntry> VideoImpl::camerasLocked() const
{
    std::vector<CameraEntry> out;
    for (const HostDevice &d : hostDevices(HostDevice::Camera)) {
        CameraEntry e;
        e.suffix = kHostPrefix + d.key;
        e.name = d.name;
        e.realid = d.key;
        e.host = true;
        e.device = d;
        out.push_back(e);
    }
    for (const auto &c : kCameras) {
        CameraEntry e;
        e.suffix = c.suffix;
        e.name = c.name;
        e.realid = c.realid;
        out.push_back(e);
    }
    return out;
}

// Writes the outputs only on a match, and either pointer may be null. An empty suffix, which
// stands for "not ours" elsewhere, never matches.
bool VideoImpl::findCameraLocked(const std::string &suffix, CameraEntry *entry, int *index) const
{
    if (suffix.empty())
        return false;
    int i = 0;
    for (CameraEntry &e : camerasLocked()) {
        if (e.suffix == suffix) {
            // Moving out of the element is fine, as the list belongs to this call alone and the
            // loop ends here.
            if (entry)
                *entry = std::move(e);
            if (index)
                *index = i;
            return true;
        }
        ++i;
    }
    return false;
}

// Turns a device id into a suffix, or into an empty string when it names none of our present
// cameras. A synthetic suffix is settled from the static table without listing devices. A machine
// camera counts only while it is listed, so its id becomes unknown once it is unplugged.
std::string VideoImpl::localSuffixLocked(const std::string &deviceId) const
{
    std::string suffix = ownSuffixLocked(room_, deviceId);
    if (cameraInfo(suffix))
        return suffix;
    return isHostSuffix(suffix) && findCameraLocked(suffix, nullptr) ? suffix : std::string();
}

// Builds the public record of an own camera from the current state, so callers must change
// published, muted and the published format before calling it. A suffix that is not found gives a
// default-constructed Camera.
Camera VideoImpl::localCameraLocked(const std::string &suffix) const
{
    Camera cam;
    CameraEntry entry;
    int index = 0;
    if (!findCameraLocked(suffix, &entry, &index))
        return cam;
    cam.id = room_.ownId(suffix);
    cam.realid = entry.realid;
    cam.name = entry.name;
    // A camera that is only previewed still reads as ds_ready, and muted has a meaning only for
    // the published one.
    cam.status = published == suffix ? (muted ? ds_muted : ds_published) : ds_ready;
    cam.index = index;
    cam.description = entry.host ? "Camera of this machine" : "Synthetic test-pattern camera";
    // A published camera reports the format and codec it was published with; any other reports the
    // default capability.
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
        stream_main, CameraCapability(float(s.width), float(s.height), uint32(s.fps)), s.codec);
    return cam;
}

void VideoImpl::announceRemoteLocked(const RemoteStream &s, int delayMs)
{
    // The record is built now and copied into the callback, because the stream may have changed or
    // gone by the time a delayed notification runs.
    const Camera cam = remoteCameraLocked(s);
    slot->notify(delayMs, [cam](IListener *l) { l->onPublishCameraNotify(cam); });
}

// A subscriber is answered when it unsubscribes, as the console's video
// panel does by itself on the notification.
void VideoImpl::retractRemoteLocked(const RemoteStream &s, bool, int delayMs)
{
    Camera cam = remoteCameraLocked(s);
    // The builder marks each remote camera as published, so the status has to be overwritten
    // before the record is announced as gone.
    cam.status = ds_none;
    slot->notify(delayMs, [cam](IListener *l) { l->onUnpublishCameraNotify(cam); });
}

// Appends to the caller's list without clearing it, our own camera first.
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

// The return value says whether the id is one of our cameras, not whether attaching worked; that
// is in *result. On false *result is left as it was. An own camera that is neither previewed nor
// published has no source and yields kErrNoStream.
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
    // This form relies on kOk being zero: any other result is true and is returned at once. The
    // same pattern is used throughout the class.
    if (const Result r = roomGateLocked(room_, false, __func__))
        return r;
    if (deviceId.empty())
        return kErrInvalidArgument;
    // An id passes if it is an own camera, a current subscription or a listed remote stream.
    // Testing subscriptions separately accepts a subscribed id even when no stream is listed for
    // it.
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

// Failure has two ways out. What subscribeRemoteLocked returns is a refusal of the call itself,
// while what it stores in result is told later through onSubscribeResult and the call still
// returns kOk.
Result VideoImpl::subscribe(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    Result result = kOk;
    if (const Result r = subscribeRemoteLocked(deviceId, &result))
        return r;
    // On a room server the result is what the subscription came to.
    if (result == kOk &&
        room_.networkAwaitSubscribeLocked(deviceId, [deviceId](RoomImpl &r, Result code) {
            r.video.slot->notify(
                0, [code, deviceId](IListener *l) { l->onSubscribeResult(code, deviceId); });
        }))
        return kOk;
    slot->notify(kDelays.subscribeResultMs,
                 [result, deviceId](IListener *l) { l->onSubscribeResult(result, deviceId); });
    return kOk;
}

Result VideoImpl::unsubscribe(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    bool ended = false;
    Result result = kOk;
    // As with subscribing, a returned error ends the call without a notification, and result
    // travels in onUnsubscribeResult.
    if (const Result r = unsubscribeRemoteLocked(deviceId, &ended, &result))
        return r;
    slot->notify(kDelays.subscribeResultMs,
                 [result, deviceId](IListener *l) { l->onUnsubscribeResult(result, deviceId); });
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

// Serves both mute and unmute, and accepts only the published camera. Asking for the state it is
// already in returns kOk without touching the source or notifying anyone.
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
        // The published check above means the entry is there, so the subscript does not add an
        // empty one.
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

// Checks everything that can be refused first, then opens or reuses the source, then records the
// published state, and last announces it. Only one camera can be published at a time; a second
// call gives kErrAlreadyActive, even for the same camera.
Result VideoImpl::publishLocalCamera(const Camera &camera)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, true, __func__))
        return r;
    const std::string suffix = camera.id.empty() ? defaultCamera : localSuffixLocked(camera.id);
    CameraEntry entry;
    if (!findCameraLocked(suffix, &entry))
        return kErrUnknownDevice;
    if (!published.empty())
        return kErrAlreadyActive;
    // Rebuilt from the suffix because camera.id may be empty, which selects the default camera.
    // Notifications need the real id.
    const std::string deviceId = room_.ownId(suffix);
    const VideoCodec codec = streamCodec(camera.publishedQualities.optionset, stream_main);
    // Never a silent substitute: a codec we cannot encode, or that a room
    // server's connection cannot carry, is refused.
    if (const Result r = checkVideoCodec(codec))
        return r;
    if (const Result r = room_.networkCodecLocked(codec, deviceId))
        return r;
    // Taken after the checks, so a call refused on its own account never reaches the fault plan. A
    // fault marked inResult lets the call return kOk and sends the code through
    // onPublishLocalResult; either way no source is opened.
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
    // A reference into the map, so assigning to src below stores the source. The lookup adds an
    // empty entry for a camera that is not open, which is why the failure path erases it again.
    std::shared_ptr<VideoSource> &src = sources[suffix];
    if (src) {
        // The camera is already open for a preview. The source is shared, so the preview takes on
        // the published format as well.
        src->setFormat(int(cap.width), int(cap.height), int(cap.maxFPS));
        src->setPaused(false);
    } else {
        src = openSourceLocked(entry, cap);
        if (!src) {
            sources.erase(suffix);
            logLine("room %s: camera %s cannot be opened", cstr(room_.id), cstr(deviceId));
            return kErrDeviceUnavailable;
        }
    }
    published = suffix;
    publishedCap = cap;
    publishedCodec = codec;
    muted = false;
    // Must come after the four assignments above, as localCameraLocked reads them to fill in the
    // status, format and codec.
    const Camera own = localCameraLocked(suffix);
    const int w = int(cap.width), h = int(cap.height), fps = int(cap.maxFPS);
    // What a publish that holds tells: at once in the embedded room, on a
    // room server once the server has the stream's media.
    auto announce = [deviceId, own, w, h, fps](VideoImpl &v, int delayMs) {
        v.slot->notify(delayMs,
                       [deviceId](IListener *l) { l->onPublishLocalResult(kOk, deviceId); });
        v.slot->notify(
            0, [deviceId](IListener *l) { l->onCameraStatusNotify(ds_published, deviceId); });
        v.slot->notify(0, [deviceId, w, h, fps](IListener *l) {
            l->onCameraCapabilityNotify(deviceId, w, h, fps);
        });
        v.slot->notify(0, [own](IListener *l) { l->onPublishCameraNotify(own); });
    };
    if (!core().network)
        announce(*this, kDelays.publishResultMs);
    // What the loopback member shows has been through the codec at our rate.
    const auto rate = bitrates.find(suffix);
    // The stored pair is minimum and maximum, so second.second is the maximum. A bitrate set
    // before publishing takes effect here: after 300000 and 900000 the encoder starts at 900000,
    // and without a setting at kDefaultMaxBitrate.
    const int bitrate = rate == bitrates.end() ? kDefaultMaxBitrate : rate->second.second;
    setSenderLocked(core().network ? nullptr : makeCodecCopy(src, codec, bitrate));
    room_.embeddedConditionsLocked();
    room_.loopbackPublishLocked(false, deviceId, own.name, sender, codec, w, h, fps,
                                kDelays.publishResultMs);
    room_.networkPublishLocked(suffix, own.name, w, h, fps, bitrate, src, codec, nullptr,
                               [suffix, deviceId, announce](RoomImpl &r, Result code) {
                                   // By the time the answer comes the camera may have been
                                   // unpublished and another one published. Comparing published
                                   // with the captured suffix keeps a late failure from
                                   // withdrawing the wrong camera.
                                   VideoImpl &v = r.video;
                                   if (code == kOk) {
                                       announce(v, 0);
                                       return;
                                   }
                                   // Not sent after all: the preview stays.
                                   if (code != kErrNotPublished && v.published == suffix)
                                       v.withdrawLocked(suffix);
                                   v.slot->notify(0, [code, deviceId](IListener *l) {
                                       l->onPublishLocalResult(code, deviceId);
                                   });
                               });
    logLine("room %s: camera %s published at %dx%d@%d", cstr(room_.id), cstr(deviceId), w, h, fps);
    return kOk;
}

// Undoes a publish that the room server did not take. It tells no listener; the network callback
// that calls it sends the failure afterwards.
void VideoImpl::withdrawLocked(const std::string &suffix)
{
    const std::string deviceId = room_.ownId(suffix);
    published.clear();
    muted = false;
    setSenderLocked(nullptr);
    const auto src = sources.find(suffix);
    // A mute made while published would otherwise leave a surviving preview paused, with no way to
    // resume it, since setPaused accepts only the published camera.
    if (src != sources.end() && src->second)
        src->second->setPaused(false);
    // The source and its routes go only if no preview shares them.
    if (previewing != suffix) {
        room_.unrouteDeviceLocked(deviceId);
        sources.erase(suffix);
    }
    room_.networkUnpublishLocked(suffix);
    logLine("room %s: camera %s is not published: the room server did not take it", cstr(room_.id),
            cstr(deviceId));
}

Result VideoImpl::unpublishLocalCamera()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, true, __func__))
        return r;
    if (published.empty())
        return kErrNotPublished;
    // A copy is needed, since published is cleared before the suffix is last used.
    const std::string suffix = published;
    const std::string deviceId = room_.ownId(suffix);
    const FaultPlan fault = takeFaultLocked(control::Op::Unpublish);
    if (fault.code && !fault.inResult)
        return fault.code;
    if (fault.code) {
        // Still published: the failure is all its result says.
        const Result code = fault.code;
        slot->notify(kDelays.publishResultMs,
                     [code, deviceId](IListener *l) { l->onUnpublishLocalResult(code, deviceId); });
        return kOk;
    }
    published.clear();
    muted = false;
    setSenderLocked(nullptr);
    // Built after published is cleared, so that the record announced as unpublished reads ds_ready
    // and not ds_published.
    const Camera own = localCameraLocked(suffix);
    auto src = sources[suffix];
    if (src)
        src->setPaused(false);
    // A running preview keeps the source open and its renders attached. Otherwise the renders are
    // detached before the source is dropped.
    if (previewing != suffix) {
        room_.unrouteDeviceLocked(deviceId);
        sources.erase(suffix);
    }
    slot->notify(kDelays.publishResultMs,
                 [deviceId](IListener *l) { l->onUnpublishLocalResult(kOk, deviceId); });
    slot->notify(0, [deviceId](IListener *l) { l->onCameraStatusNotify(ds_ready, deviceId); });
    slot->notify(0, [own](IListener *l) { l->onUnpublishCameraNotify(own); });
    room_.loopbackUnpublishLocked(false, deviceId, kDelays.publishResultMs);
    room_.networkUnpublishLocked(suffix);
    logLine("room %s: camera %s unpublished", cstr(room_.id), cstr(deviceId));
    return kOk;
}

// The arguments are checked before the old preview is stopped, so a call with a bad device or
// render leaves the running one as it was. If the new camera then fails to open, there is no
// preview at all.
Result VideoImpl::previewLocalCamera(const DeviceId &deviceId, IVideoRender *render)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, false, __func__))
        return r;
    // A preview has no result notification, so a planned fault is returned from the call whatever
    // its inResult says.
    const FaultPlan fault = takeFaultLocked(control::Op::Preview);
    if (fault.code)
        return fault.code;
    const std::string suffix = deviceId.empty() ? defaultCamera : localSuffixLocked(deviceId);
    CameraEntry entry;
    if (!findCameraLocked(suffix, &entry))
        return kErrUnknownDevice;
    if (!render || !isLiveRender(render))
        return kErrInvalidRender;
    // Must come before the reference into sources is taken: previewing the same unpublished camera
    // again erases that very entry, and an earlier reference would dangle.
    if (!previewing.empty())
        stopPreviewLocked();
    std::shared_ptr<VideoSource> &src = sources[suffix];
    // A source that is already open is used as it is. Previewing a camera published at 1280x720
    // shows 1280x720 and not the default format.
    if (!src) {
        src =
            openSourceLocked(entry, clampCapability(core().defaultCapability, kLimits.defaultFps));
        if (!src) {
            sources.erase(suffix);
            logLine("room %s: camera %s cannot be opened", cstr(room_.id),
                    cstr(room_.ownId(suffix)));
            return kErrDeviceUnavailable;
        }
    }
    room_.routeLocked(render, room_.ownId(suffix), src);
    previewing = suffix;
    previewRender = render;
    logLine("room %s: previewing %s in render %p", cstr(room_.id), cstr(room_.ownId(suffix)),
            static_cast<void *>(render));
    return kOk;
}

// Ends the preview without notifying anyone, and does nothing when none runs. The source is closed
// only if the camera is not published as well.
void VideoImpl::stopPreviewLocked()
{
    if (previewing.empty())
        return;
    const std::string deviceId = room_.ownId(previewing);
    const auto src = sources[previewing];
    // The application may have pointed this render at another stream since the preview began. It
    // is detached only if it still shows the previewed source.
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
    // Logged before stopping, because stopPreviewLocked clears the name.
    logLine("room %s: preview of %s stopped", cstr(room_.id), cstr(room_.ownId(previewing)));
    stopPreviewLocked();
    return kOk;
}

// Keeps the range for the camera whether or not it is published; publishLocalCamera picks up the
// maximum later. Zero is accepted, negative values are not.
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
    // Bounds given in the wrong order are exchanged and not refused: 2000000 and 500000 are stored
    // as 500000 and 2000000.
    if (minBitrate > maxBitrate)
        std::swap(minBitrate, maxBitrate);
    bitrates[suffix] = std::make_pair(minBitrate, maxBitrate);
    // Only the published camera has an encoder to adjust, and only the maximum is passed on.
    if (suffix == published) {
        room_.networkBitrateLocked(suffix, maxBitrate);
        setCodecCopyBitrate(sender, maxBitrate);
    }
    logLine("room %s: camera %s bitrate %d..%d bps", cstr(room_.id), cstr(deviceId), minBitrate,
            maxBitrate);
    return kOk;
}

Result VideoImpl::getLocalCameras(CamerasType &cameras)
{
    // The machine's cameras first; their first listing is waited for
    // (briefly, and not under the engine's lock).
    hostDevices(HostDevice::Camera, kHostListWaitMs);
    std::lock_guard<std::mutex> lock(core().mutex);
    for (const CameraEntry &e : camerasLocked())
        cameras.push_back(localCameraLocked(e.suffix));
    return kOk;
}

// An unknown id or a remote camera gives an empty list.
CapabilitiesType VideoImpl::getCameraCapability(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    CameraEntry entry;
    if (!findCameraLocked(localSuffixLocked(deviceId), &entry))
        return CapabilitiesType();
    if (!entry.host)
        return capabilities();
    CapabilitiesType caps;
    for (const HostDevice::Mode &m : entry.device.modes)
        caps.push_back(CameraCapability(float(m.width), float(m.height), uint32(m.fps)));
    return caps;
}

// Returns null when the camera cannot be opened, and the callers then erase the entry they had
// prepared. Only machine cameras are given an opening number and a failure report.
std::shared_ptr<VideoSource> VideoImpl::openSourceLocked(const CameraEntry &entry,
                                                         const CameraCapability &cap)
{
    const int w = int(cap.width), h = int(cap.height), fps = int(cap.maxFPS);
    if (!entry.host)
        return makeTestPattern(entry.name, w, h, fps);
    // Numbers each opening so that a late failure report can be matched to it. If opening 1 fails
    // after the camera was closed and reopened as opening 2, the report finds 2 and is dropped.
    const uint64_t opening = ++openings;
    sourceOpenings[entry.suffix] = opening;
    // Kept aside because closeCameraLocked needs the name when the device may no longer be listed.
    sourceNames[entry.suffix] = entry.name;
    const std::string suffix = entry.suffix;
    return openHostCamera(
        entry.device, w, h, fps,
        reportToRoom(room_.weak_from_this(), kDeviceFailureGraceMs,
                     [suffix, opening](RoomImpl &room, const std::string &why) {
                         VideoImpl &self = room.video;
                         const auto it = self.sourceOpenings.find(suffix);
                         // The sources test is needed besides the number: unpublishing or ending a
                         // preview erases the source but leaves its opening number behind.
                         if (it == self.sourceOpenings.end() || it->second != opening ||
                             !self.sources.count(suffix))
                             return;
                         self.closeCameraLocked(suffix, ds_ready);
                         logLine("room %s: camera %s failed and was closed (%d): %s", cstr(room.id),
                                 cstr(room.ownId(suffix)), int(kErrDeviceUnavailable), why.c_str());
                     }));
}

// Closes a machine camera that failed or was unplugged, ending its preview and its publishing
// together. The status tells which: ds_ready for a failure, ds_none for a device that is gone.
void VideoImpl::closeCameraLocked(const std::string &suffix, DeviceStatus status)
{
    const std::string deviceId = room_.ownId(suffix);
    if (previewing == suffix) {
        previewing.clear();
        previewRender = nullptr;
    }
    if (published == suffix) {
        // Filled in by hand, since localCameraLocked looks the camera up in the device list and an
        // unplugged one is no longer there.
        Camera own;
        own.id = deviceId;
        // Cuts off the four characters of the prefix, so "dev:abc" becomes "abc". This holds only
        // for machine cameras, the ones this method is called for.
        own.realid = suffix.substr(sizeof kHostPrefix - 1);
        own.name = sourceNames[suffix];
        own.status = status;
        published.clear();
        muted = false;
        slot->notify(0, [deviceId](IListener *l) {
            l->onUnpublishLocalResult(kErrDeviceUnavailable, deviceId);
        });
        slot->notify(0, [own](IListener *l) { l->onUnpublishCameraNotify(own); });
        room_.loopbackUnpublishLocked(false, deviceId, 0);
        room_.networkUnpublishLocked(suffix);
    }
    room_.unrouteDeviceLocked(deviceId);
    sources.erase(suffix);
    sourceOpenings.erase(suffix);
    // Sent whether the camera was published or only previewed.
    slot->notify(0,
                 [deviceId, status](IListener *l) { l->onCameraStatusNotify(status, deviceId); });
}

// Returns true only if an open camera had to be closed. A new camera is announced but not opened.
bool VideoImpl::hostCameraChangedLocked(const HostDevice &device, bool added)
{
    const std::string suffix = kHostPrefix + device.key;
    const std::string deviceId = room_.ownId(suffix);
    if (added) {
        slot->notify(0, [deviceId](IListener *l) { l->onCameraStatusNotify(ds_ready, deviceId); });
        return false;
    }
    // The default moves to the first synthetic camera and does not move back when the device
    // returns.
    if (defaultCamera == suffix)
        defaultCamera = kCameras[0].suffix;
    if (!sources.count(suffix)) {
        slot->notify(0, [deviceId](IListener *l) { l->onCameraStatusNotify(ds_none, deviceId); });
        return false;
    }
    closeCameraLocked(suffix, ds_none);
    return true;
}

Camera VideoImpl::getCamera(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    // Own cameras are looked up before remote ones; an id that is neither gives an empty Camera.
    const std::string suffix = localSuffixLocked(deviceId);
    if (!suffix.empty())
        return localCameraLocked(suffix);
    const RemoteStream *s = findRemoteLocked(deviceId);
    return s ? remoteCameraLocked(*s) : Camera();
}

// Takes effect at the next publish or preview that gives no id. A camera already in use is not
// switched.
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

// Null ends the sending. The old copy must be released before it is replaced, as its keepRunning
// could not be undone once the pointer is gone.
void VideoImpl::setSenderLocked(const std::shared_ptr<VideoSource> &copy)
{
    // The encoder runs while we publish, watched or not; the loopback
    // member shows what it made.
    if (sender)
        keepRunning(sender, false);
    sender = copy;
    if (sender)
        keepRunning(sender, true);
}

// Drops the room's camera state without notifying listeners. The openings counter is deliberately
// not among the things reset here: starting it over could let an old failure report match a new
// opening.
void VideoImpl::stopLocked()
{
    setSenderLocked(nullptr);
    sources.clear();
    sourceOpenings.clear();
    sourceNames.clear();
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
    // findRoomLocked needs the mutex. The result points into the room object, so it is valid only
    // as long as the room is.
    std::lock_guard<std::mutex> lock(standin::core().mutex);
    standin::RoomImpl *r = standin::findRoomLocked(room);
    return r ? &r->video : nullptr;
}
} // namespace lyn
} // namespace orvo
