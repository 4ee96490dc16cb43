#ifndef VIEW_WATCH_H
#define VIEW_WATCH_H

#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "stamp_reader.h"

// The clock the stamps carry (CLOCK_MONOTONIC, microseconds).
uint64_t monotonicUs();

// What a tester sees in one view, measured from the console's own window:
// every picture the engine puts there damages the window, and a test
// picture's stamp says which frame it is and when it was captured. Works
// with any engine that draws into the window; without stamps only pictures
// and freezes are counted.
struct ViewFreezeSeen {
    uint64_t atUs = 0;
    uint64_t durationUs = 0;
};

struct ViewSeen {
    QString name;
    bool watching = false;  // its window is found and watched
    uint64_t pictures = 0;  // new pictures seen
    uint64_t stamped = 0;   // of them, with a stamp that read back
    uint64_t skipped = 0;   // frame numbers missing between two stamped pictures
    uint64_t backwards = 0; // stamped pictures older than the one before
    double fps = 0;         // from the median interval of the latest pictures
    int64_t p50Us = -1, p95Us = -1, lastLatencyUs = -1; // capture to seen, last 10 s
    uint64_t freezes = 0;                               // no new picture for more than 3 intervals
    uint64_t freezeTotalUs = 0;
    QVector<ViewFreezeSeen> freezeList; // the latest 256
    int64_t stalledUs = 0;              // standing still now, past 3 intervals
    uint64_t lastPictureUs = 0;
};

class ViewWatch
{
public:
    explicit ViewWatch(const QStringList &names);
    ~ViewWatch();
    ViewWatch(const ViewWatch &) = delete;
    ViewWatch &operator=(const ViewWatch &) = delete;

    // False when there is no X display or no Damage extension: nothing is
    // measured then, and whyNot() says why.
    bool available() const { return available_; }
    QString whyNot() const { return whyNot_; }
    int count() const { return int(views_.size()); }
    // The native window of view `index`'s widget; the engine's window is
    // its child. 0: none (yet).
    void setParentWindow(int index, unsigned long window);
    ViewSeen seen(int index) const;
    // When the first new picture after `afterUs` was seen, 0 if none yet.
    uint64_t firstPictureAfter(int index, uint64_t afterUs) const;
    // Every latency sample of the session (seen at, microseconds), bounded.
    std::vector<std::pair<uint64_t, uint32_t>> latencySamples(int index) const;
    // Time spent reading windows and stamps (thread CPU), microseconds.
    uint64_t cpuUs() const { return cpuUs_.load(); }

    static constexpr size_t kSessionSamples = 200000;

private:
    struct View;
    void run();
    void attach(View &v);
    void detach(View &v);
    void look(View &v, uint64_t seenUs);
    void picture(View &v, uint64_t seenUs, bool stamped, const ShownStamp &stamp);

    std::vector<View *> views_;
    mutable std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> cpuUs_{0};
    int wake_[2] = {-1, -1};
    bool available_ = false;
    QString whyNot_;
    void *display_ = nullptr;
    int damageEvent_ = 0;
};

#endif
