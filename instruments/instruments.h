#ifndef INSTRUMENTS_H
#define INSTRUMENTS_H

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

#include "action_spans.h"
#include "network_conditions.h"
#include "stats_history.h"
#include "view_watch.h"

class QLabel;
class QMainWindow;
class QTimer;
class InstrumentsWindow;

// The tester's instruments beside the design's main window: they watch its
// buttons, its pane and its views, sample the engine's statistics every
// second while the room's statistics are on, show a summary in the status
// bar and open their own window. They change nothing the window shows.
class Instruments : public QObject
{
    Q_OBJECT
public:
    explicit Instruments(QMainWindow *window);
    ~Instruments() override;

    static const QStringList &viewNames();
    ViewWatch &views() const { return *views_; }
    const ActionSpans &spans() const { return spans_; }
    const StatsHistory &history() const { return history_; }
    // Every change of the network conditions the engine's log told, in order.
    const QVector<ConditionMark> &conditionMarks() const { return marks_.marks(); }
    // The engine's entry for changing them (null: it offers none now). An
    // engine library may load the part that offers it at init, so it is
    // looked for again while absent, whenever the process has loaded more.
    ConditionEntry conditionEntry();
    // For tests: `entry` in the engine's place (null: none) until reset.
    void overrideConditionEntry(ConditionEntry entry);
    void resetConditionEntry();
    // The id of the room the console has joined now (as it was when it
    // joined); empty when none.
    QString joinedRoom() const;
    // The room's worst p95 latency over the views now (ms, -1: none), the
    // freezes seen and the callbacks that never came.
    double worstP95Ms() const;
    quint64 freezeCount() const;
    int missingCallbacks() const { return spans_.missingCount(); }
    QString summary() const;
    QLabel *statusLabel() const { return status_; }

    // Writes the report folder under `parent` (the folder "reports" beside
    // the executable when empty); returns its path, or empty with *error.
    QString exportReport(const QString &parent = QString(), QString *error = nullptr);
    // At the window's end: a report when setting.ini asks for one
    // (`instrumentsReportAtExit=1`).
    void atExit();
    InstrumentsWindow *openWindow();

    // One statistics sample now (the timer's work), for tests.
    void sampleNow();

signals:
    void updated();

private:
    void watchButtons();
    void onLines(const QStringList &texts);
    void tick();

    QMainWindow *window_;
    std::unique_ptr<ViewWatch> views_;
    ActionSpans spans_;
    StatsHistory history_;
    QString joinedRoom_;
    ConditionMarks marks_;
    ConditionEntry conditionEntry_ = nullptr;
    bool entryLookedUp_ = false;
    unsigned long long entryGeneration_ = 0;
    bool entryOverridden_ = false;
    ConditionEntry entryOverride_ = nullptr;
    QTimer *sampler_;
    QTimer *ticker_;
    QLabel *status_;
    QPointer<InstrumentsWindow> dialog_;
    qint64 startMs_;
};

#endif
