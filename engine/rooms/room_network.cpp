/*
 * Carries a room over the room server: it joins, publishes and receives streams, passes data
 * messages between members and reports statistics. joinNetworkLocked creates the link, whose
 * events fill `members` and `receptions`; methods ending in Locked work on that state under the
 * engine mutex. Signalling goes through `link`, while peerMaker builds each media connection and
 * leaves it in a Reception, where the statistics, the stall watch and data sending find it.
 * Results come back later through withJoin, which drops those of an earlier join, and attempt
 * counters drop those of an earlier publish or subscribe.
 */
#include <algorithm>
#include <chrono>

#include "media/runtime.h"
#include "media/stamp.h"
#include "media/webrtc_peer.h"
#include "net/net.h"
#include "room.h"

using namespace orvo;
using namespace orvo::lyn;

namespace standin {

namespace {

// Runs `f` under the engine lock if the room still exists and is in the
// join that started the link; the link's events come on the signalling
// thread and reach the listeners through the room's channel.
template <typename F> void withJoin(const std::weak_ptr<RoomImpl> &weak, uint64_t generation, F f)
{
    // Declared before the lock, so it is destroyed after it: if this turns out to be the last
    // reference, the room's destructor runs with the engine mutex already released.
    auto room = weak.lock();
    if (!room)
        return;
    std::lock_guard<std::mutex> lock(core().mutex);
    // A failed join raises joinGeneration, so an event that was still waiting for the mutex at
    // that moment is dropped here instead of acting on the next join.
    if (room->joinGeneration != generation || room->closed || room->joinState == RoomImpl::Idle)
        return;
    f(*room);
}

// A received stream silent this long is reported; checked this often.
constexpr int kStallMs = 3000;
// The watch dates a movement by the check that notices it, so silence is reported between about 3
// and 3.5 seconds after the last packet: one arriving just after a check is noticed 500 ms later,
// and the 3000 ms count from there.
constexpr int kWatchMs = 500;

// Tests the prefix, so "mic1" matches. A suffix shorter than the prefix, or an empty one, compares
// unequal without throwing; the tests for data and screens work the same way.
bool isMicrophone(const std::string &suffix)
{
    return suffix.compare(0, 3, "mic") == 0;
}

// Public, private and app data go on a data channel of each member's own
// ("data1"), which every other member receives. Each message is
// "<pub|priv|app>\n<to>\n<key>\n<payload>": `to` is the member a private
// message is for, as the sender sees its id, `key` an app datum's key.
bool isData(const std::string &suffix)
{
    return suffix.compare(0, 4, "data") == 0;
}

// Received always: microphones for their levels, data for its messages.
bool alwaysReceived(const std::string &suffix)
{
    return isMicrophone(suffix) || isData(suffix);
}

bool isScreenSuffix(const std::string &suffix)
{
    return suffix.compare(0, 6, "screen") == 0;
}

// Gives what follows the first '#': "alice#mic1" yields "mic1". An id without '#' yields an empty
// suffix, which is neither microphone, data nor screen.
std::string suffixOf(const std::string &deviceId)
{
    const size_t hash = deviceId.find('#');
    // The npos case needs its own branch: npos + 1 wraps to 0, and substr would return the whole
    // id as the suffix.
    return hash == std::string::npos ? std::string() : deviceId.substr(hash + 1);
}

// media's connection as the signalling drives it.
class PeerAdapter : public net::Peer
{
public:
    explicit PeerAdapter(std::shared_ptr<media::WebRtcPeer> peer) : peer_(std::move(peer)) {}
    void setRemoteDescription(const std::string &type, const std::string &sdp) override
    {
        peer_->setRemoteDescription(type, sdp);
    }
    void addRemoteCandidate(int mline, const std::string &candidate) override
    {
        peer_->addRemoteCandidate(mline, candidate);
    }
    void setBitrate(int bitsPerSecond) override { peer_->setBitrate(bitsPerSecond); }

private:
    // Shared, because peerMaker gives the same connection to the Reception as well as to the
    // signalling.
    const std::shared_ptr<media::WebRtcPeer> peer_;
};

// The GStreamer elements a connection is made of that its plug-ins may
// lack: named, with what provides them, so that the log says what to
// install rather than that something failed. Empty when all are there.
std::string missingWebRtcElement(bool data)
{
    static const struct {
        const char *element;
        const char *from;
        bool dataOnly;
    } parts[] = {
        {"webrtcbin", "the WebRTC plug-in, gstreamer1.0-plugins-bad", false},
        {"nicesrc", "the ICE plug-in, gstreamer1.0-nice", false},
        {"nicesink", "the ICE plug-in, gstreamer1.0-nice", false},
        {"dtlssrtpenc", "the DTLS plug-in, gstreamer1.0-plugins-bad", false},
        {"dtlssrtpdec", "the DTLS plug-in, gstreamer1.0-plugins-bad", false},
        {"srtpenc", "the SRTP plug-in, gstreamer1.0-plugins-bad", false},
        {"srtpdec", "the SRTP plug-in, gstreamer1.0-plugins-bad", false},
        {"rtpbin", "the RTP plug-in, gstreamer1.0-plugins-good", false},
        {"sctpenc", "the SCTP plug-in, gstreamer1.0-plugins-bad", true},
        {"sctpdec", "the SCTP plug-in, gstreamer1.0-plugins-bad", true},
    };
    // Stops at the first absent element in table order, so with several missing the log names one
    // at a time. The SCTP pair counts only for a connection that carries data.
    for (const auto &p : parts) {
        if ((!p.dataOnly || data) && !media::Runtime::instance().hasElement(p.element))
            return std::string("the GStreamer element ") + p.element + " is missing (" + p.from +
                   ")";
    }
    return std::string();
}

// A data message the server relayed, on the channel it names by the id of
// the publisher it came from: the number of its owner's data stream, which
// no one else can hold while the owner does.
void channelDataLocked(RoomImpl &r, const std::string &label, const std::string &message)
{
    // Compares the label with the number derived from each data stream's full id, suffix included.
    // The sender passed on is therefore the owner of the matching reception, not something read
    // from the message.
    for (const auto &kv : r.receptions) {
        if (isData(suffixOf(kv.first)) && std::to_string(net::janusNumber(kv.first)) == label) {
            r.networkDataLocked(RoomImpl::ownerOf(kv.first), message);
            return;
        }
    }
    logLine("room %s: a data message of %zu bytes on channel %s, of no member received", cstr(r.id),
            message.size(), net::printable(label).c_str());
}

// Makes the connection with `options` (ICE restricted as the signalling
// says) and, if given, shows it to `reception`.
net::PeerMaker
peerMaker(const media::WebRtcPeerOptions &options, const std::shared_ptr<Reception> &reception,
          const std::function<void(const std::string &, const std::string &)> &onData = nullptr)
{
    // Everything is captured by value, since the link calls this maker on its own schedule, when
    // the locals of the publishing or subscribing method may be gone.
    return [options, reception, onData](const std::string &iceAddress,
                                        const net::PeerCallbacks &callbacks,
                                        std::string *why) -> std::shared_ptr<net::Peer> {
        // A copy for each call: the ICE address belongs to this connection alone, and the captured
        // options stay as they were for another call.
        media::WebRtcPeerOptions o = options;
        o.iceAddress = iceAddress;
        media::WebRtcPeer::Callbacks c;
        c.description = callbacks.description;
        c.candidate = callbacks.candidate;
        c.failed = callbacks.failed;
        c.data = onData;
        auto peer = media::WebRtcPeer::create(o, c, why);
        if (!peer)
            return nullptr;
        // Done only once creation has succeeded, so a failed attempt leaves the reception's
        // connection untouched. From here on reception->peer() gives the statistics, the watch and
        // networkSendDataLocked their access.
        if (reception)
            reception->set(peer);
        return std::make_shared<PeerAdapter>(peer);
    };
}

} // namespace

// Announces a stream and starts its connection. The entry in `sending` is made at once, before the
// server has answered; `told` removes it again if publishing fails. Without a network or a link
// nothing happens and `outcome` is not called.
void RoomImpl::networkPublishLocked(const std::string &suffix, const std::string &name, int width,
                                    int height, int fps, int bitrate,
                                    const std::shared_ptr<VideoSource> &frames, VideoCodec codec,
                                    const AudioRelay &sound, const NetworkOutcome &outcome)
{
    if (!core().network || !link)
        return;
    media::WebRtcPeerOptions o;
    o.role = media::WebRtcPeerOptions::Sender;
    o.sentAudio = sound;
    o.data = isData(suffix);
    o.video = frames;
    o.codec = codec;
    o.bitrate = bitrate;
    o.impairment = conditionLocked(localUserId, suffix, true);
    net::StreamInfo info;
    info.suffix = suffix;
    info.name = name;
    // A stream without pictures, such as a microphone or "data1", is announced with size and rate
    // 0 whatever the caller passed.
    info.width = frames ? width : 0;
    info.height = frames ? height : 0;
    info.fps = frames ? fps : 0;
    auto reception = std::make_shared<Reception>();
    sending[suffix] = reception;
    // Numbers the publications of one suffix. Publish "cam1" (1), unpublish it and publish it
    // again (2): when the result of 1 arrives, "cam1" is in `sending`, but 2 differs from 1, so
    // the old result cannot erase the new entry. Unpublishing leaves the counter alone, which
    // keeps the numbers distinct.
    const uint64_t attempt = ++publishAttempts[suffix];
    std::weak_ptr<RoomImpl> weak = weak_from_this();
    const uint64_t generation = joinGeneration;
    const std::string room = id;
    // Told on the engine's thread, never inside the call that published.
    auto told = [weak, generation, suffix, attempt, outcome](int code) {
        withJoin(weak, generation, [&](RoomImpl &r) {
            const auto a = r.publishAttempts.find(suffix);
            const bool current =
                r.sending.count(suffix) && a != r.publishAttempts.end() && a->second == attempt;
            if (code)
                logLine("room %s: the room server did not take %s: %d", cstr(r.id), cstr(suffix),
                        code);
            else
                logLine("room %s: %s is up on the room server", cstr(r.id), cstr(suffix));
            if (code && current)
                r.sending.erase(suffix);
            // A publication that was withdrawn or replaced meanwhile ends with kErrNotPublished
            // for its caller, even if the server accepted it. `outcome` runs under the engine
            // mutex.
            if (outcome)
                outcome(r, current ? code : Result(kErrNotPublished));
        });
    };
    const std::string missing = missingWebRtcElement(o.data);
    if (!missing.empty()) {
        logLine("room %s: %s cannot be published: %s", cstr(room), cstr(suffix), missing.c_str());
        // Posted rather than called: `told` takes the engine mutex through withJoin, and the
        // caller already holds it. A std::mutex cannot be locked twice by one thread. Until the
        // post runs, the entry stays in `sending`.
        Dispatcher::instance().post(Clock::now(), [told] { told(kErrMediaFailed); });
        return;
    }
    link->publish(info, bitrate, peerMaker(o, reception), told);
}

// Refuses H265 and I420 when the network is in use; any other codec, and any codec without the
// network, gives kOk. It only checks and logs, and changes nothing in the room.
Result RoomImpl::networkCodecLocked(VideoCodec codec, const std::string &deviceId) const
{
    if (!core().network || (codec != codec_h265 && codec != codec_i420))
        return kOk;
    logLine("room %s: %s not published: the room server's connections carry VP8, VP9 and H264, "
            "not %s",
            cstr(id), cstr(deviceId), codecName(codec));
    return kErrCodecUnavailable;
}

void RoomImpl::networkUnpublishLocked(const std::string &suffix)
{
    // Erased first, and also when there is no link. A publish result still on its way then finds
    // no entry and reports kErrNotPublished.
    sending.erase(suffix);
    if (core().network && link)
        link->unpublish(suffix);
}

void RoomImpl::networkBitrateLocked(const std::string &suffix, int bitrate)
{
    if (core().network && link)
        link->setBitrate(suffix, bitrate);
}

// Starts receiving a stream that already has an entry in `receptions`; the streamPublished event
// makes that entry. Each call is a new attempt, and its result, good or bad, ends in
// networkSubscribedLocked.
void RoomImpl::networkSubscribeLocked(const std::string &deviceId)
{
    const auto it = receptions.find(deviceId);
    if (!core().network || !link || it == receptions.end())
        return;
    const auto reception = it->second;
    // Makes results of earlier attempts stale. The outcome stored for an earlier attempt is
    // dropped on the next line without being called, so a new one has to be set after this method,
    // not before.
    const uint64_t attempt = ++reception->attempts;
    reception->outcome = nullptr;
    media::WebRtcPeerOptions o;
    o.role = media::WebRtcPeerOptions::Receiver;
    o.data = isData(suffixOf(deviceId));
    o.receivedAudio = reception->audio;
    o.impairment = conditionLocked(ownerOf(deviceId), suffixOf(deviceId), false);
    std::weak_ptr<RoomImpl> weak = weak_from_this();
    const uint64_t generation = joinGeneration;
    std::function<void(const std::string &, const std::string &)> onData;
    if (o.data) {
        // From a GStreamer thread: handed to the engine's own.
        onData = [weak, generation](const std::string &label, const std::string &message) {
            Dispatcher::instance().post(Clock::now(), [weak, generation, label, message] {
                withJoin(weak, generation,
                         [&](RoomImpl &r) { channelDataLocked(r, label, message); });
            });
        };
    }
    // The first picture of each subscription is told anew.
    for (bool isScreen : {false, true}) {
        // The stream is looked up among both cameras and screens. Microphone and data streams are
        // never added to either list by streamPublished, so for them nothing is restarted.
        if (const RemoteStream *s = remoteStreams(isScreen).findRemoteLocked(deviceId))
            media::restartStamps(s->source);
    }
    const std::string missing = missingWebRtcElement(o.data);
    if (!missing.empty()) {
        logLine("room %s: %s cannot be received: %s", cstr(id), cstr(deviceId), missing.c_str());
        // Posted because networkSubscribedLocked needs the mutex that is held here. It carries the
        // attempt number, so the failure is ignored if another subscription has started by then.
        Dispatcher::instance().post(Clock::now(), [weak, generation, deviceId, attempt] {
            withJoin(weak, generation, [&](RoomImpl &r) {
                r.networkSubscribedLocked(deviceId, attempt, kErrMediaFailed);
            });
        });
        return;
    }
    link->subscribe(
        deviceId, peerMaker(o, reception, onData), [weak, generation, deviceId, attempt](int code) {
            withJoin(weak, generation,
                     [&](RoomImpl &r) { r.networkSubscribedLocked(deviceId, attempt, code); });
        });
}

// Stores who is to hear the result of the running subscription. Call it after
// networkSubscribeLocked, which clears the outcome, and before releasing the mutex: results arrive
// through withJoin and so cannot slip in between. False means that nothing was stored and
// `outcome` will not be called.
bool RoomImpl::networkAwaitSubscribeLocked(const std::string &deviceId,
                                           const NetworkOutcome &outcome)
{
    const auto it = receptions.find(deviceId);
    if (!core().network || !link || it == receptions.end())
        return false;
    it->second->outcome = outcome;
    return true;
}

// Settles a subscription, whether the server answered or an element was missing. It undoes a
// failed subscription first and calls the stored outcome last, so the caller's code sees the room
// in its final state.
void RoomImpl::networkSubscribedLocked(const std::string &deviceId, uint64_t attempt, int code)
{
    const auto it = receptions.find(deviceId);
    if (it == receptions.end() || it->second->attempts != attempt)
        return; // a later subscription's outcome is the one that counts
    // Taken out before it is called, so that an outcome which subscribes again can have a new one
    // stored without this call overwriting it. A moved-from std::function has an unspecified
    // value, hence the explicit null below.
    NetworkOutcome outcome = std::move(it->second->outcome);
    it->second->outcome = nullptr;
    const std::string suffix = suffixOf(deviceId);
    if (alwaysReceived(suffix)) {
        if (code)
            logLine("room %s: %s cannot be received: %d", cstr(id), cstr(deviceId), code);
        return;
    }
    const bool isScreen = isScreenSuffix(suffix);
    RemoteStreams &streams = remoteStreams(isScreen);
    // Read before the erase below. If the stream was unsubscribed while the answer was on its way,
    // this is false: no state changes, and the outcome gets kErrNotSubscribed even for code 0.
    const bool current = streams.receivingLocked(deviceId);
    if (code && current) {
        // Not received after all: no longer subscribed, nothing drawn.
        streams.subscriptions.erase(deviceId);
        unrouteDeviceLocked(deviceId);
        logLine("room %s: subscription to %s failed with %d", cstr(id), cstr(deviceId), code);
    } else if (!code && current) {
        logLine("room %s: %s arrives", cstr(id), cstr(deviceId));
    }
    if (outcome)
        outcome(*this, current ? code : Result(kErrNotSubscribed));
}

// Stops the media but keeps the entry in `receptions`, so the stream can be subscribed again for
// as long as its owner publishes it.
void RoomImpl::networkUnsubscribeLocked(const std::string &deviceId)
{
    if (core().network && link && receptions.count(deviceId))
        link->unsubscribe(deviceId);
}

// Splits a message into its three header lines and the payload, then tells the listeners by kind.
// For "app\n\ntopic\na\nb" the newlines at 3, 4 and 10 end the fields "app", "" and "topic", and
// the payload from 11 on is "a\nb".
void RoomImpl::networkDataLocked(const std::string &from, const std::string &message)
{
    std::vector<std::string> fields;
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        // A message with fewer than three newlines is dropped whole, and only its size and sender
        // are logged.
        const size_t nl = message.find('\n', at);
        if (nl == std::string::npos) {
            logLine("room %s: a data message of %zu bytes from %s without its header", cstr(id),
                    message.size(), cstr(from));
            return;
        }
        fields.push_back(message.substr(at, nl - at));
        at = nl + 1;
    }
    // Newlines in the payload survive, as only the first three separate fields. With nothing after
    // the header, `at` equals the size, which substr accepts, and the payload is empty.
    const std::string payload = message.substr(at);
    const std::string &kind = fields[0];
    if (kind == "pub") {
        // The lambda owns copies of payload and sender, so the pointer given to the listener stays
        // valid for the length of the call and no longer.
        slot->notify(0, [payload, from](IListener *l) {
            l->onPublicData(payload.data(), uint32(payload.size()), from);
        });
    } else if (kind == "priv") {
        // For us only if it names us as the others see us.
        const std::string us = net::plainUserId(localUserId)
                                   ? localUserId
                                   : std::to_string(net::janusNumber(localUserId));
        // The server relays private messages to the other members too, so each receiver discards
        // those not addressed to it. The comparison uses the plain user id, or the decimal number
        // where the id is not plain.
        if (fields[1] != us)
            return;
        slot->notify(0, [payload, from](IListener *l) {
            l->onPrivateData(payload.data(), uint32(payload.size()), from);
        });
    } else if (kind == "app") {
        // App data is told by key and payload alone; the `to` field is not looked at.
        const std::string key = fields[2];
        slot->notify(0, [key, payload](IListener *l) { l->onAppDataNotify(key, payload); });
    } else {
        logLine("room %s: a data message of unknown kind from %s", cstr(id), cstr(from));
    }
}

// Builds the message that networkDataLocked takes apart on the other side. Since that splits at
// the first three newlines, `kind`, `to` and `key` must contain none; the payload may.
Result RoomImpl::networkSendDataLocked(const std::string &kind, const std::string &to,
                                       const std::string &key, const std::string &payload)
{
    const auto it = sending.find("data1");
    // Null both when "data1" was never published, or failed, and while its connection has not been
    // made yet. Sending needs the join to have succeeded, as that is what publishes "data1".
    const auto peer = it == sending.end() ? nullptr : it->second->peer();
    if (!peer) {
        logLine("room %s: no data channel to send on", cstr(id));
        return kErrMediaFailed;
    }
    std::string why;
    if (peer->sendData(kind + "\n" + to + "\n" + key + "\n" + payload, &why))
        return kOk;
    logLine("room %s: a data message of %zu bytes refused: %s", cstr(id), payload.size(),
            why.c_str());
    return kErrInvalidArgument;
}

// Gives the relay that streamPublished made for the member's "mic1", or null if no such stream is
// known.
AudioRelay RoomImpl::networkAudioLocked(const std::string &memberId) const
{
    const auto it = receptions.find(memberId + "#mic1");
    return it == receptions.end() ? nullptr : it->second->audio;
}

namespace {

struct Totals {
    uint64_t bytesSent = 0, bytesReceived = 0;
    int64_t packetsSent = 0, packetsReceived = 0;
    int64_t lostSent = 0, lostReceived = 0;
    // -1 means that no connection has reported a round trip; `fill` shows that as 0.
    double roundTrip = -1;
};

// Adds one connection's counters to the totals, so several connections can be summed into one. A
// null connection adds nothing.
void addPeer(Totals &t, const std::shared_ptr<media::WebRtcPeer> &peer)
{
    if (!peer)
        return;
    for (const media::PeerStreamStats &s : peer->stats(300)) {
        if (s.outbound) {
            t.bytesSent += s.bytes;
            t.packetsSent += int64_t(s.packets);
            t.lostSent += s.packetsLost;
        } else {
            t.bytesReceived += s.bytes;
            t.packetsReceived += int64_t(s.packets);
            t.lostReceived += s.packetsLost;
        }
        // The round trip is not summed: the slowest stream's value stands for all, and negative
        // values are skipped as unmeasured.
        if (s.roundTrip >= 0)
            t.roundTrip = std::max(t.roundTrip, s.roundTrip);
    }
}

// Loss as a share of counted plus lost packets, rounded down: 5 lost beside 95 counted is 500 /
// 100 = 5. A lost count of zero or less gives 0, which also avoids dividing by zero.
int percent(int64_t lost, int64_t packets)
{
    return lost > 0 && packets + lost > 0 ? int(lost * 100 / (packets + lost)) : 0;
}

// The totals into `st`, with the rates since the last call for `key`.
void fill(NetworkStats &st, const Totals &t, RoomImpl::NetworkCount &last)
{
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - last.at).count();
    // The first call for a key has no earlier reading, so it leaves the rates in `st` untouched
    // and only records a baseline.
    if (last.at != Clock::time_point{} && seconds > 0.05) {
        // With 10000 bytes last time and 30000 now, 2 seconds later, the rate is 20000 * 8 / 2 =
        // 80000. Totals can shrink when a connection goes away; std::min then makes the difference
        // 0, where the unsigned subtraction would otherwise wrap to a huge number.
        st.bps_sent = int(double(t.bytesSent - std::min(t.bytesSent, last.sent)) * 8 / seconds);
        st.bps_received =
            int(double(t.bytesReceived - std::min(t.bytesReceived, last.received)) * 8 / seconds);
    }
    // A call within 0.05 s keeps the old baseline, so rapid calls cannot keep resetting it and the
    // next rate covers the whole span.
    if (last.at == Clock::time_point{} || seconds > 0.05) {
        last.sent = t.bytesSent;
        last.received = t.bytesReceived;
        last.at = now;
    }
    st.bytes_sent = int64(t.bytesSent);
    st.bytes_received = int64(t.bytesReceived);
    st.packets_sent = t.packetsSent;
    st.packets_received = t.packetsReceived;
    st.packets_lost_sent = t.lostSent;
    st.packets_lost_received = t.lostReceived;
    st.packets_lost = t.lostSent + t.lostReceived;
    st.lostpercent_sent = percent(t.lostSent, t.packetsSent);
    st.lostpercent_received = percent(t.lostReceived, t.packetsReceived);
    st.lostpercent = percent(st.packets_lost, t.packetsSent + t.packetsReceived);
    // Seconds to milliseconds: 0.25 becomes 250.
    st.rtt = t.roundTrip >= 0 ? int64(t.roundTrip * 1000) : 0;
}

} // namespace

// Looks at each received stream once, then schedules itself again. The joined event starts it once
// per join; a second start in the same join would run two chains side by side.
void RoomImpl::networkWatchLocked(uint64_t generation)
{
    const auto now = std::chrono::steady_clock::now();
    for (const auto &kv : receptions) {
        Reception &r = *kv.second;
        const auto peer = r.peer();
        if (!peer)
            continue;
        const uint64_t count = peer->packetsReceived();
        // Tests for a difference rather than growth, since a new connection may begin counting
        // from a lower number and is still movement.
        if (count != r.lastCount) {
            r.lastCount = count;
            r.lastMove = now;
            r.moved = true;
            if (r.stalled)
                logLine("room %s: %s arrives again", cstr(id), cstr(kv.first));
            r.stalled = false;
            continue;
        }
        // A stream that has never delivered a packet is not reported, and a stalled one is
        // reported once. When packets return, `stalled` is cleared above, so a later silence is
        // reported again.
        if (!r.moved || r.stalled || now - r.lastMove < std::chrono::milliseconds(kStallMs))
            continue;
        r.stalled = true;
        const std::string owner = ownerOf(kv.first);
        const auto m = members.find(owner);
        const std::string name = m == members.end() ? owner : m->second.name;
        const std::string device = kv.first;
        // The interface's media types: 0 audio, 1 video.
        const int type = isMicrophone(suffixOf(device)) ? 0 : 1;
        logLine("room %s: nothing from %s for %d ms", cstr(id), cstr(device), kStallMs);
        slot->notify(0, [owner, name, type, device](IListener *l) {
            l->onStreamKeepAliveTimeoutNotify(owner, name, type, device, 0);
        });
    }
    std::weak_ptr<RoomImpl> weak = weak_from_this();
    // The weak pointer lets the room go while a check is pending. The chain ends by not posting
    // again once the room is closed, in another join or no longer joined; withJoin would not do
    // here, as it also lets a room through that is still joining.
    Dispatcher::instance().post(
        Clock::now() + std::chrono::milliseconds(kWatchMs), [weak, generation] {
            auto room = weak.lock();
            if (!room)
                return;
            std::lock_guard<std::mutex> lock(core().mutex);
            if (room->closed || room->joinGeneration != generation || room->joinState != Joined)
                return;
            room->networkWatchLocked(generation);
        });
}

void RoomImpl::networkRoomStatsLocked(RoomStats &st)
{
    // Sums the connections that exist now. When a stream ends, its bytes leave the totals, so
    // these can fall from one call to the next.
    Totals t;
    for (const auto &kv : sending)
        addPeer(t, kv.second->peer());
    for (const auto &kv : receptions)
        addPeer(t, kv.second->peer());
    fill(st, t, networkCounts[std::string()]);
    // Signalling on the WebSocket; media, once any flows, on UDP.
    st.transport_type = t.packetsSent + t.packetsReceived > 0 ? "udp" : "websocket";
}

// Statistics of one stream, our own from `sending` or another member's from `receptions`. Returns
// false if there is no entry. An entry whose connection is not made yet gives true with zero
// counters.
bool RoomImpl::networkMediaStatsLocked(const std::string &deviceId, MediaStats &st)
{
    std::shared_ptr<Reception> reception;
    const std::string own = ownSuffixLocked(*this, deviceId);
    if (!own.empty()) {
        // An own camera is found under its own suffix; any other own suffix is looked up as
        // "screen1".
        const auto it = sending.find(own.compare(0, 3, "cam") == 0 ? own : "screen1");
        if (it != sending.end())
            reception = it->second;
    } else {
        const auto it = receptions.find(deviceId);
        if (it != receptions.end())
            reception = it->second;
    }
    if (!reception)
        return false;
    Totals t;
    const auto peer = reception->peer();
    addPeer(t, peer);
    fill(st, t, networkCounts[deviceId]);
    // The codec really on the wire, once the connection says.
    const std::string wire = peer ? peer->videoCodec() : std::string();
    // Replaces the codec name already in `st` only when the connection reports one.
    if (!wire.empty())
        st.codec_name = wire;
    return true;
}

// Sets up the handlers for everything the server can tell, then opens the link. They hold the room
// weakly, because the room owns the link and a strong reference would keep both alive.
// `generation` ties them to this join.
void RoomImpl::joinNetworkLocked(const User &user, FuncJoinResult onResult, uint64_t generation)
{
    logLine("room %s: joining as %s (%s) on the room server as room %llu", cstr(id),
            net::printable(user.userId).c_str(), net::printable(user.userName).c_str(),
            static_cast<unsigned long long>(net::janusNumber(id)));
    slot->notify(kDelays.connectingMs, [](IListener *l) { l->onConnectionStatus(cs_connecting); });
    std::weak_ptr<RoomImpl> weak = weak_from_this();

    net::RoomLink::Events events;
    events.joined = [weak, generation, onResult](int result) {
        withJoin(weak, generation, [&](RoomImpl &r) {
            // Only the first result counts; one that comes after the join has been settled is
            // ignored.
            if (r.joinState != Joining)
                return;
            if (result == kOk) {
                // Set before the rest: the watch started below goes on only in a room that is
                // Joined.
                r.joinState = Joined;
                r.roomTraffic = Traffic();
                r.mediaTraffic.clear();
                logLine("room %s: joined", cstr(r.id));
                r.networkWatchLocked(r.joinGeneration);
                r.scheduleConditionsLocked(core().scenario);
                r.networkPublishLocked("data1", "data", 0, 0, 0, 0);
            } else {
                // Idle and the raised generation each make withJoin turn away further events of
                // this link.
                r.joinState = Idle;
                r.link.reset();
                ++r.joinGeneration;
                logLine("room %s: join failed with %d", cstr(r.id), result);
            }
            r.slot->notify(0, [result](IListener *l) {
                l->onConnectionStatus(result == kOk ? cs_connected : cs_connectFailed);
            });
            r.slot->notify(0, [result](IListener *l) { l->onJoinResult(result); });
            if (result == kOk)
                r.slot->notify(0, [](IListener *l) { l->onRoomStatusNotify(rs_opening); });
            // Posted after the listeners' notifications, to the room's channel, instead of being
            // called here: the engine mutex is held, and a callback that entered the engine again
            // would block on it.
            if (onResult)
                r.slot->channel.post(0, [onResult, result] { onResult(result); });
        });
    };
    events.memberJoined = [weak, generation](const std::string &memberId, const std::string &name) {
        withJoin(weak, generation, [&](RoomImpl &r) {
            // Members count only once the join has succeeded, and a repeated announcement does not
            // replace the known entry or its name.
            if (r.joinState != Joined || r.members.count(memberId))
                return;
            Member m;
            m.id = memberId;
            m.name = name.empty() ? memberId : name;
            r.members[memberId] = m;
            logLine("room %s: member %s (%s) joined", cstr(r.id), cstr(memberId),
                    net::printable(m.name).c_str());
        });
    };
    // Another member's departure is told by its streams ending (and a log
    // line); onLeaveIndication is for our own.
    events.memberLeft = [weak, generation](const std::string &memberId) {
        withJoin(weak, generation, [&](RoomImpl &r) {
            // What was received of the member ends with it.
            const std::string prefix = memberId + "#";
            for (auto it = r.receptions.begin(); it != r.receptions.end();) {
                // The prefix includes '#', so "al" leaving does not touch "alice#mic1". Only
                // microphone and data streams are ended in this loop; camera and screen entries
                // are passed over.
                if (it->first.compare(0, prefix.size(), prefix) == 0 &&
                    alwaysReceived(suffixOf(it->first))) {
                    // Comes before the erase, because the id passed is the map's own key, which
                    // the erase destroys. The erase then returns the next valid iterator.
                    r.link->unsubscribe(it->first);
                    it = r.receptions.erase(it);
                } else {
                    ++it;
                }
            }
            r.memberLeaveLocked(memberId);
        });
    };
    events.streamPublished = [weak, generation](const net::StreamInfo &info) {
        withJoin(weak, generation, [&](RoomImpl &r) {
            // The owner has to be known first, since its name becomes part of the stream's name
            // below. A second announcement of the same stream is ignored, which keeps the existing
            // reception and its connection.
            if (r.joinState != Joined || !r.members.count(info.owner) ||
                r.receptions.count(info.id))
                return;
            auto reception = std::make_shared<Reception>();
            // Entered before networkSubscribeLocked is called, which finds the reception in this
            // map and does nothing without it.
            r.receptions[info.id] = reception;
            if (isData(info.suffix)) {
                r.networkSubscribeLocked(info.id);
                return;
            }
            if (isMicrophone(info.suffix)) {
                // Played and measured as it arrives.
                reception->audio = makeAudioRelay();
                r.memberMicLocked(info.owner, true);
                // Must follow the creation of the relay, as subscribing copies reception->audio
                // into the connection's options. Cameras and screens, below, are only listed here
                // and not subscribed.
                r.networkSubscribeLocked(info.id);
                return;
            }
            const bool isScreen = isScreenSuffix(info.suffix);
            RemoteStream s;
            s.id = info.id;
            // Whose it is, by the nickname its owner joined with.
            s.name = r.members[info.owner].name + ": " + info.name;
            s.owner = info.owner;
            // As announced, within what any stream may be.
            const StreamFormat f = clampFormat(info.width, info.height, info.fps, {320, 240, 30});
            s.width = f.width;
            s.height = f.height;
            s.fps = f.fps;
            // Anything other than "h264" or "vp9", including no codec at all, is taken as VP8.
            s.codec = info.codec == "h264"  ? codec_h264
                      : info.codec == "vp9" ? codec_vp9
                                            : codec_vp8;
            // The source is created before any connection exists and each subscription makes a new
            // one, so it is given a way to ask for the current connection. Its lambda shares the
            // reception, which thus outlives its entry in `receptions` if the source does.
            s.source = media::makeReceivedSource([reception] { return reception->peer(); }, s.width,
                                                 s.height, s.fps, "room " + r.id + ": " + s.id);
            r.remoteStreams(isScreen).addRemoteLocked(s, 0);
            logLine("room %s: member %s published %s %s \"%s\" (%dx%d@%d)", cstr(r.id),
                    cstr(info.owner), isScreen ? "screen" : "camera", cstr(s.id),
                    net::printable(s.name).c_str(), s.width, s.height, s.fps);
        });
    };
    events.streamUnpublished = [weak, generation](const std::string &streamId) {
        withJoin(weak, generation, [&](RoomImpl &r) {
            if (!r.receptions.count(streamId))
                return;
            const std::string suffix = suffixOf(streamId);
            if (isData(suffix)) {
                r.link->unsubscribe(streamId);
            } else if (isMicrophone(suffix)) {
                r.link->unsubscribe(streamId);
                r.memberMicLocked(RoomImpl::ownerOf(streamId), false);
            } else {
                r.removeRemoteLocked(isScreenSuffix(suffix), streamId, 0);
            }
            // Erased last: networkUnsubscribeLocked ignores a stream that has no entry here.
            r.receptions.erase(streamId);
        });
    };
    // The room ends for us: the server closed it, removed us or went away.
    auto ended = [weak, generation](Result reason) {
        withJoin(weak, generation, [&](RoomImpl &r) {
            // This and wasJoined are read before stopEverythingLocked, so the notifications below
            // describe the state in which the end came.
            const std::string self = r.localUserId;
            const bool wasJoined = r.joinState == Joined;
            r.stopEverythingLocked();
            logLine("room %s: %s", cstr(r.id),
                    reason == kErrRoomClosed        ? "closed on the room server"
                    : reason == kErrRemovedFromRoom ? "the room server removed us"
                                                    : "the room server is gone");
            // A lost server says nothing about the room itself, so rs_closed is told only when the
            // room was closed or we were removed.
            if (reason != kErrServerLost)
                r.slot->notify(0, [](IListener *l) { l->onRoomStatusNotify(rs_closed); });
            r.slot->notify(0, [](IListener *l) { l->onConnectionStatus(cs_connectFailed); });
            // Someone already in the room hears that they left; someone still joining gets the
            // reason as the join's result instead.
            if (wasJoined)
                r.slot->notify(
                    0, [reason, self](IListener *l) { l->onLeaveIndication(reason, self); });
            else
                r.slot->notify(0, [reason](IListener *l) { l->onJoinResult(reason); });
        });
    };
    events.closed = [ended] { ended(kErrRoomClosed); };
    events.lost = [ended] { ended(kErrServerLost); };
    events.removed = [ended] { ended(kErrRemovedFromRoom); };
    // The handlers wait for the engine mutex held here, so by the time one acts on the room,
    // `link` has been assigned; the joined handler relies on that when it publishes "data1".
    link = net::RoomLink::join(id, user.userId, user.userName, std::move(events));
}

} // namespace standin
