// The log pane under a flood: 4 threads write 25,000 messages each (argument
// 1 changes the count per thread) through the real message handler and
// routing into the real main window, shown. Measured until the last message
// is in the pane: messages per second, and the worst and 99th-percentile gap
// of a 5 ms timer on the GUI thread (what a user's click waits for), and the
// resident memory added. Two anchors run in the same process, fed the same
// way from the same threads: one queued QTextEdit::append per message, and a
// QPlainTextEdit fed batches of 500 joined lines.
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/tests/bench_logpane [per thread] [console]
#include "log2ui.h"
#include "lyn_howtodo.h"

#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include "resident_memory.h"
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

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
    bool complete = false;
};

// Runs `write(thread, i)` on kThreads threads, perThread times each, while a
// 5 ms timer on the GUI thread records its gaps, until `shown()` reaches the
// total.
Measured flood(int perThread, const std::function<void(int, int)> &write,
               const std::function<int()> &shown)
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
    std::vector<std::thread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t, perThread, &write] {
            for (int i = 0; i < perThread; ++i)
                write(t, i);
        });
    }
    Measured r;
    while (shown() < total && clock.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double seconds = clock.nsecsElapsed() / 1e9;
    for (std::thread &w : writers)
        w.join();
    ticker.stop();
    gaps.push_back(sinceTick.nsecsElapsed() / 1e6);
    r.complete = shown() >= total;
    r.perSecond = total / seconds;
    std::sort(gaps.begin(), gaps.end());
    r.worstGapMs = gaps.back();
    r.p99GapMs = gaps[std::min(gaps.size() - 1, size_t(gaps.size() * 0.99))];
    r.addedMiB = residentMiB() - before;
    return r;
}

void print(const char *what, const Measured &r)
{
    std::printf("%-44s %10.0f msg/s   worst gap %8.1f ms   p99 gap %7.1f ms   +%6.1f MiB%s\n", what,
                r.perSecond, r.worstGapMs, r.p99GapMs, r.addedMiB,
                r.complete ? "" : "   (NOT all shown)");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    initMainSettings();
    QApplication app(argc, argv);
    const int perThread = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25000;
    // "console" as a second argument runs the console alone, e.g. to see its
    // memory level off beyond the pane's bound.
    const bool consoleOnly = argc > 2 && std::strcmp(argv[2], "console") == 0;
    std::printf("%d threads x %d messages\n", kThreads, perThread);

    Measured console;
    {
        lyn_howtodo window;
        window.show();
        QCoreApplication::processEvents();
        // Counted as the pane takes them: beyond its bound the oldest lines
        // leave it, so its line count stops at the bound.
        int shown = 0;
        QObject::connect(MsgHandlerWapper::instance(), &MsgHandlerWapper::messages, &window,
                         [&shown](const QStringList &texts) { shown += texts.size(); });
        console = flood(
            perThread,
            [](int t, int i) {
                QMessageLogger("/src/cpp/use_engine.cpp", 1, "flood").debug().noquote()
                    << sample(t, i);
            },
            [&shown] { return shown; });
        print("console (handler, routing, main window)", console);
    }
    if (consoleOnly)
        return console.complete ? 0 : 1;

    Measured perMessage;
    {
        QMainWindow window;
        window.resize(1026, 760);
        auto *edit = new QTextEdit(&window);
        window.setCentralWidget(edit);
        window.show();
        QCoreApplication::processEvents();
        perMessage = flood(
            perThread,
            [edit](int t, int i) {
                QMetaObject::invokeMethod(edit, "append", Qt::QueuedConnection,
                                          Q_ARG(QString, sample(t, i)));
            },
            [edit] { return edit->document()->isEmpty() ? 0 : edit->document()->blockCount(); });
        print("anchor: queued QTextEdit::append per message", perMessage);
    }

    Measured batched;
    {
        QMainWindow window;
        window.resize(1026, 760);
        auto *edit = new QPlainTextEdit(&window);
        edit->setReadOnly(true);
        edit->setUndoRedoEnabled(false);
        window.setCentralWidget(edit);
        window.show();
        QCoreApplication::processEvents();
        std::vector<QStringList> pending(kThreads);
        batched = flood(
            perThread,
            [edit, &pending, perThread](int t, int i) {
                pending[size_t(t)] << sample(t, i);
                if (pending[size_t(t)].size() == 500 || i == perThread - 1) {
                    QMetaObject::invokeMethod(edit, "appendPlainText", Qt::QueuedConnection,
                                              Q_ARG(QString, pending[size_t(t)].join('\n')));
                    pending[size_t(t)].clear();
                }
            },
            [edit] { return edit->document()->isEmpty() ? 0 : edit->document()->blockCount(); });
        print("anchor: QPlainTextEdit, batches of 500 lines", batched);
    }

    std::printf("\nconsole / per-message anchor: %.2f x the rate\n",
                console.perSecond / perMessage.perSecond);
    std::printf("console / batched anchor:     %.2f x the rate, %.2f x the worst gap\n",
                console.perSecond / batched.perSecond, console.worstGapMs / batched.worstGapMs);
    const bool rate = console.perSecond >= 100000;
    const bool gap = console.worstGapMs < 50;
    std::printf("goal: at least 100,000 msg/s: %s\n", rate ? "met" : "MISSED");
    std::printf("goal: worst timer gap under 50 ms: %s\n", gap ? "met" : "MISSED");
    std::printf("goal: memory bounded: the pane keeps the newest %d lines (bench_memory shows "
                "the resident size level off)\n",
                lyn_howtodo::kPaneLineLimit);
    return console.complete ? 0 : 1;
}
