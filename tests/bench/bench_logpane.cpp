// The log pane under a flood: 4 threads write 25,000 messages each (argument
// 1 changes the count per thread) through the real message handler and
// routing into the real main window, shown. Measured until the last message
// is in the pane: messages per second, and the worst and 99th-percentile gap
// of a 5 ms timer on the GUI thread (what a user's click waits for), and the
// resident memory added. Two anchors run in the same run, fed the same way
// from the same threads: one queued QTextEdit::append per message, and a
// QPlainTextEdit fed batches of 500 joined lines. Each measurement runs in a
// process of its own, so that none inherits memory another left behind.
// Then past the pane's bound: 4 x 125,000 lines with the writers held back
// while more than 10,000 wait (so that what is measured is the pane, not a
// backlog of the flood), for the console and for a QPlainTextEdit with the
// same maximum block count fed the same batches; resident memory at every
// 100,000 lines shown, which must stay flat once the bound is reached.
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/tests/bench_logpane [per thread] [console]
#include "log2ui.h"
#include "lyn_howtodo.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMainWindow>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "resident_memory.h"

namespace {

const int kThreads = 4;

QString sample(int thread, int i)
{
    return QStringLiteral(
               "\"---- Video \" \" 摄像头状态：\" 2 thread %1 message %2 htd123456789#cam1")
        .arg(thread)
        .arg(i);
}

struct Measured {
    double perSecond = 0;
    double worstGapMs = 0;
    double p99GapMs = 0;
    double addedMiB = 0;
    // Resident MiB when each further 100,000 lines had been shown.
    std::vector<double> residentAt;
    int mostWaiting = 0;
    // Gaps the percentile is taken over: with fewer than 100 the 99th is
    // the worst.
    int ticks = 0;
    bool complete = false;
};

// Lines by which the writers may run ahead of the pane; 0: unlimited.
const int kUnpaced = 0;
const int kPastBoundPace = 10000;
const int kPastBound = 125000;

// Runs `write(thread, i)` on kThreads threads, perThread times each, while a
// 5 ms timer on the GUI thread records its gaps, until `shown()` reaches the
// total. With a pace, a writer waits while that many lines wait to be shown.
Measured flood(int perThread, const std::function<void(int, int)> &write,
               const std::function<int()> &shown, int pace = kUnpaced)
{
    const int total = kThreads * perThread;
    const double before = residentMiB();
    std::vector<double> gaps;
    gaps.reserve(100000);
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        gaps.push_back(sinceTick.nsecsElapsed() / 1e6);
        sinceTick.restart();
    });
    clock.start();
    sinceTick.start();
    ticker.start(5);
    std::atomic<int> written{0};
    std::atomic<int> shownSoFar{0};
    std::vector<std::thread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t, perThread, pace, &write, &written, &shownSoFar] {
            for (int i = 0; i < perThread; ++i) {
                if (pace != kUnpaced) {
                    while (written.load() - shownSoFar.load() > pace)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                write(t, i);
                written.fetch_add(1);
            }
        });
    }
    // The application's own event loop, as the console runs it; looked at
    // on every turn it takes.
    Measured r;
    int now = 0;
    QEventLoop loop;
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, &loop,
                     [&] {
                         const int last = now;
                         now = shown();
                         shownSoFar.store(now);
                         r.mostWaiting = std::max(r.mostWaiting, written.load() - now);
                         if (now / 100000 != last / 100000)
                             r.residentAt.push_back(residentMiB());
                         if (now >= total || clock.elapsed() >= 600000)
                             loop.quit();
                     });
    loop.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;
    for (std::thread &w : writers)
        w.join();
    ticker.stop();
    gaps.push_back(sinceTick.nsecsElapsed() / 1e6);
    r.complete = shown() >= total;
    r.perSecond = total / seconds;
    std::sort(gaps.begin(), gaps.end());
    r.worstGapMs = gaps.back();
    r.ticks = int(gaps.size());
    r.p99GapMs = gaps[std::min(gaps.size() - 1, size_t(gaps.size() * 0.99))];
    r.addedMiB = residentMiB() - before;
    return r;
}

void print(const char *what, const Measured &r)
{
    std::printf("%-44s %10.0f msg/s   worst gap %8.1f ms   p99 gap %7.1f ms   +%6.1f MiB%s\n", what,
                r.perSecond, r.worstGapMs, r.p99GapMs, r.addedMiB,
                r.complete ? "" : "   (NOT all shown)");
    std::printf("%-44s %d timer gaps; most lines waiting %d; resident MiB at", "", r.ticks,
                r.mostWaiting);
    for (size_t i = 0; i < r.residentAt.size(); ++i)
        std::printf(" %zuk: %.1f", (i + 1) * 100, r.residentAt[i]);
    std::printf("\n");
    std::fflush(stdout);
}

// Resident growth from the bound (200,000 lines) to the end of the run.
double growthPastBound(const Measured &r)
{
    const size_t atBound = lyn_howtodo::kPaneLineLimit / 100000 - 1;
    if (r.residentAt.size() <= atBound + 1)
        return 0;
    return r.residentAt.back() - r.residentAt[atBound];
}

void writeThroughTheConsole(int t, int i)
{
    QMessageLogger("/src/cpp/use_engine.cpp", 1, "flood").debug().noquote() << sample(t, i);
}

// The console's main window, shown, flooded through the real routing.
Measured floodConsole(int perThread, int pace)
{
    lyn_howtodo window;
    window.show();
    QCoreApplication::processEvents();
    // Counted as the pane takes them: beyond its bound the oldest lines
    // leave it, so its line count stops at the bound.
    int shown = 0;
    QObject::connect(MsgHandlerWapper::instance(), &MsgHandlerWapper::messages, &window,
                     [&shown](const QStringList &texts) { shown += texts.size(); });
    return flood(
        perThread, writeThroughTheConsole, [&shown] { return shown; }, pace);
}

// A QPlainTextEdit fed batches of 500 joined lines by each thread; with a
// bound, Qt's own maximum block count keeps it.
Measured floodBatchedAnchor(int perThread, int bound, int pace)
{
    QMainWindow window;
    window.resize(1026, 760);
    auto *edit = new QPlainTextEdit(&window);
    edit->setReadOnly(true);
    edit->setUndoRedoEnabled(false);
    edit->setMaximumBlockCount(bound);
    window.setCentralWidget(edit);
    window.show();
    QCoreApplication::processEvents();
    std::vector<QStringList> pending(kThreads);
    int shown = 0;
    return flood(
        perThread,
        [edit, &pending, &shown, perThread](int t, int i) {
            QStringList &mine = pending[size_t(t)];
            mine << sample(t, i);
            if (mine.size() == 500 || i == perThread - 1) {
                const int n = mine.size();
                QMetaObject::invokeMethod(
                    edit,
                    [edit, &shown, n, text = mine.join('\n')] {
                        edit->appendPlainText(text);
                        shown += n;
                    },
                    Qt::QueuedConnection);
                mine.clear();
            }
        },
        [&shown] { return shown; }, pace);
}

} // namespace

Measured floodPerMessageAnchor(int perThread)
{
    QMainWindow window;
    window.resize(1026, 760);
    auto *edit = new QTextEdit(&window);
    window.setCentralWidget(edit);
    window.show();
    QCoreApplication::processEvents();
    return flood(
        perThread,
        [edit](int t, int i) {
            QMetaObject::invokeMethod(edit, "append", Qt::QueuedConnection,
                                      Q_ARG(QString, sample(t, i)));
        },
        [edit] { return edit->document()->isEmpty() ? 0 : edit->document()->blockCount(); });
}

// Runs one measurement in a process of its own, with its own application
// object, so that none inherits the memory another left behind; the figures
// come back through a pipe.
Measured inChild(int argc, char **argv, const std::function<Measured()> &run)
{
    std::fflush(stdout);
    int fds[2];
    Measured r;
    if (pipe(fds) != 0)
        return r;
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        initMainSettings();
        QApplication app(argc, argv);
        const Measured m = run();
        std::vector<double> out{m.perSecond,    m.worstGapMs,          m.p99GapMs,
                                m.addedMiB,     double(m.mostWaiting), m.complete ? 1.0 : 0.0,
                                double(m.ticks)};
        out.insert(out.end(), m.residentAt.begin(), m.residentAt.end());
        const ssize_t size = ssize_t(out.size() * sizeof(double));
        const bool sent = ::write(fds[1], out.data(), size_t(size)) == size;
        std::fflush(stdout);
        _exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    std::vector<double> in;
    double value;
    while (pid > 0 && ::read(fds[0], &value, sizeof value) == ssize_t(sizeof value))
        in.push_back(value);
    ::close(fds[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    if (in.size() >= 7) {
        r.perSecond = in[0];
        r.worstGapMs = in[1];
        r.p99GapMs = in[2];
        r.addedMiB = in[3];
        r.mostWaiting = int(in[4]);
        r.complete = in[5] != 0;
        r.ticks = int(in[6]);
        r.residentAt.assign(in.begin() + 7, in.end());
    }
    return r;
}

int main(int argc, char **argv)
{
    const int perThread = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25000;
    // "console" as a second argument runs the console alone, unheld: past
    // the bound, what it adds then is mostly the backlog the writers build.
    const bool consoleOnly = argc > 2 && std::strcmp(argv[2], "console") == 0;
    std::printf("%d threads x %d messages\n", kThreads, perThread);

    const Measured console =
        inChild(argc, argv, [perThread] { return floodConsole(perThread, kUnpaced); });
    print("console (handler, routing, main window)", console);
    if (consoleOnly)
        return console.complete ? 0 : 1;

    const Measured perMessage =
        inChild(argc, argv, [perThread] { return floodPerMessageAnchor(perThread); });
    print("anchor: queued QTextEdit::append per message", perMessage);

    const Measured batched =
        inChild(argc, argv, [perThread] { return floodBatchedAnchor(perThread, 0, kUnpaced); });
    print("anchor: QPlainTextEdit, batches of 500 lines", batched);

    std::printf("\npast the bound: %d threads x %d messages, at most %d waiting\n", kThreads,
                kPastBound, kPastBoundPace);
    const Measured consolePast =
        inChild(argc, argv, [] { return floodConsole(kPastBound, kPastBoundPace); });
    print("console (handler, routing, main window)", consolePast);
    const Measured batchedPast = inChild(argc, argv, [] {
        return floodBatchedAnchor(kPastBound, lyn_howtodo::kPaneLineLimit, kPastBoundPace);
    });
    print("anchor: QPlainTextEdit, same bound, batches", batchedPast);

    std::printf("\nconsole / per-message anchor: %.2f x the rate\n",
                console.perSecond / perMessage.perSecond);
    std::printf("console / batched anchor:     %.2f x the rate, %.2f x the worst gap\n",
                console.perSecond / batched.perSecond, console.worstGapMs / batched.worstGapMs);
    std::printf("past the bound, console / anchor with the same bound: %.2f x the rate, %.2f x "
                "the worst gap\n",
                consolePast.perSecond / batchedPast.perSecond,
                consolePast.worstGapMs / batchedPast.worstGapMs);
    std::printf("resident growth from %dk lines to the end: console %+.1f MiB, anchor %+.1f MiB\n",
                lyn_howtodo::kPaneLineLimit / 1000, growthPastBound(consolePast),
                growthPastBound(batchedPast));
    const bool rate = console.perSecond >= 100000 && consolePast.perSecond >= 100000;
    const bool gap = console.worstGapMs < 50 && consolePast.worstGapMs < 50;
    // Flat: what a few batches in flight and the allocator's rounding make.
    const bool flat = growthPastBound(consolePast) <= 5;
    std::printf("goal: at least 100,000 msg/s, also past the bound: %s\n", rate ? "met" : "MISSED");
    std::printf("goal: worst timer gap under 50 ms, also past the bound: %s\n",
                gap ? "met" : "MISSED");
    std::printf("goal: memory flat past the bound of %d lines (at most +5 MiB from there to "
                "500k): %s\n",
                lyn_howtodo::kPaneLineLimit, flat ? "met" : "MISSED");
    return console.complete && consolePast.complete ? 0 : 1;
}
