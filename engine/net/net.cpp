#include "net.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "client.h"
#include "core/errors.h"
#include "core/log.h"
#include "loop.h"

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

// Stream publishers join under a display of their own, which the room's
// other members read: a mark no person types (U+2063, an invisible
// separator; JSON takes no control characters), then the owner, the
// suffix, the size ("640x480x30") and the stream's name, each after the mark.
const std::string kStreamMark = "\u2063";

std::string streamDisplay(const StreamInfo &info)
{
    const std::string &m = kStreamMark;
    return m + info.owner + m + info.suffix + m + std::to_string(info.width) + "x" +
           std::to_string(info.height) + "x" + std::to_string(info.fps) + m + info.name;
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
    if (std::sscanf(parts[2].c_str(), "%dx%dx%d", &info->width, &info->height, &info->fps) != 3)
        info->width = info->height = info->fps = 0;
    return !info->owner.empty() && !info->suffix.empty();
}

// One plugin handle carrying one WebRTC connection: a publisher of one of
// our streams, or a subscriber to one stream of someone else. Loop thread
// only; the connection's callbacks are posted here.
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
    std::vector<std::pair<int, std::string>> pending;
    std::shared_ptr<Peer> peer;
    std::string iceAddress;

    void start();
    void finish(int code);
    void close();
    void makePeer();
    void onEvent(JsonObject *msg);
    void sendCandidate(int mline, const std::string &candidate);
    void described_(const std::string &type, const std::string &sdp);
    void answered(JsonObject *reply, int code);
};

void PeerHandle::finish(int code)
{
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
                "media address",
                what.c_str());
        over = true;
        finish(kErrMediaFailed);
        return;
    }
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
        cl->message(h, body, [self](JsonObject *reply, int rc) { self->answered(reply, rc); });
    });
}

void PeerHandle::makePeer()
{
    std::weak_ptr<PeerHandle> weak = shared_from_this();
    PeerCallbacks callbacks;
    callbacks.description = [weak](const std::string &type, const std::string &sdp) {
        Loop::instance().post([weak, type, sdp] {
            if (auto self = weak.lock())
                self->described_(type, sdp);
        });
    };
    callbacks.candidate = [weak](int mline, const std::string &candidate) {
        Loop::instance().post([weak, mline, candidate] {
            if (auto self = weak.lock())
                self->sendCandidate(mline, candidate);
        });
    };
    callbacks.failed = [weak](const std::string &why) {
        Loop::instance().post([weak, why] {
            if (auto self = weak.lock())
                logLine("network: %s failed: %s", self->what.c_str(), why.c_str());
        });
    };
    std::string why;
    peer = maker ? maker(iceAddress, callbacks, &why) : nullptr;
    if (!peer) {
        logLine("network: %s cannot start: %s", what.c_str(), why.c_str());
        close();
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
        if (self->publisher)
            self->answered(reply, rc);
        else if (rc == kOk)
            self->finish(kOk);
        else
            self->close();
    });
    described = true;
    for (const auto &p : pending)
        sendCandidate(p.first, p.second);
    pending.clear();
}

void PeerHandle::answered(JsonObject *reply, int code)
{
    if (over)
        return;
    std::string reason;
    const int janus = code ? 0 : janusErrorCode(reply, &reason);
    JsonObject *jsep = memberObject(reply, "jsep");
    if (code || janus || !jsep) {
        logLine("network: %s refused: %d %s", what.c_str(), janus, reason.c_str());
        finish(code ? code : kErrMediaFailed);
        close();
        return;
    }
    if (!publisher) {
        makePeer();
        if (!peer)
            return;
    }
    peer->setRemoteDescription(memberString(jsep, "type"), memberString(jsep, "sdp"));
    if (publisher) {
        logLine("network: %s published", what.c_str());
        finish(kOk);
    }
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
        if (peer && cand && !json_object_has_member(cand, "completed"))
            peer->addRemoteCandidate(int(memberInt(cand, "sdpMLineIndex")),
                                     memberString(cand, "candidate"));
    } else if (verb == "webrtcup") {
        logLine("network: %s connected", what.c_str());
    } else if (verb == "hangup") {
        logLine("network: %s hung up: %s", what.c_str(), memberString(msg, "reason").c_str());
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

void open(const std::string &site, const std::string &accessKey, const std::string &secretKey,
          const std::function<void(int)> &done, const std::function<void()> &lost)
{
    Client::Settings settings;
    settings.url = site;
    settings.token = accessKey;
    settings.apiSecret = secretKey;
    Loop::instance().post([settings, done, lost] {
        auto client = std::make_shared<Client>(settings);
        currentClient() = client;
        g_ready = false;
        g_keepalives = 0;
        std::weak_ptr<Client> weak = client;
        client->onLost = [weak, lost] {
            auto c = weak.lock();
            if (!c || currentClient() != c)
                return;
            g_ready = false;
            logLine("network: session lost");
            lost();
        };
        // Answered even when close() came first: the engine then reports
        // the init as cancelled.
        client->open([weak, done](int code) {
            auto c = weak.lock();
            g_ready = code == kOk && c && currentClient() == c;
            done(code);
        });
    });
}

void close()
{
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    auto finish = [done] {
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    };
    Loop::instance().post([finish] {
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
            Loop::instance().post([client]() mutable { client.reset(); });
        });
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    if (!done->cv.wait_for(lock, std::chrono::seconds(5), [&] { return done->done; }))
        logLine("network: the session did not close in time");
    else
        logLine("network: session closed");
}

bool sessionReady()
{
    return g_ready;
}

int keepalivesAcknowledged()
{
    int n = 0;
    Loop::instance().invokeSync(
        [&n] {
            if (currentClient())
                n = currentClient()->keepalivesAcknowledged();
        },
        2000);
    return n;
}

// Loop thread only, but for `left`.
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
    std::map<uint64_t, std::string> members;
    std::string userKey; // our id as the others see it
    std::string ownUserId;
    std::map<uint64_t, StreamInfo> streams;                        // others', by feed
    std::map<std::string, std::shared_ptr<PeerHandle>> published;  // ours, by suffix
    std::map<std::string, std::shared_ptr<PeerHandle>> subscribed; // by stream id

    void start();
    void joinRoom();
    void fail(int code);
    void onEvent(JsonObject *msg);
    void addMembers(JsonArray *list);
    void addMember(JsonObject *who);
    void removeMember(uint64_t id, int reason);
    void addStream(uint64_t id, const StreamInfo &info);
    void removeStream(uint64_t id);
    void closeStreams();
    void finish();
};

std::shared_ptr<RoomLink> RoomLink::join(const std::string &roomId, const std::string &userId,
                                         const std::string &displayName, Events events)
{
    auto link = std::make_shared<RoomLink>();
    auto s = std::make_shared<State>();
    s->roomId = roomId;
    s->room = janusNumber(roomId);
    s->feed = janusNumber(userId);
    s->userKey = std::to_string(s->feed);
    s->ownUserId = userId;
    s->display = displayName.empty() ? userId : displayName;
    s->events = std::move(events);
    link->state_ = s;
    Loop::instance().post([s] { s->start(); });
    return link;
}

void RoomLink::leave()
{
    auto s = state_;
    Loop::instance().post([s] {
        if (s->over)
            return;
        s->over = true;
        s->finish();
    });
}

void RoomLink::destroyOnServer()
{
    auto s = state_;
    Loop::instance().post([s] {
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
    Loop::instance().post([s, info, bitrate, maker, done] {
        if (s->over || !s->joined || s->published.count(info.suffix)) {
            if (done)
                done(s->over || !s->joined ? kErrNotJoined : kErrAlreadyActive);
            return;
        }
        auto h = std::make_shared<PeerHandle>();
        h->client = s->client;
        h->room = s->room;
        h->feed = janusNumber(s->ownUserId + "#" + info.suffix);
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
    Loop::instance().post([s, suffix] {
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
    Loop::instance().post([s, suffix, bitsPerSecond] {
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

void RoomLink::subscribe(const std::string &streamId, const PeerMaker &maker)
{
    auto s = state_;
    Loop::instance().post([s, streamId, maker] {
        if (s->over || !s->joined || s->subscribed.count(streamId))
            return;
        uint64_t feed = 0;
        for (const auto &kv : s->streams) {
            if (kv.second.id == streamId)
                feed = kv.first;
        }
        if (!feed)
            return;
        auto h = std::make_shared<PeerHandle>();
        h->client = s->client;
        h->room = s->room;
        h->feed = feed;
        h->what = "subscriber " + streamId;
        h->publisher = false;
        h->maker = maker;
        s->subscribed[streamId] = h;
        h->start();
    });
}

void RoomLink::unsubscribe(const std::string &streamId)
{
    auto s = state_;
    Loop::instance().post([s, streamId] {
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
    auto c = currentClient();
    if (!c || !c->ready()) {
        fail(kErrServerLost);
        return;
    }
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
            const bool exists = data && json_object_has_member(data, "exists") &&
                                json_object_get_boolean_member(data, "exists");
            if (exists) {
                self->joinRoom();
                return;
            }
            JsonObject *create = json_object_new();
            json_object_set_string_member(create, "request", "create");
            json_object_set_int_member(create, "room", gint64(self->room));
            json_object_set_string_member(create, "description", self->roomId.c_str());
            json_object_set_int_member(create, "publishers", 32);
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
                std::string reason;
                const int janus = cc ? 0 : janusErrorCode(answer, &reason);
                // 427: someone else created it a moment ago.
                if (cc || (janus && janus != 427)) {
                    logLine("network: room %s cannot be created: %d %s", self->roomId.c_str(),
                            janus, reason.c_str());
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
            logLine("network: room %s refused the join: %d %s", self->roomId.c_str(), janus,
                    reason.c_str());
            self->fail(code ? code : kErrJoinRefused);
            return;
        }
        self->joined = true;
        logLine("network: room %s joined as %llu", self->roomId.c_str(),
                static_cast<unsigned long long>(self->feed));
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

void RoomLink::State::addMember(JsonObject *who)
{
    const uint64_t id = uint64_t(memberInt(who, "id"));
    if (!id || id == feed || members.count(id))
        return;
    StreamInfo stream;
    if (parseStreamDisplay(memberString(who, "display"), &stream)) {
        // Announced among the publishers once it sends something.
        if (stream.owner != userKey && json_object_has_member(who, "streams")) {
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
            addStream(id, stream);
        }
        return;
    }
    const std::string userId = std::to_string(id);
    members[id] = userId;
    events.memberJoined(userId, memberString(who, "display"));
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

void RoomLink::State::removeMember(uint64_t id, int reason)
{
    if (streams.count(id)) {
        removeStream(id);
        return;
    }
    const auto it = members.find(id);
    if (it == members.end())
        return;
    const std::string userId = it->second;
    members.erase(it);
    events.memberLeft(userId, reason);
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
        over = true;
        finish();
        events.closed();
        return;
    }
    if (kind != "event")
        return;
    if (json_object_has_member(data, "joining")) {
        JsonNode *n = json_object_get_member(data, "joining");
        if (JSON_NODE_HOLDS_OBJECT(n))
            addMember(json_node_get_object(n));
    }
    addMembers(memberArray(data, "publishers"));
    if (const int64_t gone = memberInt(data, "unpublished"))
        removeStream(uint64_t(gone));
    // "leaving" is "ok" when it answers our own leave.
    if (const int64_t gone = memberInt(data, "leaving"))
        removeMember(uint64_t(gone), kOk);
    if (const int64_t kicked = memberInt(data, "kicked"))
        removeMember(uint64_t(kicked), kOk);
}

} // namespace net
} // namespace standin
