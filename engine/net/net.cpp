#include "net.h"

#include <atomic>
#include <condition_variable>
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

    void start();
    void joinRoom();
    void fail(int code);
    void onEvent(JsonObject *msg);
    void addMembers(JsonArray *list);
    void addMember(JsonObject *who);
    void removeMember(uint64_t id, int reason);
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

void RoomLink::State::finish()
{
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
    const std::string userId = std::to_string(id);
    members[id] = userId;
    events.memberJoined(userId, memberString(who, "display"));
}

void RoomLink::State::removeMember(uint64_t id, int reason)
{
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
    // "leaving" is "ok" when it answers our own leave.
    if (const int64_t gone = memberInt(data, "leaving"))
        removeMember(uint64_t(gone), kOk);
    if (const int64_t kicked = memberInt(data, "kicked"))
        removeMember(uint64_t(kicked), kOk);
}

} // namespace net
} // namespace standin
