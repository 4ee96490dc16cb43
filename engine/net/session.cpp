#include "net_p.h"

#include <atomic>

#include "core/errors.h"
#include "core/log.h"
#include "core/one_shot.h"

namespace standin {
namespace net {

namespace {

// Loop thread only.
std::shared_ptr<Client> &currentClient()
{
    static std::shared_ptr<Client> *client = new std::shared_ptr<Client>;
    return *client;
}

std::atomic<bool> g_ready{false};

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

} // namespace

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

} // namespace net
} // namespace standin
