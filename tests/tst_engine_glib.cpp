// The engine's GLib layer: the loop thread, the owners of references,
// sources and signal handlers, and the one-shot wait under them.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "core/one_shot.h"
#include "engine_check.h"
#include "glib/loop_thread.h"
#include "glib/owned.h"
#include "glib/signal_connection.h"

using namespace standin;

STANDIN_GLIB_OWNS_REF(GCancellable, g_object_unref, g_object_ref)

namespace {

// Counts an object's finalisation.
struct Finalised {
    int count = 0;
    static void note(gpointer data, GObject *) { ++static_cast<Finalised *>(data)->count; }
    void watch(gpointer object) { g_object_weak_ref(G_OBJECT(object), note, this); }
};

void oneShot()
{
    OneShot never;
    CHECK(!never.waitFor(std::chrono::milliseconds(20)));
    CHECK(!never.isSet());

    // What the setter wrote before set() is there once the wait returns.
    auto shot = std::make_shared<OneShot>();
    auto value = std::make_shared<int>(0);
    std::thread setter([shot, value] {
        *value = 42;
        shot->set();
    });
    shot->wait();
    CHECK_EQ(*value, 42);
    CHECK(shot->waitFor(std::chrono::seconds(0)));
    setter.join();
}

void loopThreadOrder()
{
    glib::LoopThread loop;
    CHECK(!loop.running());
    CHECK(loop.waitReady());
    CHECK(loop.context());
    CHECK(!loop.onLoopThread());

    // Each poster's work runs in its order, on the loop thread; work posted
    // from there runs after the work in hand, not inside it.
    std::mutex m;
    std::map<int, std::vector<int>> seen;
    std::vector<std::string> nested;
    std::atomic<int> offLoop{0};
    constexpr int kPosters = 4, kEach = 200;
    std::vector<std::thread> posters;
    posters.reserve(kPosters);
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                loop.post([&, p, i] {
                    if (!loop.onLoopThread())
                        ++offLoop;
                    std::lock_guard<std::mutex> lock(m);
                    seen[p].push_back(i);
                });
        });
    for (auto &t : posters)
        t.join();
    loop.post([&] {
        loop.post([&] {
            std::lock_guard<std::mutex> lock(m);
            nested.push_back("posted inside");
        });
        std::lock_guard<std::mutex> lock(m);
        nested.push_back("outer");
    });
    // A synchronous call from the loop thread runs at once instead of
    // waiting on itself.
    bool inner = false;
    CHECK(loop.invokeSync([&] { CHECK(loop.invokeSync([&] { inner = true; })); }));
    CHECK(inner);
    CHECK(loop.invokeSync([] {}));
    std::lock_guard<std::mutex> lock(m);
    CHECK_EQ(offLoop.load(), 0);
    CHECK_EQ(int(seen.size()), kPosters);
    for (auto &kv : seen) {
        CHECK_EQ(int(kv.second.size()), kEach);
        for (int i = 0; i < kEach; ++i)
            CHECK_EQ(kv.second[size_t(i)], i);
    }
    CHECK_EQ(int(nested.size()), 2);
    CHECK_EQ(nested[0], "outer");
    CHECK_EQ(nested[1], "posted inside");
}

void loopThreadStopAndStart()
{
    glib::LoopThread loop;
    // Work posted before the loop runs waits for it, then runs in order.
    std::vector<int> order;
    for (int i = 0; i < 50; ++i)
        loop.post([&order, i] { order.push_back(i); });
    // What was posted before stop() has run when it returns.
    loop.stop();
    CHECK(!loop.running());
    CHECK_EQ(int(order.size()), 50);
    for (int i = 0; i < 50; ++i)
        CHECK_EQ(order[size_t(i)], i);
    bool ran = false;
    CHECK(!loop.invokeSync([&] { ran = true; }));
    CHECK(!ran);

    // Started again, a new thread serves; cycles never lose a quit.
    std::thread::id first;
    CHECK(loop.waitReady());
    CHECK(loop.invokeSync([&] { first = std::this_thread::get_id(); }));
    for (int i = 0; i < 30; ++i) {
        loop.start();
        loop.stop();
    }
    std::thread::id again;
    CHECK(loop.waitReady());
    CHECK(loop.invokeSync([&] { again = std::this_thread::get_id(); }));
    CHECK(again != std::thread::id());
    CHECK(again != std::this_thread::get_id());
    loop.stop();
}

void loopThreadThatFails()
{
    std::atomic<int> prepared{0};
    glib::LoopThread loop([&] {
        ++prepared;
        return false;
    });
    CHECK(!loop.waitReady());
    CHECK(!loop.running());
    // Work posted to it is dropped, not kept alive.
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> weak = token;
    bool ran = false;
    loop.post([token, &ran] { ran = true; });
    token.reset();
    CHECK(weak.expired());
    CHECK(!ran);
    CHECK(!loop.invokeSync([&] { ran = true; }));
    CHECK(!ran);
    // Failed stays failed until stopped; started again, it prepares again.
    loop.start();
    CHECK_EQ(prepared.load(), 1);
    loop.stop();
    CHECK(!loop.waitReady());
    CHECK_EQ(prepared.load(), 2);
}

void timers()
{
    glib::LoopThread loop;
    CHECK(loop.waitReady());

    // A timer that ends itself by resetting its owner from its own call:
    // it fires no more and its function is freed.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weak = token;
    std::atomic<int> fired{0};
    glib::AttachedSource selfEnding;
    CHECK(loop.invokeSync([&] {
        selfEnding = loop.addTimer(1, [&, token] {
            if (++fired == 3)
                selfEnding.reset();
            return true;
        });
    }));
    token.reset();
    CHECK_WAIT(weak.expired());
    CHECK_EQ(fired.load(), 3);

    // A timer destroyed by its owner going is never dispatched again.
    std::atomic<int> ticks{0};
    auto owner = std::make_shared<glib::AttachedSource>();
    CHECK(loop.invokeSync([&] {
        *owner = loop.addTimer(1, [&] {
            ++ticks;
            return true;
        });
    }));
    CHECK_WAIT(ticks.load() >= 2);
    CHECK(loop.invokeSync([&] { owner.reset(); }));
    const int atReset = ticks.load();
    // Two more rounds of the loop, with a timer of the same period behind it.
    for (int i = 0; i < 2; ++i) {
        OneShot later;
        glib::AttachedSource probe;
        CHECK(loop.invokeSync([&] {
            probe = loop.addTimer(2, [&] {
                later.set();
                return false;
            });
        }));
        later.wait();
        CHECK(loop.invokeSync([&] { probe.reset(); }));
    }
    CHECK_EQ(ticks.load(), atReset);

    // Off the loop thread's life a timer cannot be made: none is attached
    // to GLib's global context instead.
    glib::LoopThread stopped;
    glib::AttachedSource none = stopped.addTimer(1, [] { return true; });
    CHECK(!none);
}

void ownedReference()
{
    Finalised seen;
    {
        auto a = glib::adopt(g_cancellable_new());
        seen.watch(a.get());
        // Moved: one owner, one release.
        glib::Owned<GCancellable> b = std::move(a);
        CHECK(!a); // NOLINT(bugprone-use-after-move): a moved owner is empty
        CHECK(b);
        // A reference of its own keeps the object past the first owner.
        auto c = glib::Owned<GCancellable>::ref(b.get());
        b.reset();
        CHECK_EQ(seen.count, 0);
        CHECK(G_IS_CANCELLABLE(c.get()));
        // Handed on: the owner gives nothing back.
        GCancellable *raw = c.release();
        CHECK(!c);
        CHECK_EQ(seen.count, 0);
        glib::Owned<GCancellable> d(raw);
        CHECK_EQ(seen.count, 0);
    }
    CHECK_EQ(seen.count, 1);

    // An out-parameter fills an owner, and the text helper reads empty ones.
    glib::Owned<GError> error;
    glib::String contents;
    CHECK(!g_file_get_contents("/nonexistent/lyn-test", contents.out(), nullptr, error.out()));
    CHECK(error);
    CHECK(!contents);
    CHECK(error->message != nullptr);
    glib::String s(g_strdup_printf("%d-%s", 7, "x"));
    CHECK_EQ(std::string(glib::text(s)), "7-x");
    s.reset();
    CHECK_EQ(std::string(glib::text(s)), "");
}

struct Heard {
    int a = 0, b = 0, freed = 0;
};
void heardA(GCancellable *, gpointer data)
{
    ++static_cast<Heard *>(data)->a;
}
void heardB(GCancellable *, gpointer data)
{
    ++static_cast<Heard *>(data)->b;
}
void freedData(gpointer data, GClosure *)
{
    ++static_cast<Heard *>(data)->freed;
}

void fire(GCancellable *c)
{
    g_cancellable_cancel(c);
    g_cancellable_reset(c);
}

void signalConnection()
{
    Heard heard;
    auto object = glib::adopt(g_cancellable_new());
    {
        glib::SignalConnection first(object.get(), "cancelled", G_CALLBACK(heardA), &heard,
                                     freedData);
        CHECK(first.connected());
        fire(object.get());
        CHECK_EQ(heard.a, 1);
        // Connecting anew drops the old handler first.
        first.connect(object.get(), "cancelled", G_CALLBACK(heardB), &heard);
        CHECK_EQ(heard.freed, 1);
        fire(object.get());
        CHECK_EQ(heard.a, 1);
        CHECK_EQ(heard.b, 1);
        // Moved: still one handler, owned by the new owner.
        glib::SignalConnection moved = std::move(first);
        CHECK(!first.connected()); // NOLINT(bugprone-use-after-move): moved is empty
        fire(object.get());
        CHECK_EQ(heard.b, 2);
    }
    // Gone with its owner.
    fire(object.get());
    CHECK_EQ(heard.b, 2);

    // The object gone first took its handler along; the owner going later
    // touches nothing (a warning or a critical would end this test).
    Finalised seen;
    auto owner = std::make_unique<glib::SignalConnection>(object.get(), "cancelled",
                                                          G_CALLBACK(heardA), &heard, freedData);
    seen.watch(object.get());
    object.reset();
    CHECK_EQ(seen.count, 1);
    CHECK_EQ(heard.freed, 2);
    owner.reset();
    CHECK_EQ(heard.freed, 2);
}

} // namespace

int main(int argc, char **argv)
{
    // A warning or critical from GLib is a fault of ours here.
    g_log_set_always_fatal(
        GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_FATAL_MASK));
    return runCases(argc, argv,
                    {
                        CASE(oneShot),
                        CASE(loopThreadOrder),
                        CASE(loopThreadStopAndStart),
                        CASE(loopThreadThatFails),
                        CASE(timers),
                        CASE(ownedReference),
                        CASE(signalConnection),
                    });
}
