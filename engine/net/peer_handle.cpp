/*
 * Runs one plugin handle on the Janus server from attach to detach, with the WebRTC connection
 * that belongs to it. A publisher makes its connection as soon as the handle is attached and sends
 * its offer; a subscriber joins first and makes its connection from the server's offer. Both end
 * up in onServerDescription(), and the later "webrtcup" event makes tell() report success.
 * Failures go through tell() too, and since it empties what it calls, each waiting callback hears
 * one result. The flag `ended` is final: answers and events that arrive after it change nothing
 * more.
 */
#include "net_p.h"

#include <algorithm>

#include "core/errors.h"
#include "core/log.h"

namespace standin {
namespace net {

namespace {

// An offer or answer worth handing to the connection: a session
// description of bounded size with at least one media line.
bool plausibleSdp(const std::string &sdp)
{
    // The limit is 262144 bytes. The "\nm=" test needs the media line to begin a line of its own,
    // so "m=" inside another line does not count.
    return sdp.size() <= size_t(256) * 1024 && sdp.compare(0, 3, "v=0") == 0 &&
           sdp.find("\nm=") != std::string::npos;
}

// How long a stream's connection may take, from the first request to the
// server's word that its media is up.
constexpr int kConnectMs = 10000;

} // namespace

// Stops the deadline and hands the result to the outcome and to those waiting in carry(). The
// callbacks are taken out of the members before they run, so a callback that leads back here
// cannot be told twice.
void PeerHandle::tell(int code)
{
    connectDeadline.reset();
    if (outcome) {
        auto d = std::move(outcome);
        outcome = nullptr;
        d(code);
    }
    auto waiting = std::move(waitingOutcomes);
    waitingOutcomes.clear();
    for (const auto &told : waiting)
        told(code);
}

// Adds a stream to the shared data connection. Which way it goes depends on how far start() has
// come: before the join it only needs to be in `carried`, afterwards it takes a "subscribe"
// request of its own. For feed 7 that request lists the streams as [{"feed": 7}].
void PeerHandle::carry(const std::string &streamId, uint64_t stream,
                       const std::function<void(int)> &told)
{
    carried.emplace_back(streamId, stream);
    auto c = client.lock();
    if (ended || !c) {
        if (told)
            told(ended ? kErrMediaFailed : kErrServerLost);
        return;
    }
    // Before the join has gone, the stream goes with it.
    if (!joinSent) {
        // The media cannot be up before the join, so the result waits for the tell() that reports
        // on the whole connection.
        if (told)
            waitingOutcomes.push_back(told);
        return;
    }
    auto self = shared_from_this();
    Json body = {{"request", "subscribe"}, {"streams", Json::array({Json{{"feed", stream}}})}};
    c->message(handle, std::move(body), [self, told, streamId](const Json *reply, int rc) {
        std::string reason;
        const int janus = rc ? 0 : janusErrorCode(reply, &reason);
        if (rc || janus) {
            logLine("network: %s: %s refused: %d %s", self->logName.c_str(), streamId.c_str(),
                    janus, printable(reason).c_str());
            if (told)
                told(rc ? rc : kErrMediaFailed);
            return;
        }
        if (!told)
            return;
        // While the request was out, the media may have come up or the handle may have ended. The
        // tell() for that has already run, so a callback queued now could wait for good; only a
        // connection still being made may queue it.
        if (self->mediaUp)
            told(kOk);
        else if (self->ended)
            told(kErrMediaFailed);
        else
            self->waitingOutcomes.push_back(told);
    });
}

// True means the connection is still needed, false that the caller should close it. With feeds 7
// and 9 carried, dropping the first sends "unsubscribe" for 7 and returns true; dropping the
// second sends nothing and returns false, as closing the handle ends it. Before the join has gone,
// erasing the entry is enough, because the join is built from `carried`.
bool PeerHandle::drop(const std::string &streamId)
{
    const auto it = std::find_if(carried.begin(), carried.end(),
                                 [&](const auto &s) { return s.first == streamId; });
    if (it == carried.end())
        return !carried.empty();
    // Copied before the erase, which invalidates `it`.
    const uint64_t stream = it->second;
    carried.erase(it);
    auto c = client.lock();
    if (carried.empty() || ended || !c || !handle || !joinSent)
        return !carried.empty();
    // A publisher gone the server drops by itself; asking again is
    // answered as no change.
    c->message(handle,
               {{"request", "unsubscribe"}, {"streams", Json::array({Json{{"feed", stream}}})}},
               nullptr);
    return true;
}

// Repeated calls do nothing, which the rooms rely on when several data streams share this handle.
// `ended` is set first, so whatever the steps below set off finds the handle closed already.
void PeerHandle::close()
{
    if (ended)
        return;
    ended = true;
    auto c = client.lock();
    if (c && handle)
        c->detach(handle);
    handle = 0;
    peer.reset();
    tell(kErrMediaFailed);
    logLine("network: %s closed", logName.c_str());
}

// The real code is told before close(), whose own tell(kErrMediaFailed) then finds no callback
// left.
void PeerHandle::fail(int code, const std::string &why)
{
    if (ended)
        return;
    logLine("network: %s failed with %d: %s", logName.c_str(), code, why.c_str());
    tell(code);
    close();
}

// Every way out before the attach sets `ended` and tells the outcome, so a caller can get its
// result before start() returns.
void PeerHandle::start()
{
    auto c = client.lock();
    if (!c || !c->ready()) {
        ended = true;
        tell(kErrServerLost);
        return;
    }
    iceAddress = c->localAddress();
    // Janus gathers no candidates on loopback: a server reached over it
    // carries rooms but no media, and nothing is tried.
    if (iceAddress.compare(0, 4, "127.") == 0) {
        logLine("network: %s not started: the server is reached over loopback, where it has no "
                "media address (use this machine's own address in the site)",
                logName.c_str());
        ended = true;
        tell(kErrMediaFailed);
        return;
    }
    // The timer holds the handle weakly, so a pending deadline does not keep a dropped connection
    // alive.
    std::weak_ptr<PeerHandle> weak = shared_from_this();
    connectDeadline = signalling().addTimer(kConnectMs, [weak] {
        auto self = weak.lock();
        if (!self)
            return false;
        self->connectDeadline.reset(); // safe from its own call
        self->fail(kErrMediaFailed, std::string("no media connection with the server within ") +
                                        std::to_string(kConnectMs) + " ms" +
                                        (self->remoteDescriptionSet
                                             ? " (its media address and ours, " + self->iceAddress +
                                                   ", do not reach each other)"
                                             : " (the descriptions were not exchanged)"));
        return false;
    });
    auto self = shared_from_this();
    c->attach("janus.plugin.videoroom", [self](uint64_t h, int code) {
        auto cl = self->client.lock();
        // close() may have run while the attach was under way. It had no handle number to detach
        // then, so the handle that arrives late is given back here.
        if (self->ended || !cl) {
            if (h && cl)
                cl->detach(h);
            return;
        }
        if (code) {
            self->ended = true;
            self->tell(code);
            return;
        }
        self->handle = h;
        // Watched before the join or the offer goes out, so that events these bring about find a
        // receiver.
        cl->watch(
            h, [self](const Json *msg) { self->onEvent(msg); },
            [self] {
                self->ended = true;
                self->handle = 0;
                self->peer.reset();
                self->tell(kErrServerLost);
            });
        if (self->publisher) {
            self->makePeer(); // its offer follows
            return;
        }
        // A plain subscriber asks for its one feed. The data subscriber asks for all it carries by
        // now, including streams that carry() added while the attach was under way.
        Json streams = Json::array();
        if (!self->carriesData)
            streams.push_back({{"feed", self->feed}});
        for (const auto &stream : self->carried)
            streams.push_back({{"feed", stream.second}});
        Json body = {{"request", "join"},
                     {"ptype", "subscriber"},
                     {"room", self->room},
                     {"streams", std::move(streams)}};
        // From here on carry() and drop() must send requests of their own, as the list in the join
        // is fixed.
        self->joinSent = true;
        cl->message(h, std::move(body),
                    [self](const Json *reply, int rc) { self->onServerDescription(reply, rc); });
    });
}

// Used by a publisher right after the attach and by a subscriber once the offer is there. The
// callbacks hold this handle weakly: it owns the peer, and a peer holding it strongly in return
// would keep both alive forever.
void PeerHandle::makePeer()
{
    std::weak_ptr<PeerHandle> weak = shared_from_this();
    PeerCallbacks callbacks;
    callbacks.description = [weak](const std::string &type, const std::string &sdp) {
        signalling().post([weak, type, sdp] {
            if (auto self = weak.lock())
                self->sendDescription(type, sdp);
        });
    };
    callbacks.candidate = [weak](int mline, const std::string &candidate) {
        signalling().post([weak, mline, candidate] {
            if (auto self = weak.lock())
                self->sendCandidate(mline, candidate);
        });
    };
    // Before the media is up a failure is the stream's outcome; after, the
    // connection carries on as far as it can, and the log says why not.
    callbacks.failed = [weak](const std::string &why) {
        signalling().post([weak, why] {
            auto self = weak.lock();
            if (!self)
                return;
            if (self->outcome)
                self->fail(kErrMediaFailed, why);
            else
                logLine("network: %s: %s", self->logName.c_str(), why.c_str());
        });
    };
    std::string why;
    peer = maker ? maker(iceAddress, callbacks, &why) : nullptr;
    if (!peer) {
        fail(kErrMediaFailed, "cannot start: " + why);
        return;
    }
    // A bitrate of 0 leaves the connection's own default; subscribers keep 0.
    if (bitrate > 0)
        peer->setBitrate(bitrate);
}

void PeerHandle::sendDescription(const std::string &type, const std::string &sdp)
{
    auto c = client.lock();
    if (ended || !c)
        return;
    Json body = publisher ? Json{{"request", "joinandconfigure"},
                                 {"ptype", "publisher"},
                                 {"room", room},
                                 {"id", feed},
                                 {"display", display},
                                 {"bitrate", bitrate}}
                          : Json{{"request", "start"}, {"room", room}};
    auto self = shared_from_this();
    // The reply to a publisher carries the server's answer and goes on to onServerDescription(). A
    // subscriber's reply only matters when it is a refusal.
    c->message(handle, std::move(body), type, sdp, [self](const Json *reply, int rc) {
        if (self->publisher) {
            self->onServerDescription(reply, rc);
            return;
        }
        std::string reason;
        const int janus = rc ? 0 : janusErrorCode(reply, &reason);
        if (rc || janus)
            self->fail(rc ? rc : kErrMediaFailed,
                       "the server refused our answer: " + std::to_string(janus) + " " +
                           printable(reason));
    });
    // Must be set before the loop: while it is false, sendCandidate() appends to the very vector
    // being walked.
    descriptionSent = true;
    for (const auto &p : candidatesToSend)
        sendCandidate(p.first, p.second);
    candidatesToSend.clear();
}

// Takes the answer to a publisher's offer, or the offer that a subscriber's join brings. The type
// must match the role, so an offer sent to a publisher fails the stream.
void PeerHandle::onServerDescription(const Json *reply, int code)
{
    if (ended)
        return;
    std::string reason;
    const int janus = code ? 0 : janusErrorCode(reply, &reason);
    if (code || janus) {
        // 436: a publisher of that id is in the room already.
        fail(code ? code : kErrMediaFailed,
             "the server refused it: " + std::to_string(janus) + " " + printable(reason));
        return;
    }
    const Json *jsep = memberObject(reply, "jsep");
    const std::string type = memberString(jsep, "type");
    const std::string sdp = memberString(jsep, "sdp");
    const char *expected = publisher ? "answer" : "offer";
    if (type != expected || !plausibleSdp(sdp)) {
        fail(kErrMediaFailed, std::string("the server's ") + expected +
                                  (jsep ? " is no usable session description" : " is missing"));
        return;
    }
    // makePeer() reports its own failure through fail(), so a null peer needs no more than a
    // return.
    if (!publisher) {
        makePeer();
        if (!peer)
            return;
    }
    remoteDescriptionSet = true;
    peer->setRemoteDescription(type, sdp);
    if (publisher)
        logLine("network: %s taken by the server", logName.c_str());
}

void PeerHandle::sendCandidate(int mline, const std::string &candidate)
{
    auto c = client.lock();
    if (ended || !c || !handle)
        return;
    if (!descriptionSent) {
        candidatesToSend.emplace_back(mline, candidate);
        return;
    }
    c->send("trickle", {{"candidate", {{"candidate", candidate}, {"sdpMLineIndex", mline}}}},
            handle, nullptr);
}

// Candidates that come before there is a peer are dropped, as are end markers ("completed") and
// media line indexes outside 0 to 1023.
void PeerHandle::onEvent(const Json *msg)
{
    if (ended)
        return;
    const std::string verb = memberString(msg, "janus");
    if (verb == "trickle") {
        const Json *cand = memberObject(msg, "candidate");
        int64_t mline = 0;
        if (peer && cand && !hasMember(cand, "completed") &&
            memberInteger(cand, "sdpMLineIndex", 0, 1023, &mline))
            peer->addRemoteCandidate(int(mline), memberString(cand, "candidate"));
    } else if (verb == "webrtcup") {
        // Only the answer set makes a connection that can be up.
        if (mediaUp || !remoteDescriptionSet)
            return;
        // Set before tell(), so that a carry() answered later reports at once instead of queueing.
        mediaUp = true;
        logLine("network: %s connected", logName.c_str());
        tell(kOk);
    } else if (verb == "hangup") {
        const std::string reason = printable(memberString(msg, "reason"));
        if (outcome)
            fail(kErrMediaFailed, "the server hung up: " + reason);
        else
            logLine("network: %s hung up: %s", logName.c_str(), reason.c_str());
    }
}

// The value is kept whatever the stage. Set before the peer exists, it is applied by makePeer()
// and goes out in the "joinandconfigure" request; only after that request is a separate
// "configure" needed.
void PeerHandle::setBitrate(int bitsPerSecond)
{
    bitrate = bitsPerSecond;
    if (peer)
        peer->setBitrate(bitsPerSecond);
    // The server's receiver estimate (REMB) follows the publisher's
    // bitrate: told, it lets the encoder have what was asked.
    auto c = client.lock();
    if (c && handle && descriptionSent)
        c->message(handle, {{"request", "configure"}, {"bitrate", bitsPerSecond}}, nullptr);
}

} // namespace net
} // namespace standin
