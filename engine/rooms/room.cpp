#include "room.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "net/net.h"

using namespace orvo;
using namespace orvo::lyn;

namespace standin {

std::function<void(const std::string &)>
reportToRoom(const std::weak_ptr<RoomImpl> &room, int delayMs,
             std::function<void(RoomImpl &, const std::string &)> task)
{
    return [room, delayMs, task = std::move(task)](const std::string &why) {
        Dispatcher::instance().post(Clock::now() + std::chrono::milliseconds(delayMs),
                                    [room, task, why] {
                                        auto r = room.lock();
                                        if (!r)
                                            return;
                                        std::lock_guard<std::mutex> lock(core().mutex);
                                        if (!r->closed)
                                            task(*r, why);
                                    });
    };
}

const char *cstr(const std::string &s)
{
    return s.c_str();
}

int jitterLocked(int lo, int hi)
{
    if (hi <= lo)
        return lo;
    return randomLocked(lo + (hi - lo) / 4 * 3, hi);
}

Result roomGateLocked(const RoomImpl &room, bool needJoined, const char *op)
{
    if (room.closed)
        return room.closedCodeLocked(op);
    if (needJoined && room.joinState != RoomImpl::Joined)
        return kErrNotJoined;
    return kOk;
}

std::string ownSuffixLocked(const RoomImpl &room, const std::string &deviceId)
{
    const std::string prefix = room.localUserId + "#";
    if (deviceId.size() <= prefix.size() || deviceId.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    return deviceId.substr(prefix.size());
}

namespace {

const int kBytesPerPacket = 1000; // of the flows that are not measured
constexpr auto kMeterWindow = std::chrono::seconds(2);
const char *const kSentMicrophone = "mic";
const char *const kSentCamera = "camera";
const char *const kSentScreen = "screen";
const char *const kReceivedLoopbackCamera = "loopback:camera";
const char *const kReceivedLoopbackScreen = "loopback:screen";

// A member's picture on a wire (see RemoteStream::overWire).
std::string memberFlowKey(const std::string &deviceId)
{
    return "member:" + deviceId;
}

// What a statistics record reports: measured flows and the unmeasured ones
// added together.
struct Counted {
    double bpsSent = 0;
    double bpsReceived = 0;
    double bytesSent = 0;
    double bytesReceived = 0;
    double packetsSent = 0;
    double packetsReceived = 0;

    void sent(const FlowMeters &f)
    {
        bpsSent += f.bytes.perSecond() * 8;
        bytesSent += double(f.bytes.counted());
        packetsSent += double(f.packets.counted());
    }
    void received(const FlowMeters &f)
    {
        bpsReceived += f.bytes.perSecond() * 8;
        bytesReceived += double(f.bytes.counted());
        packetsReceived += double(f.packets.counted());
    }
    void unmeasured(const Traffic &t, int bpsOut, int bpsIn)
    {
        bpsSent += bpsOut;
        bpsReceived += bpsIn;
        bytesSent += t.bytesSent;
        bytesReceived += t.bytesReceived;
        packetsSent += t.bytesSent / kBytesPerPacket;
        packetsReceived += t.bytesReceived / kBytesPerPacket;
    }
};

// Packet loss is the scenario's, unless the flow crosses a wire (see
// wireLoss): the embedded room loses nothing else itself.
void fillTraffic(NetworkStats &st, const Counted &c, int lossPercent)
{
    st.bps_sent = int(std::lround(c.bpsSent));
    st.bps_received = int(std::lround(c.bpsReceived));
    st.bytes_sent = int64(c.bytesSent);
    st.bytes_received = int64(c.bytesReceived);
    st.packets_sent = int64(c.packetsSent);
    st.packets_received = int64(c.packetsReceived);
    st.packets_lost_sent = st.packets_sent * lossPercent / 100;
    st.packets_lost_received = st.packets_received * lossPercent / 100;
    st.packets_lost = st.packets_lost_sent + st.packets_lost_received;
    const bool flowing = st.bps_sent > 0 || st.bps_received > 0;
    st.lostpercent = flowing ? lossPercent : 0;
    st.lostpercent_sent = st.bps_sent > 0 ? lossPercent : 0;
    st.lostpercent_received = st.bps_received > 0 ? lossPercent : 0;
}

// A codec copy's wire: the packets as its receiver counts them, and the
// share lost over the meters' window, on the side the flow is on.
void wireLoss(NetworkStats &st, const FlowMeters &f, bool sent)
{
    const auto lost = int64(f.rtpLost.counted()), arrived = int64(f.rtpArrived.counted());
    const double lostRate = f.rtpLost.perSecond(), arrivedRate = f.rtpArrived.perSecond();
    const int percent = lostRate + arrivedRate > 0
                            ? int(std::lround(lostRate * 100 / (lostRate + arrivedRate)))
                            : 0;
    if (sent) {
        st.packets_sent = arrived + lost;
        st.packets_lost_sent = lost;
        st.lostpercent_sent = percent;
    } else {
        st.packets_received = arrived;
        st.packets_lost_received = lost;
        st.lostpercent_received = percent;
    }
    st.packets_lost = st.packets_lost_sent + st.packets_lost_received;
    st.lostpercent = std::max(st.lostpercent_sent, st.lostpercent_received);
}

} // namespace

const char *codecName(VideoCodec codec)
{
    switch (codec) {
    case codec_vp8:
        return "VP8";
    case codec_h264:
        return "H264";
    case codec_vp9:
        return "VP9";
    case codec_h265:
        return "H265";
    case codec_i420:
        return "I420";
    }
    return "VP8";
}

void FlowMeter::update(uint64_t total, Clock::time_point now, bool counting)
{
    if (counting)
        counted_ += total >= last_ ? total - last_ : total;
    last_ = total;
    samples_.emplace_back(now, counted_);
    // One sample older than the window stays as the rate's start.
    while (samples_.size() > 2 && now - samples_[1].first >= kMeterWindow)
        samples_.pop_front();
}

double FlowMeter::perSecond() const
{
    if (samples_.size() < 2)
        return 0;
    const double span =
        std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
    if (span <= 0)
        return 0;
    return double(samples_.back().second - samples_.front().second) / span;
}

void RoomImpl::meterFlowsLocked(Clock::time_point now)
{
    std::set<std::string> live;
    // `counting`: the flow reaches us now; otherwise what it carries
    // meanwhile is not ours.
    auto meter = [&](const std::string &key, uint64_t bytes, uint64_t packets, bool counting) {
        FlowMeters &f = flows[key];
        f.bytes.update(bytes, now, counting);
        f.packets.update(packets, now, counting);
        live.insert(key);
    };
    if (audio.micMedia && audio.micOpen)
        meter(kSentMicrophone, audio.micMedia->encodedBytes(), audio.micMedia->encodedBuffers(),
              !audio.micMuted);
    if (audio.playout) {
        std::vector<std::string> senders;
        for (const auto &kv : members) {
            if (kv.second.micOpen)
                senders.push_back(kv.first);
        }
        senders.push_back("loopback");
        for (const std::string &m : senders) {
            if (audio.playout->has(m))
                meter("audio:" + m, audio.playout->receivedBytes(m),
                      audio.playout->receivedBuffers(m), true);
        }
    }
    // A copy over a wire: what arrived of what was sent, and what was lost.
    auto wire = [&](const std::string &key, const CodecFlow &cf, bool counting) {
        FlowMeters &f = flows[key];
        f.wired = cf.wired;
        if (cf.wired) {
            f.rtpArrived.update(cf.packetsReceived, now, counting);
            f.rtpLost.update(cf.packetsLost, now, counting);
        }
    };
    auto copied = [&](const char *sentKey, const char *receivedKey, const CodecFlow &cf,
                      bool receiving) {
        meter(sentKey, cf.bytes, cf.frames, true);
        meter(receivedKey, cf.bytesReceived, cf.frames, receiving);
        wire(sentKey, cf, true);
        wire(receivedKey, cf, receiving);
    };
    for (RemoteStreams *streams : {&remoteStreams(false), &remoteStreams(true)}) {
        for (const RemoteStream &s : streams->remote) {
            CodecFlow cf;
            if (!s.overWire || !codecCopyFlow(s.source, &cf))
                continue;
            const bool receiving = streams->receivingLocked(s.id);
            meter(memberFlowKey(s.id), cf.bytesReceived, cf.frames, receiving);
            wire(memberFlowKey(s.id), cf, receiving);
        }
    }
    CodecFlow camera;
    if (!video.published.empty() && codecCopyFlow(video.sender, &camera))
        copied(kSentCamera, kReceivedLoopbackCamera, camera,
               video.receivingLocked("loopback#" + ownId(video.published)));
    CodecFlow shared;
    if (!screen.published.empty() && codecCopyFlow(screen.sender, &shared))
        copied(kSentScreen, kReceivedLoopbackScreen, shared,
               screen.receivingLocked("loopback#" + screen.published));
    // What has stopped carries nothing more: its rate falls to zero.
    for (auto &kv : flows) {
        if (live.count(kv.first))
            continue;
        kv.second.bytes.hold(now);
        kv.second.packets.hold(now);
        kv.second.rtpArrived.hold(now);
        kv.second.rtpLost.hold(now);
    }
}

void Traffic::add(int bpsSent, int bpsReceived)
{
    const Clock::time_point now = Clock::now();
    if (started) {
        const double dt = std::chrono::duration<double>(now - last).count();
        bytesSent += bpsSent * dt / 8;
        bytesReceived += bpsReceived * dt / 8;
    }
    started = true;
    last = now;
}

RoomImpl::RoomImpl(const RoomId &roomId)
    : id(roomId), audio(*this), video(*this), screen(*this), started_(Clock::now())
{
}

RoomImpl::~RoomImpl() {}

double RoomImpl::secondsSinceStart() const
{
    return std::chrono::duration<double>(Clock::now() - started_).count();
}

Result RoomImpl::setListener(IListener *listener)
{
    {
        std::lock_guard<std::mutex> lock(core().mutex);
        if (closed)
            return closedCodeLocked("setListener");
    }
    slot->set(listener);
    return kOk;
}

Result RoomImpl::closedCodeLocked(const char *op) const
{
    const Result code = core().state == Core::Ready ? kErrRoomUnusable : kErrNotInitialised;
    const bool query = std::strcmp(op, "isWorking") == 0 || std::strcmp(op, "getRoomStats") == 0 ||
                       std::strcmp(op, "getMediaStats") == 0;
    // Queries come from timers: told once, not at their rate.
    if (!query || !toldQueryAfterUninit)
        logLine("room %s: %s after uninit refused with %d", cstr(id), op, code);
    if (query)
        toldQueryAfterUninit = true;
    return code;
}

Result RoomImpl::join(const User &user, const String &password, FuncJoinResult onResult)
{
    (void)password; // never stored or logged
    Core &c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (closed)
        return closedCodeLocked("join");
    if (c.state != Core::Ready)
        return kErrNotInitialised;
    if (joinState != Idle)
        return kErrAlreadyJoined;
    if (user.userId.empty() || user.userId.find('#') != std::string::npos ||
        user.userId == "loopback") {
        logLine("room %s: join refused, unusable user id", cstr(id));
        return kErrInvalidArgument;
    }
    joinState = Joining;
    localUserId = user.userId;
    const uint64_t generation = ++joinGeneration;
    if (c.network) {
        joinNetworkLocked(user, onResult, generation);
        return kOk;
    }
    const Scenario scenario = c.scenario;
    logLine("room %s: joining as %s (%s)", cstr(id), net::printable(user.userId).c_str(),
            net::printable(user.userName).c_str());

    slot->notify(kDelays.connectingMs, [](IListener *l) { l->onConnectionStatus(cs_connecting); });
    std::weak_ptr<RoomImpl> weak = weak_from_this();
    auto roomSlot = slot;
    slot->channel.post(scenario.joinDelayMs, [weak, roomSlot, generation, onResult, scenario] {
        const Result result = scenario.joinResult;
        {
            auto self = weak.lock();
            if (!self)
                return;
            std::lock_guard<std::mutex> guard(core().mutex);
            if (self->joinGeneration != generation || self->joinState != Joining)
                return;
            if (result == kOk) {
                self->joinState = Joined;
                self->lossPercent = scenario.lossPercent;
                self->loopbackPresent = scenario.loopback;
                self->roomTraffic = Traffic();
                self->mediaTraffic.clear();
                self->flows.clear();
                self->scheduleMembersLocked(scenario);
                logLine("room %s: joined", cstr(self->id));
                self->scheduleConditionsLocked(scenario);
            } else {
                self->joinState = Idle;
                logLine("room %s: join failed with %d", cstr(self->id), result);
            }
        }
        roomSlot->deliver([result](IListener *l) {
            l->onConnectionStatus(result == kOk ? cs_connected : cs_connectFailed);
        });
        roomSlot->deliver([result](IListener *l) { l->onJoinResult(result); });
        if (onResult)
            onResult(result);
    });
    return kOk;
}

void RoomImpl::afterJoinLocked(uint64_t generation, int delayMs,
                               const std::function<void(RoomImpl &)> &f)
{
    std::weak_ptr<RoomImpl> weak = weak_from_this();
    Dispatcher::instance().post(
        Clock::now() + std::chrono::milliseconds(delayMs), [weak, generation, f] {
            auto self = weak.lock();
            if (!self)
                return;
            std::lock_guard<std::mutex> lock(core().mutex);
            if (self->joinGeneration == generation && self->joinState == Joined && !self->closed)
                f(*self);
        });
}

void RoomImpl::scheduleMembersLocked(const Scenario &scenario)
{
    // Every time counts from now, the moment the join succeeded; a member
    // acts no earlier than it joins. Events due together run in the order
    // posted: join, microphone, camera, screen, then the stops.
    const uint64_t gen = joinGeneration;
    for (const MemberPlan &m : scenario.members) {
        if (m.id == localUserId) {
            logLine("room %s: scenario member %s has the local user's id; skipped", cstr(id),
                    cstr(m.id));
            continue;
        }
        auto at = [&m](int ms) { return std::max(ms, m.joinMs); };
        afterJoinLocked(gen, m.joinMs, [m](RoomImpl &r) { r.memberJoinLocked(m.id, m.name); });
        if (m.micMs >= 0)
            afterJoinLocked(gen, at(m.micMs), [m](RoomImpl &r) { r.memberMicLocked(m.id, true); });
        if (m.camera.atMs >= 0)
            afterJoinLocked(gen, at(m.camera.atMs), [m](RoomImpl &r) {
                r.memberPublishLocked(m.id, false, m.camera.name, m.camera.width, m.camera.height,
                                      m.camera.fps, m.camera.bitrate);
            });
        if (m.screen.atMs >= 0)
            afterJoinLocked(gen, at(m.screen.atMs), [m](RoomImpl &r) {
                r.memberPublishLocked(m.id, true, m.screen.name, m.screen.width, m.screen.height,
                                      m.screen.fps, m.screen.bitrate);
            });
        if (m.micCloseMs >= 0)
            afterJoinLocked(gen, at(m.micCloseMs),
                            [m](RoomImpl &r) { r.memberMicLocked(m.id, false); });
        if (m.camera.atMs >= 0 && m.camera.stopMs >= 0)
            afterJoinLocked(gen, std::max(at(m.camera.stopMs), at(m.camera.atMs)),
                            [m](RoomImpl &r) { r.memberUnpublishLocked(m.id + "#cam1"); });
        if (m.screen.atMs >= 0 && m.screen.stopMs >= 0)
            afterJoinLocked(gen, std::max(at(m.screen.stopMs), at(m.screen.atMs)),
                            [m](RoomImpl &r) { r.memberUnpublishLocked(m.id + "#screen1"); });
        if (m.leaveMs >= 0)
            afterJoinLocked(gen, at(m.leaveMs), [m](RoomImpl &r) { r.memberLeaveLocked(m.id); });
    }
}

Result RoomImpl::leave(Result reason)
{
    Core &c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (closed)
        return closedCodeLocked("leave");
    if (joinState == Idle)
        return kErrNotJoined;
    stopEverythingLocked();
    logLine("room %s: left (reason %d)", cstr(id), reason);
    return kOk;
}

void RoomImpl::release()
{
    Core &c = core();
    std::shared_ptr<RoomImpl> keep;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (refs <= 0)
            return;
        if (--refs > 0)
            return;
        keep = shared_from_this();
        // Still handed back, but the late release is told like any call after uninit.
        if (closed)
            closedCodeLocked("release");
        stopEverythingLocked();
        closed = true;
        const auto it = c.rooms.find(id);
        if (it != c.rooms.end() && it->second.get() == this)
            c.rooms.erase(it);
        c.orphans.erase(std::remove(c.orphans.begin(), c.orphans.end(), keep), c.orphans.end());
        logLine("room %s: released", cstr(id));
    }
    clearListeners();
}

void RoomImpl::closeForUninit()
{
    {
        std::lock_guard<std::mutex> lock(core().mutex);
        stopEverythingLocked();
        closed = true;
    }
    clearListeners();
}

void RoomImpl::clearListeners()
{
    slot->set(nullptr);
    audio.slot->set(nullptr);
    video.slot->set(nullptr);
    screen.slot->set(nullptr);
}

void RoomImpl::stopEverythingLocked()
{
    for (const auto &kv : routes) {
        const auto source = kv.second.source.lock();
        if (source && sourceOf(kv.first) == source)
            attachSource(kv.first, nullptr);
    }
    routes.clear();
    audio.stopLocked();
    video.stopLocked();
    screen.stopLocked();
    members.clear();
    receptions.clear();
    sending.clear();
    networkCounts.clear();
    loopbackPresent = false;
    if (link) {
        link->leave();
        link.reset();
    }
    joinState = Idle;
    ++joinGeneration;
}

bool RoomImpl::isWorking() const
{
    std::lock_guard<std::mutex> lock(core().mutex);
    if (closed) {
        closedCodeLocked("isWorking");
        return false;
    }
    return joinState == Joined;
}

Result RoomImpl::enableStats(bool enable)
{
    Core &c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (closed)
        return closedCodeLocked("enableStats");
    statsEnabled = enable;
    logLine("room %s: statistics %s", cstr(id), enable ? "on" : "off");
    return kOk;
}

const RoomStats &RoomImpl::getRoomStats()
{
    std::lock_guard<std::mutex> lock(core().mutex);
    roomStats.Clear();
    if (closed)
        closedCodeLocked("getRoomStats");
    if (closed || joinState != Joined || !statsEnabled)
        return roomStats;
    if (core().network) {
        networkRoomStatsLocked(roomStats);
        return roomStats;
    }
    meterFlowsLocked(Clock::now());
    Counted c;
    for (const auto &kv : flows) {
        if (kv.first == kSentMicrophone || kv.first == kSentCamera || kv.first == kSentScreen)
            c.sent(kv.second);
        else
            c.received(kv.second);
    }
    // Everything we send is measured above. The members' pictures are not
    // encoded: their figures are their target rates.
    const int sent = 0;
    int received = 0;
    for (RemoteStreams *streams : {&remoteStreams(false), &remoteStreams(true)}) {
        for (const RemoteStream &s : streams->remote) {
            // One on a wire is measured with the flows.
            if (streams->receivingLocked(s.id) && !s.loopback && !s.overWire)
                received += streams->receiveRateLocked(s);
        }
    }
    roomTraffic.add(sent, received);
    c.unmeasured(roomTraffic, sent, received);
    fillTraffic(roomStats, c, lossPercent);
    roomStats.transport_type = "loopback";
    roomStats.local_address = "127.0.0.1";
    roomStats.remote_address = "127.0.0.1";
    return roomStats;
}

const MediaStats &RoomImpl::getMediaStats(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    mediaStats.Clear();
    if (closed)
        closedCodeLocked("getMediaStats");
    if (closed || !statsEnabled || deviceId.empty())
        return mediaStats;
    MediaStats &st = mediaStats;
    const bool joined = joinState == Joined && !core().network;
    if (joined)
        meterFlowsLocked(Clock::now());
    auto frameOf = [&st](const std::shared_ptr<VideoSource> &src, int w, int h, int fps) {
        st.frame_width = src ? src->width() : w;
        st.frame_height = src ? src->height() : h;
        st.frame_rate = src ? src->fps() : fps;
    };
    // What the encoder of our camera or screen put out: its frames counted
    // for the rate.
    auto measured = [&](const char *key, bool sent) {
        Counted c;
        const auto f = flows.find(key);
        if (joined && f != flows.end()) {
            if (sent)
                c.sent(f->second);
            else
                c.received(f->second);
            st.frame_rate = int(std::lround(f->second.packets.perSecond()));
        } else {
            st.frame_rate = 0;
        }
        fillTraffic(st, c, lossPercent);
        if (joined && f != flows.end() && f->second.wired)
            wireLoss(st, f->second, sent);
    };
    const std::string suffix = video.localSuffixLocked(deviceId);
    if (!suffix.empty() && (video.published == suffix || video.previewing == suffix)) {
        st.media_type = "video";
        const auto it = video.sources.find(suffix);
        const auto src = it == video.sources.end() ? nullptr : it->second;
        frameOf(src, int(video.publishedCap.width), int(video.publishedCap.height),
                int(video.publishedCap.maxFPS));
        if (video.published == suffix)
            st.codec_name = codecName(video.publishedCodec);
        if (core().network) {
            // What the room server's connection carries.
            if (video.published == suffix && video.muted)
                st.frame_rate = 0;
            networkMediaStatsLocked(deviceId, st);
        } else if (video.published == suffix) {
            measured(kSentCamera, true);
        }
        return mediaStats;
    }
    // The loopback member's copies are received as our encoders sent them.
    for (RemoteStreams *streams : {&remoteStreams(false), &remoteStreams(true)}) {
        const RemoteStream *copy = streams->findRemoteLocked(deviceId);
        if (!copy || !copy->loopback || !streams->receivingLocked(deviceId))
            continue;
        st.media_type = "video";
        st.codec_name = codecName(copy->codec);
        frameOf(copy->source, copy->width, copy->height, copy->fps);
        measured(streams == &video ? kReceivedLoopbackCamera : kReceivedLoopbackScreen, false);
        return mediaStats;
    }
    if (!screen.published.empty() && deviceId == screen.published) {
        st.media_type = "video";
        st.codec_name = codecName(screen.publishedCodec);
        frameOf(screen.source, screen.width, screen.height, screen.fps);
        if (core().network)
            networkMediaStatsLocked(deviceId, st);
        else
            measured(kSentScreen, true);
        return mediaStats;
    }
    bool known = false;
    for (RemoteStreams *streams : {&remoteStreams(false), &remoteStreams(true)}) {
        const RemoteStream *s = streams->findRemoteLocked(deviceId);
        if (known || !s || !streams->receivingLocked(deviceId))
            continue;
        known = true;
        st.media_type = "video";
        st.codec_name = codecName(s->codec);
        frameOf(s->source, s->width, s->height, s->fps);
        if (s->overWire && !core().network) {
            measured(memberFlowKey(deviceId).c_str(), false);
            return mediaStats;
        }
        st.bps_received = streams->receiveRateLocked(*s);
    }
    if (!known)
        return mediaStats;
    if (core().network) {
        networkMediaStatsLocked(deviceId, st);
        return mediaStats;
    }
    Traffic &t = mediaTraffic[deviceId];
    t.add(st.bps_sent, st.bps_received);
    Counted c;
    c.unmeasured(t, st.bps_sent, st.bps_received);
    fillTraffic(st, c, lossPercent);
    return mediaStats;
}

Result RoomImpl::setOption(RoomOption option, void *value)
{
    Core &c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (closed)
        return closedCodeLocked("setOption");
    if (!value)
        return kErrInvalidArgument;
    if (option != ro_audio_option_codec) {
        logLine("room %s: option %d not supported", cstr(id), int(option));
        return kErrUnsupportedOption;
    }
    const String codec = *static_cast<const String *>(value);
    roomOptions.push_back({int(option), codec});
    logLine("room %s: option audio codec = %s", cstr(id), cstr(codec));
    return kOk;
}

const RoomId &RoomImpl::getRoomId() const
{
    return id;
}

bool RoomImpl::isSelfUserLocked(const std::string &userId) const
{
    return !userId.empty() && userId == localUserId;
}

std::string RoomImpl::ownerOf(const std::string &deviceId)
{
    const size_t pos = deviceId.find('#');
    return pos == std::string::npos ? std::string() : deviceId.substr(0, pos);
}

void RoomImpl::routeLocked(IVideoRender *render, const std::string &deviceId,
                           const std::shared_ptr<VideoSource> &source)
{
    attachSource(render, source);
    routes[render] = Route{deviceId, source};
}

void RoomImpl::rerouteLocked(const std::string &deviceId, const std::shared_ptr<VideoSource> &from,
                             const std::shared_ptr<VideoSource> &to)
{
    for (auto &kv : routes) {
        if (kv.second.deviceId != deviceId || kv.second.source.lock() != from)
            continue;
        if (sourceOf(kv.first) == from)
            attachSource(kv.first, to);
        kv.second.source = to;
    }
}

void RoomImpl::unrouteDeviceLocked(const std::string &deviceId)
{
    for (auto it = routes.begin(); it != routes.end();) {
        if (it->second.deviceId != deviceId) {
            ++it;
            continue;
        }
        const auto source = it->second.source.lock();
        // The render may show something else by now; leave that alone.
        if (source && sourceOf(it->first) == source)
            attachSource(it->first, nullptr);
        it = routes.erase(it);
    }
}

void RoomImpl::unrouteRenderLocked(IVideoRender *render)
{
    attachSource(render, nullptr);
    routes.erase(render);
}

std::string RoomImpl::routedDeviceLocked(IVideoRender *render) const
{
    const auto it = routes.find(render);
    if (it == routes.end())
        return std::string();
    const auto source = it->second.source.lock();
    if (!source || sourceOf(render) != source)
        return std::string();
    return it->second.deviceId;
}

bool RoomImpl::memberJoinLocked(const std::string &memberId, const std::string &name)
{
    if (joinState != Joined || memberId.empty() || memberId.find('#') != std::string::npos ||
        memberId == "loopback" || memberId == localUserId || members.count(memberId))
        return false;
    Member m;
    m.id = memberId;
    m.name = name.empty() ? memberId : name;
    m.phase = randomLocked(0, 628) / 100.0;
    members[memberId] = m;
    logLine("room %s: member %s (%s) joined", cstr(id), cstr(memberId),
            net::printable(m.name).c_str());
    return true;
}

bool RoomImpl::memberLeaveLocked(const std::string &memberId)
{
    const auto it = members.find(memberId);
    if (it == members.end())
        return false;
    for (RemoteStreams *streams : {&remoteStreams(false), &remoteStreams(true)}) {
        std::vector<std::string> theirs;
        for (const RemoteStream &s : streams->remote) {
            if (s.owner == memberId)
                theirs.push_back(s.id);
        }
        for (const std::string &d : theirs)
            streams->removeRemoteLocked(d, 0);
    }
    if (it->second.micOpen) {
        audio.memberAudioLocked(it->second, false);
        audio.slot->notify(0, [memberId](IMAudio::IListener *l) {
            l->onMicrophoneStatusNotify(ds_none, memberId);
        });
    }
    // Members' names are their own text: escaped, like everything they write.
    logLine("room %s: member %s (%s) left", cstr(id), cstr(memberId),
            net::printable(it->second.name).c_str());
    members.erase(it);
    return true;
}

bool RoomImpl::memberMicLocked(const std::string &memberId, bool open)
{
    const auto it = members.find(memberId);
    if (it == members.end())
        return false;
    if (it->second.micOpen == open)
        return true;
    it->second.micOpen = open;
    audio.memberAudioLocked(it->second, open);
    const DeviceStatus status = open ? ds_published : ds_ready;
    audio.slot->notify(0, [status, memberId](IMAudio::IListener *l) {
        l->onMicrophoneStatusNotify(status, memberId);
    });
    logLine("room %s: member %s %s the microphone", cstr(id), cstr(memberId),
            open ? "opened" : "closed");
    return true;
}

std::string RoomImpl::memberPublishLocked(const std::string &memberId, bool isScreen,
                                          const std::string &name, int width, int height, int fps,
                                          int bitrate)
{
    const auto it = members.find(memberId);
    if (it == members.end())
        return std::string();
    const int side = int(kLimits.minSide);
    const StreamFormat format = clampFormat(width, height, fps, {side, side, int(kLimits.minFps)});
    width = format.width;
    height = format.height;
    fps = format.fps;
    bitrate = std::max(bitrate, kLimits.minBitrate);
    Member &m = it->second;
    RemoteStreams &streams = remoteStreams(isScreen);
    const int n = isScreen ? ++m.screens : ++m.cameras;
    RemoteStream s;
    s.id = memberId + "#" + streams.kind().suffix + std::to_string(n);
    s.name = name;
    if (s.name.empty()) {
        s.name = m.name + " " + streams.kind().word;
        if (n > 1)
            s.name += " " + std::to_string(n);
    }
    s.owner = memberId;
    s.width = width;
    s.height = height;
    s.fps = fps;
    s.bitrate = bitrate;
    s.codec = streams.kind().memberCodec;
    // The caption is drawn by Pango, so a name in any script shows as written.
    s.source = makeTestPattern(s.name, width, height, fps);
    streams.addRemoteLocked(s, 0);
    logLine("room %s: member %s published %s %s (%dx%d@%d, %d bps)", cstr(id), cstr(memberId),
            streams.kind().word, cstr(s.id), width, height, fps, bitrate);
    if (!core().network)
        embeddedConditionsLocked();
    return s.id;
}

bool RoomImpl::memberUnpublishLocked(const std::string &deviceId)
{
    const std::string owner = ownerOf(deviceId);
    if (!members.count(owner))
        return false;
    return remoteStreams(false).removeRemoteLocked(deviceId, 0) ||
           remoteStreams(true).removeRemoteLocked(deviceId, 0);
}

RemoteStreams &RoomImpl::remoteStreams(bool isScreen)
{
    if (isScreen)
        return screen;
    return video;
}

void RoomImpl::loopbackPublishLocked(bool isScreen, const std::string &ownDeviceId,
                                     const std::string &ownName,
                                     const std::shared_ptr<VideoSource> &source, VideoCodec codec,
                                     int width, int height, int fps, int delayMs)
{
    if (!loopbackPresent)
        return;
    RemoteStream s;
    s.id = "loopback#" + ownDeviceId;
    s.name = "loopback: " + ownName;
    s.owner = "loopback";
    s.loopback = true;
    s.source = source;
    s.codec = codec;
    s.width = width;
    s.height = height;
    s.fps = fps;
    remoteStreams(isScreen).addRemoteLocked(s, delayMs);
}

void RoomImpl::loopbackUnpublishLocked(bool isScreen, const std::string &ownDeviceId, int delayMs)
{
    removeRemoteLocked(isScreen, "loopback#" + ownDeviceId, delayMs);
}

void RoomImpl::removeRemoteLocked(bool isScreen, const std::string &deviceId, int delayMs)
{
    remoteStreams(isScreen).removeRemoteLocked(deviceId, delayMs);
}

} // namespace standin
