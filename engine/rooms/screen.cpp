/*
 * Publishes one window or whole screen of this machine into the room, and announces, subscribes to
 * and renders the screens of others. Publishing checks the request, starts a capture and then
 * feeds it to a local codec copy in the embedded room or to the room server's connection. Later
 * events, such as a failed capture, a vanished window or the server's answer, arrive on their own
 * and compare publishGeneration with the value noted at publishing, so they cannot end a newer
 * publication. State is guarded by the engine lock, which methods ending in Locked expect to be
 * held; queries to the X server are made before taking it. Listeners are told through the slot.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "room.h"

using namespace orvo;
using namespace orvo::lyn;

namespace standin {

namespace {

// The encoder's target until a bitrate is set.
const int kDefaultMaxBitrate = 1500000;

// Window 0x2a becomes "win-0x2a". parseWindow reads this form back, and getScreenWindows and
// ownScreenLocked cut off its first four characters, so all of them change together.
std::string windowSuffix(unsigned long xwindow)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "win-0x%lx", xwindow);
    return buf;
}

// The X window named by one of our own screen ids.
bool parseWindow(const RoomImpl &room, const std::string &deviceId, unsigned long *xwindow)
{
    // A suffix shorter than the prefix also fails the comparison, and the size test refuses a bare
    // prefix with no digits after it.
    const std::string suffix = ownSuffixLocked(room, deviceId);
    if (suffix.compare(0, 6, "win-0x") != 0 || suffix.size() == 6)
        return false;
    char *end = nullptr;
    // Parsing has to reach the end of the text: "win-0x2a" gives 42, while "win-0x2g" stops at the
    // g and is refused.
    const unsigned long v = std::strtoul(suffix.c_str() + 6, &end, 16);
    if (!end || *end)
        return false;
    *xwindow = v;
    return true;
}

const RemoteStreams::Kind kScreenKind{"screen", "screen", codec_h264, control::Op::SubscribeScreen,
                                      control::Op::UnsubscribeScreen};

} // namespace

ScreenImpl::ScreenImpl(RoomImpl &room) : ModuleBase(room), RemoteStreams(room, kScreenKind) {}

Result ScreenImpl::setListener(IListener *listener)
{
    if (const Result r = ModuleBase::setListener(listener))
        return r;
    // Clearing the listener succeeds here, as there is nobody to tell about the screens.
    if (!listener)
        return kOk;
    // Unlike cameras there is no call that lists published screens, so a
    // panel that attaches late learns of them here; the slot tells each
    // listener of each screen once.
    std::lock_guard<std::mutex> lock(core().mutex);
    for (const RemoteStream &s : remote) {
        // The record is built now and copied into the callback, so the callback does not depend on
        // the stream still being there when it runs.
        const ScreenWindow w = remoteScreenLocked(s);
        slot->announce(0, s.id, [w](IListener *l) { l->onPublishScreenNotify(w); });
    }
    return kOk;
}

// Appends to the caller's list without clearing it. Every window is listed with its own size at 15
// frames a second, and the one being shared is marked published with the codec in use.
Result ScreenImpl::getScreenWindows(ScreensType &screens)
{
    // Asking the X server can take a while: not under the engine lock.
    const std::vector<ScreenInfo> found = listScreens();
    std::lock_guard<std::mutex> lock(core().mutex);
    int index = 0;
    for (const ScreenInfo &info : found) {
        ScreenWindow w;
        w.id = room_.ownId(windowSuffix(info.xwindow));
        // Dropping "win-" leaves the window's number, as in "0x2a".
        w.realid = windowSuffix(info.xwindow).substr(4);
        w.name = info.name;
        w.status = w.id == published ? ds_published : ds_ready;
        w.index = index++;
        w.type = info.desktop ? st_desktop : st_application;
        w.description = std::to_string(info.width) + "x" + std::to_string(info.height);
        w.publishedQualities.setStreamOptions(
            stream_main, CameraCapability(float(info.width), float(info.height), 15),
            w.id == published ? publishedCodec : codec_h264);
        screens.push_back(w);
    }
    return kOk;
}

// Builds the record from the current publication, so it must be called while published, the name
// and the format are still set.
ScreenWindow ScreenImpl::ownScreenLocked() const
{
    ScreenWindow w;
    w.id = published;
    // Skips the '#' and the four characters of "win-" after it, so an id ending in "#win-0x2a"
    // gives "0x2a". An empty id would make substr throw, which is why something must be published.
    w.realid = published.substr(published.find('#') + 5);
    w.name = publishedName;
    w.status = ds_published;
    w.type = st_unknown;
    w.publishedQualities.setStreamOptions(
        stream_main, CameraCapability(float(width), float(height), uint32(fps)), publishedCodec);
    return w;
}

ScreenWindow ScreenImpl::remoteScreenLocked(const RemoteStream &s) const
{
    ScreenWindow w;
    w.id = s.id;
    w.realid = s.id;
    w.name = s.name;
    w.status = ds_published;
    w.type = s.loopback ? st_unknown : st_desktop;
    w.description = s.loopback ? "Loopback copy of your screen" : "Moving test picture";
    w.publishedQualities.setStreamOptions(
        stream_main, CameraCapability(float(s.width), float(s.height), uint32(s.fps)), s.codec);
    return w;
}

void ScreenImpl::announceRemoteLocked(const RemoteStream &s, int delayMs)
{
    const ScreenWindow w = remoteScreenLocked(s);
    slot->announce(delayMs, s.id, [w](IListener *l) { l->onPublishScreenNotify(w); });
}

// A subscriber is told at once that its subscription ended (and gets no
// second answer when it unsubscribes), as nothing else would end it.
void ScreenImpl::retractRemoteLocked(const RemoteStream &s, bool subscriptionEnded, int delayMs)
{
    ScreenWindow w = remoteScreenLocked(s);
    w.status = ds_none;
    slot->retract(delayMs, s.id, [w](IListener *l) { l->onUnpublishScreenNotify(w); });
    if (subscriptionEnded) {
        // Copied because the callback may run after the stream it came from has been removed.
        const std::string deviceId = s.id;
        slot->notify(0, [deviceId](IListener *l) { l->onUnsubscribeScreenResult(kOk, deviceId); });
    }
}

// A refusal is returned at once and leaves the publication state untouched, since that state is
// written only after the capture has been made. Once accepted, the outcome is reported through
// onPublishScreenResult.
Result ScreenImpl::publishScreen(const ScreenWindow &screenWindow)
{
    const std::vector<ScreenInfo> found = listScreens();
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, true, __func__))
        return r;
    unsigned long xwindow = 0;
    if (!parseWindow(room_, screenWindow.id, &xwindow))
        return kErrUnknownDevice;
    // The id may come from an older listing, so the window is looked up again among those that
    // exist now.
    const auto info = std::find_if(found.begin(), found.end(),
                                   [&](const ScreenInfo &i) { return i.xwindow == xwindow; });
    if (info == found.end())
        return kErrUnknownDevice;
    // One screen at a time: even publishing the same window again is refused until it is
    // unpublished.
    if (!published.empty())
        return kErrAlreadyActive;
    const std::string deviceId = screenWindow.id;
    const VideoCodec codec = streamCodec(screenWindow.publishedQualities.optionset, stream_main);
    // Never a silent substitute: a codec we cannot encode, or that a room
    // server's connection cannot carry, is refused.
    if (const Result r = checkVideoCodec(codec))
        return r;
    if (const Result r = room_.networkCodecLocked(codec, deviceId))
        return r;
    // A planned fault either fails the call itself or, with inResult set, lets the call succeed
    // and fails its result. Nothing is published in either case.
    const FaultPlan fault = takeFaultLocked(control::Op::PublishScreen);
    if (fault.code && !fault.inResult)
        return fault.code;
    if (fault.code) {
        const Result code = fault.code;
        slot->notify(kDelays.publishResultMs,
                     [code, deviceId](IListener *l) { l->onPublishScreenResult(code, deviceId); });
        return kOk;
    }
    // These are the requested size and frame rate; clampFormat is also given the window's size to
    // fall back on, or 1280x720 if the window reports none.
    const CameraCapability &cap = screenWindow.publishedQualities.mainStreamCap;
    // 0 means the window's own size.
    const StreamFormat format =
        clampFormat(cap.width, cap.height, cap.maxFPS,
                    {info->width > 0 ? info->width : 1280, info->height > 0 ? info->height : 720,
                     int(kLimits.defaultFps)});
    const int w = format.width, h = format.height, f = format.fps;
    // A sub-rectangle, if the record sets one, is the part of the window shared.
    CaptureArea area;
    // Both sides must be at least 1 and the origin not negative, otherwise the area keeps its
    // defaults. Capping at 32767 before the conversion matters because turning a float that does
    // not fit into an int is undefined.
    if (cap.catw >= 1 && cap.cath >= 1 && cap.catx >= 0 && cap.caty >= 0) {
        area.x = int(std::min(cap.catx, 32767.f));
        area.y = int(std::min(cap.caty, 32767.f));
        area.width = int(std::min(cap.catw, 32767.f));
        area.height = int(std::min(cap.cath, 32767.f));
    }
    // The capture's failure callback needs the number this publication is about to get, but the
    // counter moves only once the capture exists. The increment below makes the two equal.
    const uint64_t generation = publishGeneration + 1;
    auto capture = makeScreenCapture(
        xwindow, w, h, f, area,
        reportToRoom(room_.weak_from_this(), 0,
                     [generation](RoomImpl &room, const std::string &why) {
                         // A report from an earlier capture finds another generation and is
                         // ignored.
                         ScreenImpl &self = room.screen;
                         if (self.publishGeneration == generation && !self.published.empty())
                             self.captureFailedLocked(why);
                     }));
    if (!capture) {
        logLine("room %s: capture of window 0x%lx failed", cstr(room_.id), xwindow);
        return kErrNoStream;
    }
    // These fields are set before ownScreenLocked below, which reads them together with the format
    // and codec.
    published = deviceId;
    publishedName = info->name;
    publishedWindow = xwindow;
    ++publishGeneration;
    source = capture;
    publishedCodec = codec;
    width = w;
    height = h;
    fps = f;
    const ScreenWindow own = ownScreenLocked();
    // What a publish that holds tells: at once in the embedded room, on a
    // room server once the server has the stream's media.
    auto announce = [deviceId, own](ScreenImpl &sc, int delayMs) {
        sc.slot->notify(delayMs,
                        [deviceId](IListener *l) { l->onPublishScreenResult(kOk, deviceId); });
        sc.slot->notify(
            0, [deviceId](IListener *l) { l->onScreenStatusNotify(ds_published, deviceId); });
        sc.slot->notify(0, [own](IListener *l) { l->onPublishScreenNotify(own); });
    };
    // On a room server the same announcement waits for the callback given to networkPublishLocked.
    if (!core().network)
        announce(*this, kDelays.publishResultMs);
    // What the loopback member shows has been through the codec at our rate.
    const auto rate = bitrates.find(deviceId);
    // Bitrates are stored as a minimum and maximum pair, and the maximum is the encoder's target.
    const int bitrate = rate == bitrates.end() ? kDefaultMaxBitrate : rate->second.second;
    // On a room server there is no local copy; the connection is handed the capture source and the
    // bitrate instead.
    setSenderLocked(core().network ? nullptr : makeCodecCopy(source, codec, bitrate));
    room_.embeddedConditionsLocked();
    room_.loopbackPublishLocked(true, deviceId, own.name, sender, codec, w, h, f,
                                kDelays.publishResultMs);
    room_.networkPublishLocked(
        "screen1", own.name, w, h, f, bitrate, source, codec, nullptr,
        [deviceId, generation = publishGeneration, announce](RoomImpl &r, Result code) {
            // The publication is withdrawn only if it is still the one this answer belongs to, so
            // a late failure leaves a newer publication of the same window alone. The listener
            // gets the failure result either way.
            ScreenImpl &sc = r.screen;
            if (code == kOk) {
                announce(sc, 0);
                return;
            }
            if (code != kErrNotPublished && sc.published == deviceId &&
                sc.publishGeneration == generation)
                sc.withdrawLocked();
            sc.slot->notify(
                0, [code, deviceId](IListener *l) { l->onPublishScreenResult(code, deviceId); });
        });
    logLine("room %s: screen %s published at %dx%d@%d", cstr(room_.id), cstr(deviceId), w, h, f);
    watchWindowLocked();
    return kOk;
}

// Checks once after a delay and arms itself again while the window exists, so each publication has
// one chain of checks.
void ScreenImpl::watchWindowLocked()
{
    // The root window (a whole screen) does not go away.
    if (publishedWindow == 0 || isRootWindow(publishedWindow))
        return;
    const uint64_t generation = publishGeneration;
    const unsigned long xwindow = publishedWindow;
    // Held weakly, so that a waiting check does not keep the room alive.
    std::weak_ptr<RoomImpl> weak = room_.weak_from_this();
    Dispatcher::instance().post(Clock::now() + std::chrono::milliseconds(kDelays.windowWatchMs),
                                [weak, generation, xwindow] {
                                    auto room = weak.lock();
                                    if (!room)
                                        return;
                                    // An X round trip: not under the engine lock.
                                    const bool exists = windowExists(xwindow);
                                    std::lock_guard<std::mutex> lock(core().mutex);
                                    ScreenImpl &self = room->screen;
                                    // A chain whose publication has ended stops here; a newer
                                    // publication has started its own.
                                    if (room->closed || self.publishGeneration != generation ||
                                        self.published.empty())
                                        return;
                                    if (exists)
                                        self.watchWindowLocked();
                                    else
                                        self.windowGoneLocked();
                                });
}

void ScreenImpl::windowGoneLocked()
{
    // Copied first, because endPublicationLocked clears published and the log line still needs the
    // id.
    const std::string deviceId = published;
    endPublicationLocked(ds_none, 0);
    logLine("room %s: screen %s stopped: its window was destroyed", cstr(room_.id), cstr(deviceId));
}

void ScreenImpl::captureFailedLocked(const std::string &why)
{
    const std::string deviceId = published;
    // Nobody asked for this unpublishing, so the failed result tells the listener why the screen
    // ended; the status and unpublish notices follow from endPublicationLocked.
    slot->notify(
        0, [deviceId](IListener *l) { l->onUnpublishScreenResult(kErrMediaFailed, deviceId); });
    endPublicationLocked(ds_none, 0);
    logLine("room %s: screen %s stopped: its capture failed: %s", cstr(room_.id), cstr(deviceId),
            why.c_str());
}

// Takes back a publication the room server refused. Unlike endPublicationLocked it queues no
// status or unpublish notice: the failed publish result sent by the caller is what the listener
// hears.
void ScreenImpl::withdrawLocked()
{
    const std::string deviceId = published;
    room_.unrouteDeviceLocked(deviceId);
    published.clear();
    publishedName.clear();
    publishedWindow = 0;
    // Makes pending window checks and capture reports of this publication count as outdated.
    ++publishGeneration;
    setSenderLocked(nullptr);
    source.reset();
    room_.networkUnpublishLocked("screen1");
    logLine("room %s: screen %s is not published: the room server did not take it", cstr(room_.id),
            cstr(deviceId));
}

// The common end for a screen that was published, whether by request, by a destroyed window or by
// a failed capture. The caller sends any result of its own; this sends the notices and withdraws
// the loopback copy after the given delay.
void ScreenImpl::endPublicationLocked(DeviceStatus status, int loopbackDelayMs)
{
    const std::string deviceId = published;
    // Taken before the fields are cleared, as the unpublish notice carries the full record.
    ScreenWindow own = ownScreenLocked();
    own.status = status;
    room_.unrouteDeviceLocked(deviceId);
    published.clear();
    publishedName.clear();
    publishedWindow = 0;
    ++publishGeneration;
    setSenderLocked(nullptr);
    source.reset();
    slot->notify(0,
                 [deviceId, status](IListener *l) { l->onScreenStatusNotify(status, deviceId); });
    slot->notify(0, [own](IListener *l) { l->onUnpublishScreenNotify(own); });
    room_.loopbackUnpublishLocked(true, deviceId, loopbackDelayMs);
    room_.networkUnpublishLocked("screen1");
}

Result ScreenImpl::unpublishScreen()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, true, __func__))
        return r;
    if (published.empty())
        return kErrNotPublished;
    const std::string deviceId = published;
    const FaultPlan fault = takeFaultLocked(control::Op::UnpublishScreen);
    if (fault.code && !fault.inResult)
        return fault.code;
    if (fault.code) {
        // Still published: the failure is all its result says.
        const Result code = fault.code;
        slot->notify(kDelays.publishResultMs, [code, deviceId](IListener *l) {
            l->onUnpublishScreenResult(code, deviceId);
        });
        return kOk;
    }
    slot->notify(kDelays.publishResultMs,
                 [deviceId](IListener *l) { l->onUnpublishScreenResult(kOk, deviceId); });
    // The status is ready because the window is still there and can be published again; a window
    // that is gone or cannot be captured ends with none.
    endPublicationLocked(ds_ready, kDelays.publishResultMs);
    logLine("room %s: screen %s unpublished", cstr(room_.id), cstr(deviceId));
    return kOk;
}

Result ScreenImpl::subscribe(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    // Two kinds of failure: a code returned by subscribeRemoteLocked refuses the call itself,
    // while one left in result is delivered to the listener after the call has succeeded.
    Result result = kOk;
    if (const Result r = subscribeRemoteLocked(deviceId, &result))
        return r;
    // On a room server the result is what the subscription came to.
    if (result == kOk &&
        room_.networkAwaitSubscribeLocked(deviceId, [deviceId](RoomImpl &r, Result code) {
            // When networkAwaitSubscribeLocked returns true, this callback gives the answer and
            // the delayed one below is skipped, so the listener is not answered twice.
            r.screen.slot->notify(
                0, [code, deviceId](IListener *l) { l->onSubscribeScreenResult(code, deviceId); });
        }))
        return kOk;
    slot->notify(kDelays.subscribeResultMs, [result, deviceId](IListener *l) {
        l->onSubscribeScreenResult(result, deviceId);
    });
    return kOk;
}

Result ScreenImpl::unsubscribe(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    bool ended = false;
    Result result = kOk;
    if (const Result r = unsubscribeRemoteLocked(deviceId, &ended, &result))
        return r;
    // One that ended with its publication was answered then; a failure is
    // answered whatever it failed on.
    if (!ended || result != kOk)
        slot->notify(kDelays.subscribeResultMs, [result, deviceId](IListener *l) {
            l->onUnsubscribeScreenResult(result, deviceId);
        });
    return kOk;
}

Result ScreenImpl::attachRender(const DeviceId &deviceId, IVideoRender *render)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    return attachRenderLocked(deviceId, render);
}

// False means the id is not our published screen, and result is then left untouched.
bool ScreenImpl::attachOwnLocked(const DeviceId &deviceId, IVideoRender *render, Result *result)
{
    if (published.empty() || deviceId != published)
        return false;
    // Our own view is fed straight from the capture, not from the encoded copy the loopback member
    // shows.
    room_.routeLocked(render, deviceId, source);
    *result = kOk;
    return true;
}

Result ScreenImpl::detachRender(IVideoRender *render)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    return detachRenderLocked(render);
}

// The limits are kept by device id, so they can be set before the screen is published, and
// publishScreen picks them up.
Result ScreenImpl::setScreenBitrate(const DeviceId &deviceId, int minBitrate, int maxBitrate)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (const Result r = roomGateLocked(room_, false, __func__))
        return r;
    unsigned long xwindow;
    // Only the form of the id is checked; the window number itself is not used, and the window
    // need not exist.
    if (!parseWindow(room_, deviceId, &xwindow))
        return kErrUnknownDevice;
    if (minBitrate < 0 || maxBitrate < 0)
        return kErrInvalidArgument;
    // Limits given the wrong way round are swapped, not refused: 800000 and 500000 become
    // 500000..800000.
    if (minBitrate > maxBitrate)
        std::swap(minBitrate, maxBitrate);
    bitrates[deviceId] = std::make_pair(minBitrate, maxBitrate);
    // A running publication takes the new maximum at once, without being published again.
    if (deviceId == published) {
        room_.networkBitrateLocked("screen1", maxBitrate);
        setCodecCopyBitrate(sender, maxBitrate);
    }
    logLine("room %s: screen %s bitrate %d..%d bps", cstr(room_.id), cstr(deviceId), minBitrate,
            maxBitrate);
    return kOk;
}

void ScreenImpl::setSenderLocked(const std::shared_ptr<VideoSource> &copy)
{
    // As a camera's: encoded while we publish, whether or not the loopback
    // copy is watched, so that what we send is measured.
    if (sender)
        keepRunning(sender, false);
    // The old copy was stopped above and the new one is started below, so each start is matched by
    // one stop. Passing null just stops the current one.
    sender = copy;
    if (sender)
        keepRunning(sender, true);
}

// Drops the publication without the notices endPublicationLocked queues, and also forgets the
// bitrates, which an ordinary unpublish keeps for the next publish.
void ScreenImpl::stopLocked()
{
    published.clear();
    publishedName.clear();
    publishedWindow = 0;
    // Reports and window checks still waiting will see a changed generation and do nothing.
    ++publishGeneration;
    setSenderLocked(nullptr);
    source.reset();
    bitrates.clear();
    clearRemoteLocked();
}

} // namespace standin

namespace orvo {
namespace lyn {
// Gives null for a room that findRoomLocked does not find. The module is a member of its room, so
// the pointer is valid only as long as the room exists.
IMScreen *IMScreen::getScreen(IRoom *room)
{
    std::lock_guard<std::mutex> lock(standin::core().mutex);
    standin::RoomImpl *r = standin::findRoomLocked(room);
    return r ? &r->screen : nullptr;
}
} // namespace lyn
} // namespace orvo
