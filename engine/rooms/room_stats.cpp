// The embedded room's statistics: what each flow carried, metered over
// the last seconds, and the records the interface asks for.

#include "room.h"

#include <algorithm>
#include <cmath>
#include <set>

using namespace orvo;
using namespace orvo::lyn;

namespace standin {

namespace {

// A flow that is not measured has only a byte figure worked out from its rate, so its packets are
// worked out too: 250000 bytes count as 250 packets.
const int kBytesPerPacket = 1000; // of the flows that are not measured
// This is the least age of the sample a rate starts from, once there are enough samples. Samples
// are taken when the meters are updated, so after a long pause a rate covers the whole pause.
constexpr auto kMeterWindow = std::chrono::seconds(2);
// These keys name entries in flows. getRoomStats counts exactly the three sent keys as sent and
// every other key as received, so a new outgoing flow has to be added to its test as well.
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
    // Kept as doubles because the unmeasured traffic adds fractions of bytes and packets;
    // fillTraffic makes them whole once, after everything has been summed.
    double bpsSent = 0;
    double bpsReceived = 0;
    double bytesSent = 0;
    double bytesReceived = 0;
    double packetsSent = 0;
    double packetsReceived = 0;

    void sent(const FlowMeters &f)
    {
        // Meters count bytes while the record wants bits: 125000 bytes a second become 1000000
        // bps.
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
    // The traffic holds totals gathered over time, the two rates are the current ones. The caller
    // must have called Traffic::add first, or the totals stop short of the present moment.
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
    // Rates are rounded to the nearest bit, while totals are cut to whole bytes and packets.
    st.bps_sent = int(std::lround(c.bpsSent));
    st.bps_received = int(std::lround(c.bpsReceived));
    st.bytes_sent = int64(c.bytesSent);
    st.bytes_received = int64(c.bytesReceived);
    st.packets_sent = int64(c.packetsSent);
    st.packets_received = int64(c.packetsReceived);
    // Integer arithmetic rounds the loss down: 250 packets at 3 percent give 7 lost, and 33
    // packets or fewer give none.
    st.packets_lost_sent = st.packets_sent * lossPercent / 100;
    st.packets_lost_received = st.packets_received * lossPercent / 100;
    st.packets_lost = st.packets_lost_sent + st.packets_lost_received;
    // The percentages describe the present, so a direction with no current rate shows 0. The lost
    // counts above come from the totals and stay after the flow has stopped.
    const bool flowing = st.bps_sent > 0 || st.bps_received > 0;
    st.lostpercent = flowing ? lossPercent : 0;
    st.lostpercent_sent = st.bps_sent > 0 ? lossPercent : 0;
    st.lostpercent_received = st.bps_received > 0 ? lossPercent : 0;
}

// A codec copy's wire: the packets as its receiver counts them, and the
// share lost over the meters' window, on the side the flow is on.
void wireLoss(NetworkStats &st, const FlowMeters &f, bool sent)
{
    // Runs after fillTraffic and replaces its scenario figures for one direction. The other
    // direction keeps what fillTraffic wrote, which the combined figures at the end read.
    const auto lost = int64(f.rtpLost.counted()), arrived = int64(f.rtpArrived.counted());
    const double lostRate = f.rtpLost.perSecond(), arrivedRate = f.rtpArrived.perSecond();
    // The share is lost over lost plus arrived: 5 lost and 95 arrived a second give 5 percent.
    // With neither moving there is nothing to divide by, and the share is 0.
    const int percent = lostRate + arrivedRate > 0
                            ? int(std::lround(lostRate * 100 / (lostRate + arrivedRate)))
                            : 0;
    if (sent) {
        // What was sent is what arrived plus what was lost on the way; the receiving side below
        // counts only what arrived.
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

// Takes a source's running total and adds only its growth. A total below the last one means the
// source started again from zero, so all of it is new: after 5000, a total of 300 adds 300. The
// last total is remembered even when not counting, or else everything skipped meanwhile would be
// added in one jump once counting resumes.
void FlowMeter::update(uint64_t total, Clock::time_point now, bool counting)
{
    if (counting)
        counted_ += total >= last_ ? total - last_ : total;
    last_ = total;
    // With samples at 0, 1, 2.5 and 3 seconds, the one at 0 is dropped at 3, because the one at 1
    // is then two seconds old and can start the rate. Two samples are kept however old the first
    // is, so that a rate can still be formed.
    samples_.emplace_back(now, counted_);
    // One sample older than the window stays as the rate's start.
    while (samples_.size() > 2 && now - samples_[1].first >= kMeterWindow)
        samples_.pop_front();
}

// The rate is the growth between the oldest and newest kept samples over the time between them; a
// single sample has no span and gives 0.
double FlowMeter::perSecond() const
{
    if (samples_.size() < 2)
        return 0;
    const double span =
        std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
    // Two updates at the same instant would otherwise divide by zero.
    if (span <= 0)
        return 0;
    return double(samples_.back().second - samples_.front().second) / span;
}

// Samples every flow of the embedded room into flows, which the caller reads right after. Flows
// that are running feed their meters and are noted in live; the rest are held at the end. The
// engine lock must be held.
void RoomImpl::meterFlowsLocked(Clock::time_point now)
{
    std::set<std::string> live;
    // `counting`: the flow reaches us now; otherwise what it carries
    // meanwhile is not ours.
    auto meter = [&](const std::string &key, uint64_t bytes, uint64_t packets, bool counting) {
        // The first sight of a key creates its meters. They stay in the map after the flow ends,
        // so its totals still count in the room's record.
        FlowMeters &f = flows[key];
        f.bytes.update(bytes, now, counting);
        f.packets.update(packets, now, counting);
        live.insert(key);
    };
    // A muted microphone is still followed with counting off, so what it encodes while muted is
    // not added after unmuting.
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
        // Refreshed on every pass, because measured applies wireLoss only while this is set.
        f.wired = cf.wired;
        if (cf.wired) {
            f.rtpArrived.update(cf.packetsReceived, now, counting);
            f.rtpLost.update(cf.packetsLost, now, counting);
        }
    };
    auto copied = [&](const char *sentKey, const char *receivedKey, const CodecFlow &cf,
                      bool receiving) {
        // One codec copy feeds both our sent flow and the loopback member's received flow. The
        // sent side counts whether or not anyone watches, the received side only while the copy is
        // received. Frames stand in for packets here.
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
    // The published camera is kept as a suffix and needs ownId to become a full id; the published
    // screen below is a full id already.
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

// Turns a rate into bytes by multiplying it with the time since the previous call: 800000 bps over
// 2 seconds add 200000 bytes. The first call only starts the clock. The rate passed in is applied
// to the whole interval before it.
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

Result RoomImpl::enableStats(bool enable)
{
    Core &c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (closed)
        return closedCodeLocked("enableStats");
    // Only the reporting is switched; the meters and totals gathered so far are left as they are.
    statsEnabled = enable;
    logLine("room %s: statistics %s", cstr(id), enable ? "on" : "off");
    return kOk;
}

// Returns the room's single record, which the next call clears and fills again, so a caller must
// copy what it wants to keep. Before joining, after closing or with statistics off, the record
// stays cleared.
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
        // Loopback copies are left out as well: they are already in flows under their own received
        // keys and would be counted twice.
        for (const RemoteStream &s : streams->remote) {
            // One on a wire is measured with the flows.
            if (streams->receivingLocked(s.id) && !s.loopback && !s.overWire)
                received += streams->receiveRateLocked(s);
        }
    }
    // The order matters: this brings the totals up to now, and the next line reads them.
    roomTraffic.add(sent, received);
    c.unmeasured(roomTraffic, sent, received);
    fillTraffic(roomStats, c, lossPercent);
    roomStats.transport_type = "loopback";
    roomStats.local_address = "127.0.0.1";
    roomStats.remote_address = "127.0.0.1";
    return roomStats;
}

// Tries the id as our camera, then as a loopback copy, our screen and a member's stream; the first
// match fills the record. An unknown id leaves it cleared. As with the room's record, the next
// call overwrites it.
const MediaStats &RoomImpl::getMediaStats(const DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    mediaStats.Clear();
    if (closed)
        closedCodeLocked("getMediaStats");
    if (closed || !statsEnabled || deviceId.empty())
        return mediaStats;
    MediaStats &st = mediaStats;
    // False on a room server too, where the figures come from networkMediaStatsLocked and not from
    // our meters.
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
            // A video flow's packet meter is fed with frames, so its rate is the frame rate
            // actually encoded.
            st.frame_rate = int(std::lround(f->second.packets.perSecond()));
        } else {
            st.frame_rate = 0;
        }
        // fillTraffic has to come first, since wireLoss overwrites part of what it sets.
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
        // A camera that is only previewed reports its picture format but no codec and no traffic.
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
        // Neither encoded nor on a wire, so the target rate serves as the received rate and is
        // summed into bytes below.
        st.bps_received = streams->receiveRateLocked(*s);
    }
    if (!known)
        return mediaStats;
    if (core().network) {
        networkMediaStatsLocked(deviceId, st);
        return mediaStats;
    }
    // Each device has its own totals, which start with the first query for it: that call reports a
    // rate but no bytes yet.
    Traffic &t = mediaTraffic[deviceId];
    t.add(st.bps_sent, st.bps_received);
    Counted c;
    c.unmeasured(t, st.bps_sent, st.bps_received);
    fillTraffic(st, c, lossPercent);
    return mediaStats;
}

} // namespace standin
