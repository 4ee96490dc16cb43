#include "net.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "client.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/one_shot.h"

namespace standin {
namespace net {

namespace {

constexpr uint64_t kDirectLimit = uint64_t(1) << 52;

// Loop thread only.
std::shared_ptr<Client> &currentClient()
{
    static std::shared_ptr<Client> *client = new std::shared_ptr<Client>;
    return *client;
}

std::atomic<bool> g_ready{false};
std::atomic<int> g_keepalives{0};

// Displays carry what the server's records do not: a member's own user id
// beside its nickname ("<nickname><mark><user id>"), and, for the
// publisher of each of its streams, the owner, the suffix, the size
// ("640x480x30") and the stream's name, each after the mark
// ("<mark><owner><mark><suffix><mark><size><mark><name>"). The mark is one
// no person types (U+2063, an invisible separator; JSON takes no control
// characters). None of it is believed unless the server's own id for the
// participant, which it keeps unique in the room, is the one the text
// gives: janusNumber of the user id, of "<owner>#<suffix>".
const std::string kStreamMark = "\u2063";

std::string streamDisplay(const StreamInfo &info)
{
    const std::string &m = kStreamMark;
    return m + info.owner + m + info.suffix + m + std::to_string(info.width) + "x" +
           std::to_string(info.height) + "x" + std::to_string(info.fps) + m + info.name;
}

// "640x480x30": each figure 0 to 99999, else all three 0.
void parseSize(const std::string &text, StreamInfo *info)
{
    int figures[3] = {0, 0, 0};
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = at;
        while (end < text.size() && end - at < 6 && text[end] >= '0' && text[end] <= '9')
            ++end;
        const bool last = i == 2;
        if (end == at || end - at > 5 || (last ? end != text.size() : text[end] != 'x'))
            return;
        figures[i] = std::stoi(text.substr(at, end - at));
        at = end + 1;
    }
    info->width = figures[0];
    info->height = figures[1];
    info->fps = figures[2];
}

bool parseStreamDisplay(const std::string &display, StreamInfo *info)
{
    if (display.compare(0, kStreamMark.size(), kStreamMark) != 0)
        return false;
    std::vector<std::string> parts;
    size_t at = kStreamMark.size();
    for (int i = 0; i < 3; ++i) {
        const size_t next = display.find(kStreamMark, at);
        if (next == std::string::npos)
            return false;
        parts.push_back(display.substr(at, next - at));
        at = next + kStreamMark.size();
    }
    info->owner = parts[0];
    info->suffix = parts[1];
    info->name = display.substr(at);
    info->id = info->owner + "#" + info->suffix;
    parseSize(parts[2], info);
    return !info->owner.empty() && !info->suffix.empty();
}

// A suffix of ours: letters, digits and ":._-/" ("cam1", "dev:/dev/video0").
bool plainSuffix(const std::string &suffix)
{
    if (suffix.empty() || suffix.size() > 128)
        return false;
    for (char c : suffix) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == ':' || c == '.' || c == '_' || c == '-' ||
                        c == '/';
        if (!ok)
            return false;
    }
    return true;
}

// An offer or answer worth handing to the connection: a session
// description of bounded size with at least one media line.
bool plausibleSdp(const std::string &sdp)
{
    return sdp.size() <= size_t(256) * 1024 && sdp.compare(0, 3, "v=0") == 0 &&
           sdp.find("\nm=") != std::string::npos;
}

// How long a stream's connection may take, from the first request to the
// server's word that its media is up.
constexpr int kConnectMs = 10000;

// One plugin handle carrying one WebRTC connection: a publisher of one of
// our streams, or a subscriber to one stream of someone else. Loop thread
// only; the connection's callbacks are posted here. Its outcome (`done`)
// is told once: 0 when the server says the media is up ("webrtcup"),
// otherwise the code of what stood in the way.
struct PeerHandle : std::enable_shared_from_this<PeerHandle> {
    std::weak_ptr<Client> client;
    uint64_t room = 0;
    uint64_t feed = 0; // ours (publisher) or the one received (subscriber)
    std::string display;
    std::string what; // for the log
    bool publisher = true;
    PeerMaker maker;
    int bitrate = 0;
    std::function<void(int)> done;

    uint64_t handle = 0;
    bool over = false;
    bool described = false; // our description has gone to the server
    bool answered = false;  // the server's description is set
    bool up = false;        // the server says the media is up
    std::vector<std::pair<int, std::string>> pending;
    std::shared_ptr<Peer> peer;
    std::string iceAddress;
    glib::AttachedSource bound;

    void start();
    void finish(int code);
    void fail(int code, const std::string &why);
    void close();
    void makePeer();
    void onEvent(JsonObject *msg);
    void sendCandidate(int mline, const std::string &candidate);
    void described_(const std::string &type, const std::string &sdp);
    void answered_(JsonObject *reply, int code);
};

void PeerHandle::finish(int code)
{
    bound.reset();
    if (done) {
        auto d = std::move(done);
        done = nullptr;
        d(code);
    }
}

void PeerHandle::close()
{
    if (over)
        return;
    over = true;
    auto c = client.lock();
    if (c && handle)
        c->detach(handle);
    handle = 0;
    peer.reset();
    finish(kErrMediaFailed);
    logLine("network: %s closed", what.c_str());
}

void PeerHandle::fail(int code, const std::string &why)
{
    if (over)
        return;
    logLine("network: %s failed with %d: %s", what.c_str(), code, why.c_str());
    finish(code);
    close();
}

void PeerHandle::start()
{
    auto c = client.lock();
    if (!c || !c->ready()) {
        over = true;
        finish(kErrServerLost);
        return;
    }
    iceAddress = c->localAddress();
    // Janus gathers no candidates on loopback: a server reached over it
    // carries rooms but no media, and nothing is tried.
    if (iceAddress.compare(0, 4, "127.") == 0) {
        logLine("network: %s not started: the server is reached over loopback, where it has no "
                "media address (use this machine's own address in the site)",
                what.c_str());
        over = true;
        finish(kErrMediaFailed);
        return;
    }
    std::weak_ptr<PeerHandle> weak = shared_from_this();
    bound = signalling().addTimer(kConnectMs, [weak] {
        auto self = weak.lock();
        if (!self)
            return false;
        self->bound.reset(); // safe from its own call
        self->fail(kErrMediaFailed,
                   std::string("no media connection with the server within ") +
                       std::to_string(kConnectMs) + " ms" +
                       (self->answered ? " (its media address and ours, " + self->iceAddress +
                                             ", do not reach each other)"
                                       : " (the descriptions were not exchanged)"));
        return false;
    });
    auto self = shared_from_this();
    c->attach("janus.plugin.videoroom", [self](uint64_t h, int code) {
        auto cl = self->client.lock();
        if (self->over || !cl) {
            if (h && cl)
                cl->detach(h);
            return;
        }
        if (code) {
            self->over = true;
            self->finish(code);
            return;
        }
        self->handle = h;
        cl->watch(
            h, [self](JsonObject *msg) { self->onEvent(msg); },
            [self] {
                self->over = true;
                self->handle = 0;
                self->peer.reset();
                self->finish(kErrServerLost);
            });
        if (self->publisher) {
            self->makePeer(); // its offer follows
            return;
        }
        JsonObject *body = json_object_new();
        json_object_set_string_member(body, "request", "join");
        json_object_set_string_member(body, "ptype", "subscriber");
        json_object_set_int_member(body, "room", gint64(self->room));
        JsonArray *streams = json_array_new();
        JsonObject *stream = json_object_new();
        json_object_set_int_member(stream, "feed", gint64(self->feed));
        json_array_add_object_element(streams, stream);
        json_object_set_array_member(body, "streams", streams);
        cl->message(h, body, [self](JsonObject *reply, int rc) { self->answered_(reply, rc); });
    });
}

void PeerHandle::makePeer()
{
    std::weak_ptr<PeerHandle> weak = shared_from_this();
    PeerCallbacks callbacks;
    callbacks.description = [weak](const std::string &type, const std::string &sdp) {
        signalling().post([weak, type, sdp] {
            if (auto self = weak.lock())
                self->described_(type, sdp);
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
            if (self->done)
                self->fail(kErrMediaFailed, why);
            else
                logLine("network: %s: %s", self->what.c_str(), why.c_str());
        });
    };
    std::string why;
    peer = maker ? maker(iceAddress, callbacks, &why) : nullptr;
    if (!peer) {
        fail(kErrMediaFailed, "cannot start: " + why);
        return;
    }
    if (bitrate > 0)
        peer->setBitrate(bitrate);
}

void PeerHandle::described_(const std::string &type, const std::string &sdp)
{
    auto c = client.lock();
    if (over || !c)
        return;
    JsonObject *body = json_object_new();
    if (publisher) {
        json_object_set_string_member(body, "request", "joinandconfigure");
        json_object_set_string_member(body, "ptype", "publisher");
        json_object_set_int_member(body, "room", gint64(room));
        json_object_set_int_member(body, "id", gint64(feed));
        json_object_set_string_member(body, "display", display.c_str());
        json_object_set_int_member(body, "bitrate", gint64(bitrate));
    } else {
        json_object_set_string_member(body, "request", "start");
        json_object_set_int_member(body, "room", gint64(room));
    }
    auto self = shared_from_this();
    c->message(handle, body, type, sdp, [self](JsonObject *reply, int rc) {
        if (self->publisher) {
            self->answered_(reply, rc);
            return;
        }
        std::string reason;
        const int janus = rc ? 0 : janusErrorCode(reply, &reason);
        if (rc || janus)
            self->fail(rc ? rc : kErrMediaFailed,
                       "the server refused our answer: " + std::to_string(janus) + " " +
                           printable(reason));
    });
    described = true;
    for (const auto &p : pending)
        sendCandidate(p.first, p.second);
    pending.clear();
}

void PeerHandle::answered_(JsonObject *reply, int code)
{
    if (over)
        return;
    std::string reason;
    const int janus = code ? 0 : janusErrorCode(reply, &reason);
    if (code || janus) {
        // 436: a publisher of that id is in the room already.
        fail(code ? code : kErrMediaFailed,
             "the server refused it: " + std::to_string(janus) + " " + printable(reason));
        return;
    }
    JsonObject *jsep = memberObject(reply, "jsep");
    const std::string type = memberString(jsep, "type");
    const std::string sdp = memberString(jsep, "sdp");
    const char *expected = publisher ? "answer" : "offer";
    if (type != expected || !plausibleSdp(sdp)) {
        fail(kErrMediaFailed, std::string("the server's ") + expected +
                                  (jsep ? " is no usable session description" : " is missing"));
        return;
    }
    if (!publisher) {
        makePeer();
        if (!peer)
            return;
    }
    answered = true;
    peer->setRemoteDescription(type, sdp);
    if (publisher)
        logLine("network: %s taken by the server", what.c_str());
}

void PeerHandle::sendCandidate(int mline, const std::string &candidate)
{
    auto c = client.lock();
    if (over || !c || !handle)
        return;
    if (!described) {
        pending.emplace_back(mline, candidate);
        return;
    }
    JsonObject *body = json_object_new();
    JsonObject *cand = json_object_new();
    json_object_set_string_member(cand, "candidate", candidate.c_str());
    json_object_set_int_member(cand, "sdpMLineIndex", mline);
    json_object_set_object_member(body, "candidate", cand);
    c->send("trickle", body, handle, nullptr);
}

void PeerHandle::onEvent(JsonObject *msg)
{
    if (over)
        return;
    const std::string verb = memberString(msg, "janus");
    if (verb == "trickle") {
        JsonObject *cand = memberObject(msg, "candidate");
        int64_t mline = 0;
        if (peer && cand && !json_object_has_member(cand, "completed") &&
            memberInteger(cand, "sdpMLineIndex", 0, 1023, &mline))
            peer->addRemoteCandidate(int(mline), memberString(cand, "candidate"));
    } else if (verb == "webrtcup") {
        // Only the answer set makes a connection that can be up.
        if (up || !answered)
            return;
        up = true;
        logLine("network: %s connected", what.c_str());
        finish(kOk);
    } else if (verb == "hangup") {
        const std::string reason = printable(memberString(msg, "reason"));
        if (done)
            fail(kErrMediaFailed, "the server hung up: " + reason);
        else
            logLine("network: %s hung up: %s", what.c_str(), reason.c_str());
    }
}

} // namespace

uint64_t janusNumber(const std::string &id)
{
    bool decimal = !id.empty() && id.size() <= 16 && id[0] != '0';
    for (char c : id)
        decimal = decimal && c >= '0' && c <= '9';
    if (decimal) {
        const uint64_t v = std::stoull(id);
        if (v < kDirectLimit)
            return v;
    }
    uint64_t h = 1469598103934665603ull;
    for (char c : id) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return kDirectLimit | (h & (kDirectLimit - 1));
}

namespace {

// The session's settings while the engine is initialised on a server, so
// that a session lost is opened anew by the next join. Loop thread only.
struct SessionPlan {
    bool configured = false;
    Client::Settings settings;
    std::function<void()> lost;
    bool reopening = false;
    std::vector<std::function<void(const std::shared_ptr<Client> &, int)>> waiting;
};

SessionPlan &plan()
{
    static SessionPlan *p = new SessionPlan;
    return *p;
}

// Makes the current client and opens it; `done` with its code.
void startClient(const Client::Settings &settings, const std::function<void(int)> &done)
{
    auto client = std::make_shared<Client>(settings);
    currentClient() = client;
    g_ready = false;
    g_keepalives = 0;
    std::weak_ptr<Client> weak = client;
    client->onLost = [weak] {
        auto c = weak.lock();
        if (!c || currentClient() != c)
            return;
        g_ready = false;
        logLine("network: session lost");
        if (plan().lost)
            plan().lost();
    };
    // Answered even when close() came first: the engine then reports the
    // init (or the join) as cancelled.
    client->open([weak, done](int code) {
        auto c = weak.lock();
        g_ready = code == kOk && c && currentClient() == c;
        done(code);
    });
}

// Runs `then` with an open session: the current one, or one opened anew
// with the settings of init when it was lost. Loop thread only.
void withSession(const std::function<void(const std::shared_ptr<Client> &, int)> &then)
{
    auto c = currentClient();
    if (c && c->ready()) {
        then(c, kOk);
        return;
    }
    SessionPlan &p = plan();
    if (!p.configured) {
        then(nullptr, kErrServerLost);
        return;
    }
    p.waiting.push_back(then);
    if (p.reopening)
        return;
    p.reopening = true;
    logLine("network: opening a new session with the room server");
    startClient(p.settings, [](int code) {
        SessionPlan &q = plan();
        q.reopening = false;
        auto waiting = std::move(q.waiting);
        q.waiting.clear();
        logLine("network: the new session %s (%d)", code == kOk ? "is open" : "failed", code);
        const auto client = code == kOk ? currentClient() : nullptr;
        for (const auto &w : waiting)
            w(client, code);
    });
}

} // namespace

void open(const std::string &site, const std::string &accessKey, const std::string &secretKey,
          const std::function<void(int)> &done, const std::function<void()> &lost)
{
    Client::Settings settings;
    settings.url = site;
    settings.token = accessKey;
    settings.apiSecret = secretKey;
    signalling().post([settings, done, lost] {
        SessionPlan &p = plan();
        p.configured = true;
        p.settings = settings;
        p.lost = lost;
        startClient(settings, [done](int code) {
            // An init that failed keeps nothing, its keys least of all.
            if (code != kOk) {
                plan().configured = false;
                plan().settings = Client::Settings();
            }
            done(code);
        });
    });
}

void close()
{
    auto done = std::make_shared<OneShot>();
    auto finish = [done] { done->set(); };
    signalling().post([finish] {
        plan().configured = false;
        plan().settings = Client::Settings();
        plan().lost = nullptr;
        std::shared_ptr<Client> client = std::move(currentClient());
        currentClient().reset();
        g_ready = false;
        if (!client) {
            finish();
            return;
        }
        // The client lives until its socket has closed.
        client->close([client, finish]() mutable {
            finish();
            signalling().post([client]() mutable { client.reset(); });
        });
    });
    if (!done->waitFor(std::chrono::seconds(5))) {
        logLine("network: the session did not close in time");
        return;
    }
    // What the close left to the loop (the client going, with the
    // connections it still held) is done before uninit returns: a process
    // that ends at once must not end while their pipelines still run.
    auto gone = std::make_shared<OneShot>();
    signalling().post([gone] { gone->set(); });
    gone->waitFor(std::chrono::seconds(5));
    logLine("network: session closed");
}

bool plainUserId(const std::string &id)
{
    if (id.empty() || id.size() > 128 || id == "loopback" || id.find('#') != std::string::npos ||
        !g_utf8_validate(id.data(), gssize(id.size()), nullptr))
        return false;
    for (const char *p = id.c_str(); *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
            (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e ||
            c == 0x200f || c == 0x061c || c == 0x2063)
            return false;
    }
    return true;
}

std::string printable(const std::string &text, size_t maxBytes)
{
    std::string out;
    size_t at = 0;
    while (at < text.size() && out.size() < maxBytes) {
        const char *p = text.data() + at;
        const size_t left = text.size() - at;
        const gunichar c = g_utf8_get_char_validated(p, gssize(left));
        if (c == gunichar(-1) || c == gunichar(-2)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(*p));
            out += hex;
            ++at;
            continue;
        }
        const size_t len = size_t(g_utf8_next_char(p) - p);
        const bool visible = !(c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
                               (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
                               c == 0x200e || c == 0x200f || c == 0x061c);
        if (visible) {
            out.append(p, len);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char esc[16];
            std::snprintf(esc, sizeof esc, "\\u%04X", unsigned(c) & 0xFFFFu);
            out += esc;
        }
        at += len;
    }
    if (at < text.size())
        out += "... (" + std::to_string(text.size() - at) + " more bytes)";
    return out;
}

bool sessionReady()
{
    return g_ready;
}

int keepalivesAcknowledged()
{
    int n = 0;
    signalling().invokeSync([&n] {
        if (currentClient())
            n = currentClient()->keepalivesAcknowledged();
    });
    return n;
}

// Loop thread only.
struct RoomLink::State : std::enable_shared_from_this<RoomLink::State> {
    std::string roomId;
    uint64_t room = 0;
    uint64_t feed = 0;
    std::string display;
    Events events;
    std::weak_ptr<Client> client;
    uint64_t handle = 0;
    bool joined = false;
    bool over = false; // left or lost: no event follows
    struct Known {
        std::string userId;
        std::string name;
    };
    std::map<uint64_t, Known> members;                             // by the server's id
    std::string userKey;                                           // our id as the others see it
    std::map<uint64_t, StreamInfo> streams;                        // others', by feed
    std::map<std::string, std::shared_ptr<PeerHandle>> published;  // ours, by suffix
    std::map<std::string, std::shared_ptr<PeerHandle>> subscribed; // by stream id

    void start();
    void attached(const std::shared_ptr<Client> &c);
    void joinRoom();
    void fail(int code);
    void onEvent(JsonObject *msg);
    void addMembers(JsonArray *list);
    void addMember(JsonObject *who);
    const Known *memberByUserId(const std::string &userId) const;
    void removeMember(uint64_t id);
    void addStream(uint64_t id, const StreamInfo &info);
    void removeStream(uint64_t id);
    void closeStreams();
    void finish();
    // The room ends for us: left on the server, then `event`.
    void end(const std::function<void()> &event);
};

std::shared_ptr<RoomLink> RoomLink::join(const std::string &roomId, const std::string &userId,
                                         const std::string &displayName, Events events)
{
    auto link = std::make_shared<RoomLink>();
    auto s = std::make_shared<State>();
    s->roomId = roomId;
    s->room = janusNumber(roomId);
    // Others know us by our user id when it can be carried as it is, and
    // by its number otherwise; the number is our id on the server either way.
    s->feed = janusNumber(userId);
    s->userKey = plainUserId(userId) ? userId : std::to_string(s->feed);
    s->display = (displayName.empty() ? userId : displayName) + kStreamMark + s->userKey;
    s->events = std::move(events);
    link->state_ = s;
    signalling().post([s] { s->start(); });
    return link;
}

void RoomLink::leave()
{
    auto s = state_;
    signalling().post([s] {
        if (s->over)
            return;
        s->over = true;
        s->finish();
    });
}

void RoomLink::destroyOnServer()
{
    auto s = state_;
    signalling().post([s] {
        auto c = s->client.lock();
        if (s->over || !s->handle || !c)
            return;
        JsonObject *body = json_object_new();
        json_object_set_string_member(body, "request", "destroy");
        json_object_set_int_member(body, "room", gint64(s->room));
        c->message(s->handle, body, nullptr);
    });
}

void RoomLink::publish(const StreamInfo &info, int bitrate, const PeerMaker &maker,
                       const std::function<void(int)> &done)
{
    auto s = state_;
    signalling().post([s, info, bitrate, maker, done] {
        if (s->over || !s->joined || s->published.count(info.suffix)) {
            if (done)
                done(s->over || !s->joined ? kErrNotJoined : kErrAlreadyActive);
            return;
        }
        auto h = std::make_shared<PeerHandle>();
        h->client = s->client;
        h->room = s->room;
        // The id others check the stream's owner by.
        h->feed = janusNumber(s->userKey + "#" + info.suffix);
        StreamInfo own = info;
        own.owner = s->userKey;
        own.id = own.owner + "#" + own.suffix;
        h->display = streamDisplay(own);
        h->what = "publisher " + info.suffix;
        h->publisher = true;
        h->bitrate = bitrate;
        h->maker = maker;
        h->done = done;
        s->published[info.suffix] = h;
        h->start();
    });
}

void RoomLink::unpublish(const std::string &suffix)
{
    auto s = state_;
    signalling().post([s, suffix] {
        const auto it = s->published.find(suffix);
        if (it == s->published.end())
            return;
        auto h = it->second;
        s->published.erase(it);
        h->close();
    });
}

void RoomLink::setBitrate(const std::string &suffix, int bitsPerSecond)
{
    auto s = state_;
    signalling().post([s, suffix, bitsPerSecond] {
        const auto it = s->published.find(suffix);
        if (it == s->published.end())
            return;
        const auto &h = it->second;
        h->bitrate = bitsPerSecond;
        if (h->peer)
            h->peer->setBitrate(bitsPerSecond);
        // The server's receiver estimate (REMB) follows the publisher's
        // bitrate: told, it lets the encoder have what was asked.
        auto c = h->client.lock();
        if (c && h->handle && h->described) {
            JsonObject *body = json_object_new();
            json_object_set_string_member(body, "request", "configure");
            json_object_set_int_member(body, "bitrate", gint64(bitsPerSecond));
            c->message(h->handle, body, nullptr);
        }
    });
}

void RoomLink::subscribe(const std::string &streamId, const PeerMaker &maker,
                         const std::function<void(int)> &done)
{
    auto s = state_;
    signalling().post([s, streamId, maker, done] {
        uint64_t feed = 0;
        for (const auto &kv : s->streams) {
            if (kv.second.id == streamId)
                feed = kv.first;
        }
        if (s->over || !s->joined || s->subscribed.count(streamId) || !feed) {
            if (done)
                done(s->over || !s->joined ? kErrNotJoined
                     : feed                ? kErrAlreadySubscribed
                                           : kErrUnknownDevice);
            return;
        }
        auto h = std::make_shared<PeerHandle>();
        h->client = s->client;
        h->room = s->room;
        h->feed = feed;
        h->what = "subscriber " + streamId;
        h->publisher = false;
        h->maker = maker;
        h->done = done;
        s->subscribed[streamId] = h;
        h->start();
    });
}

void RoomLink::unsubscribe(const std::string &streamId)
{
    auto s = state_;
    signalling().post([s, streamId] {
        const auto it = s->subscribed.find(streamId);
        if (it == s->subscribed.end())
            return;
        auto h = it->second;
        s->subscribed.erase(it);
        h->close();
    });
}

void RoomLink::State::closeStreams()
{
    auto published_ = std::move(published);
    auto subscribed_ = std::move(subscribed);
    published.clear();
    subscribed.clear();
    for (auto &kv : published_)
        kv.second->close();
    for (auto &kv : subscribed_)
        kv.second->close();
}

void RoomLink::State::finish()
{
    closeStreams();
    auto c = client.lock();
    if (!c || !handle)
        return;
    if (c->ready()) {
        JsonObject *body = json_object_new();
        json_object_set_string_member(body, "request", "leave");
        c->message(handle, body, nullptr);
    }
    c->detach(handle);
    handle = 0;
    logLine("network: room %s left", roomId.c_str());
}

void RoomLink::State::fail(int code)
{
    if (over)
        return;
    over = true;
    finish();
    events.joined(code);
}

void RoomLink::State::start()
{
    if (over)
        return;
    auto self = shared_from_this();
    // A session lost since init is opened anew here.
    withSession([self](const std::shared_ptr<Client> &c, int code) {
        if (self->over)
            return;
        if (code || !c) {
            self->fail(code ? code : kErrServerLost);
            return;
        }
        self->attached(c);
    });
}

void RoomLink::State::attached(const std::shared_ptr<Client> &c)
{
    client = c;
    auto self = shared_from_this();
    c->attach("janus.plugin.videoroom", [self](uint64_t h, int code) {
        if (self->over) {
            if (h) {
                if (auto cl = self->client.lock())
                    cl->detach(h);
            }
            return;
        }
        if (code) {
            self->fail(code);
            return;
        }
        self->handle = h;
        if (auto cl = self->client.lock()) {
            cl->watch(
                h, [self](JsonObject *msg) { self->onEvent(msg); },
                [self] {
                    if (self->over)
                        return;
                    self->over = true;
                    self->handle = 0;
                    if (self->joined)
                        self->events.lost();
                    else
                        self->events.joined(kErrServerLost);
                });
        }
        JsonObject *body = json_object_new();
        json_object_set_string_member(body, "request", "exists");
        json_object_set_int_member(body, "room", gint64(self->room));
        auto cl = self->client.lock();
        if (!cl) {
            self->fail(kErrServerLost);
            return;
        }
        cl->message(h, body, [self](JsonObject *reply, int rc) {
            if (self->over)
                return;
            if (rc) {
                self->fail(rc);
                return;
            }
            JsonObject *data = pluginData(reply);
            std::string reason;
            if (const int janus = janusErrorCode(reply, &reason)) {
                logLine("network: room %s cannot be asked for: %d %s", self->roomId.c_str(), janus,
                        printable(reason).c_str());
                self->fail(kErrJoinRefused);
                return;
            }
            JsonNode *existsNode = data && json_object_has_member(data, "exists")
                                       ? json_object_get_member(data, "exists")
                                       : nullptr;
            const bool exists = existsNode && JSON_NODE_HOLDS_VALUE(existsNode) &&
                                json_node_get_value_type(existsNode) == G_TYPE_BOOLEAN &&
                                json_node_get_boolean(existsNode);
            if (exists) {
                self->joinRoom();
                return;
            }
            JsonObject *create = json_object_new();
            json_object_set_string_member(create, "request", "create");
            json_object_set_int_member(create, "room", gint64(self->room));
            json_object_set_string_member(create, "description", self->roomId.c_str());
            // Each member publishes its camera, screen, microphone and data
            // channel apart: room for a hundred members.
            json_object_set_int_member(create, "publishers", 400);
            // Every codec a member may choose that WebRTC carries; each
            // publisher offers only its own.
            json_object_set_string_member(create, "videocodec", "vp8,vp9,h264");
            json_object_set_string_member(create, "audiocodec", "opus");
            // Members who publish nothing are announced too.
            json_object_set_boolean_member(create, "notify_joining", TRUE);
            auto cl2 = self->client.lock();
            if (!cl2) {
                self->fail(kErrServerLost);
                return;
            }
            cl2->message(self->handle, create, [self](JsonObject *answer, int cc) {
                if (self->over)
                    return;
                std::string why;
                const int janus = cc ? 0 : janusErrorCode(answer, &why);
                // 427: someone else created it a moment ago.
                if (cc || (janus && janus != 427)) {
                    logLine("network: room %s cannot be created: %d %s", self->roomId.c_str(),
                            janus, printable(why).c_str());
                    self->fail(cc ? cc : kErrJoinRefused);
                    return;
                }
                if (!janus)
                    logLine("network: room %s created as %llu", self->roomId.c_str(),
                            static_cast<unsigned long long>(self->room));
                self->joinRoom();
            });
        });
    });
}

void RoomLink::State::joinRoom()
{
    auto c = client.lock();
    if (!c) {
        fail(kErrServerLost);
        return;
    }
    JsonObject *body = json_object_new();
    json_object_set_string_member(body, "request", "join");
    json_object_set_string_member(body, "ptype", "publisher");
    json_object_set_int_member(body, "room", gint64(room));
    json_object_set_int_member(body, "id", gint64(feed));
    json_object_set_string_member(body, "display", display.c_str());
    auto self = shared_from_this();
    c->message(handle, body, [self](JsonObject *reply, int code) {
        if (self->over)
            return;
        std::string reason;
        const int janus = code ? 0 : janusErrorCode(reply, &reason);
        JsonObject *data = pluginData(reply);
        if (code || janus || memberString(data, "videoroom") != "joined") {
            // The server's own code and words: 436 the id is taken, 433 not
            // allowed, 426 no such room.
            logLine("network: room %s refused the join: %d %s", self->roomId.c_str(), janus,
                    janus ? printable(reason).c_str() : "(no answer of a join)");
            self->fail(code ? code : kErrJoinRefused);
            return;
        }
        self->joined = true;
        logLine("network: room %s joined as %llu (seen as %s)", self->roomId.c_str(),
                static_cast<unsigned long long>(self->feed), printable(self->userKey).c_str());
        self->events.joined(kOk);
        self->addMembers(memberArray(data, "attendees"));
        self->addMembers(memberArray(data, "publishers"));
    });
}

void RoomLink::State::addMembers(JsonArray *list)
{
    if (!list)
        return;
    for (guint i = 0; i < json_array_get_length(list); ++i) {
        JsonNode *n = json_array_get_element(list, i);
        if (JSON_NODE_HOLDS_OBJECT(n))
            addMember(json_node_get_object(n));
    }
}

const RoomLink::State::Known *RoomLink::State::memberByUserId(const std::string &userId) const
{
    for (const auto &kv : members) {
        if (kv.second.userId == userId)
            return &kv.second;
    }
    return nullptr;
}

void RoomLink::State::addMember(JsonObject *who)
{
    const uint64_t id = memberId(who, "id");
    if (!id || id == feed || members.count(id) || streams.count(id))
        return;
    const std::string shown = memberString(who, "display");
    StreamInfo stream;
    if (parseStreamDisplay(shown, &stream)) {
        // A stream is its owner's only if the server's id for its publisher
        // is the one of "<owner>#<suffix>": the server keeps ids unique, so
        // no one else can hold it while the owner does.
        if (!plainSuffix(stream.suffix) || !plainUserId(stream.owner) ||
            janusNumber(stream.owner + "#" + stream.suffix) != id) {
            logLine("network: room %s: publisher %llu names %s#%s, which its id on the server "
                    "does not bear out; ignored",
                    roomId.c_str(), static_cast<unsigned long long>(id),
                    printable(stream.owner).c_str(), printable(stream.suffix).c_str());
            return;
        }
        if (stream.owner == userKey)
            return; // ours
        // Announced among the publishers once it sends something.
        if (!json_object_has_member(who, "streams"))
            return;
        // The codec its publisher negotiated, as the server lists it.
        JsonArray *media = memberArray(who, "streams");
        for (guint i = 0; media && i < json_array_get_length(media); ++i) {
            JsonNode *n = json_array_get_element(media, i);
            if (!JSON_NODE_HOLDS_OBJECT(n))
                continue;
            JsonObject *m = json_node_get_object(n);
            if (memberString(m, "type") == "video" && stream.codec.empty())
                stream.codec = memberString(m, "codec");
        }
        // A room that announces only publishers never told of the owner.
        if (!memberByUserId(stream.owner)) {
            const uint64_t ownerId = janusNumber(stream.owner);
            members[ownerId] = Known{stream.owner, stream.owner};
            events.memberJoined(stream.owner, stream.owner);
        }
        addStream(id, stream);
        return;
    }
    // A member: its own user id if the shown carries one that the
    // server's id for it bears out, else that id in decimal.
    Known m;
    m.userId = std::to_string(id);
    m.name = shown;
    const size_t mark = shown.rfind(kStreamMark);
    if (mark != std::string::npos) {
        const std::string claimed = shown.substr(mark + kStreamMark.size());
        m.name = shown.substr(0, mark);
        if (plainUserId(claimed) && janusNumber(claimed) == id)
            m.userId = claimed;
    }
    if (m.name.empty())
        m.name = m.userId;
    members[id] = m;
    events.memberJoined(m.userId, m.name);
}

void RoomLink::State::addStream(uint64_t id, const StreamInfo &info)
{
    if (streams.count(id))
        return;
    streams[id] = info;
    if (events.streamPublished)
        events.streamPublished(info);
}

void RoomLink::State::removeStream(uint64_t id)
{
    const auto it = streams.find(id);
    if (it == streams.end())
        return;
    const std::string streamId = it->second.id;
    streams.erase(it);
    const auto sub = subscribed.find(streamId);
    if (sub != subscribed.end()) {
        auto h = sub->second;
        subscribed.erase(sub);
        h->close();
    }
    if (events.streamUnpublished)
        events.streamUnpublished(streamId);
}

void RoomLink::State::removeMember(uint64_t id)
{
    if (streams.count(id)) {
        removeStream(id);
        return;
    }
    const auto it = members.find(id);
    if (it == members.end())
        return;
    const std::string userId = it->second.userId;
    members.erase(it);
    events.memberLeft(userId);
}

void RoomLink::State::end(const std::function<void()> &event)
{
    over = true;
    finish();
    event();
}

void RoomLink::State::onEvent(JsonObject *msg)
{
    if (over || !joined)
        return;
    const std::string verb = memberString(msg, "janus");
    if (verb == "detached") {
        over = true;
        handle = 0;
        events.lost();
        return;
    }
    if (verb != "event")
        return;
    JsonObject *data = pluginData(msg);
    const std::string kind = memberString(data, "videoroom");
    if (kind == "destroyed") {
        logLine("network: room %s was destroyed on the server", roomId.c_str());
        end(events.closed);
        return;
    }
    if (kind != "event")
        return;
    // Removed by the server: told to us as our leaving "ok" for a reason,
    // or as our own id kicked.
    const bool kickedUs =
        (memberString(data, "leaving") == "ok" && memberString(data, "reason") == "kicked") ||
        memberId(data, "kicked") == feed;
    if (kickedUs) {
        logLine("network: room %s: the server removed us", roomId.c_str());
        end(events.removed);
        return;
    }
    if (json_object_has_member(data, "joining")) {
        JsonNode *n = json_object_get_member(data, "joining");
        if (JSON_NODE_HOLDS_OBJECT(n))
            addMember(json_node_get_object(n));
    }
    addMembers(memberArray(data, "publishers"));
    if (const uint64_t gone = memberId(data, "unpublished"))
        removeStream(gone);
    // "leaving" is "ok" when it answers our own leave.
    if (const uint64_t gone = memberId(data, "leaving"))
        removeMember(gone);
    if (const uint64_t kicked = memberId(data, "kicked"))
        removeMember(kicked);
}

} // namespace net
} // namespace standin
