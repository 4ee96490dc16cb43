/*
 * Builds a window of tables and plots and keeps both current from the Instruments object it is
 * given. The constructor creates the widgets and connects the updated signal to refresh, which
 * reads the views, streams, spans and freezes afresh and rewrites the table cells in place. On
 * every fourth run refresh also calls replot, which turns the stored samples into graphs whose
 * keys are wall-clock seconds. For each plot the graphs and marks are set first and finish comes
 * last, because it drops surplus graphs, moves the time axis and places the mark labels by that
 * new range.
 */
#include "instruments_window.h"

#include "instruments.h"
#include "network_conditions.h"

#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <qcustomplot.h>

namespace {

// In seconds: replot leaves out samples and marks older than this, and finish gives the time axis
// the same width.
constexpr double kPlotSeconds = 600; // what the plots show of the session

// Starts with no rows; setRow adds them as they are needed. The table has no parent here and gets
// one when it is put into a layout or a tab.
QTableWidget *table(const QStringList &headers, const QString &name)
{
    auto *t = new QTableWidget(0, headers.size());
    t->setObjectName(name);
    t->setHorizontalHeaderLabels(headers);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->verticalHeader()->setVisible(false);
    t->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    return t;
}

// Writes one row, growing the table when the row does not exist yet and reusing the items already
// there. It never shrinks the table, so a list that can get shorter needs a setRowCount after its
// last row.
void setRow(QTableWidget *t, int row, const QStringList &cells)
{
    if (t->rowCount() <= row)
        t->setRowCount(row + 1);
    for (int c = 0; c < cells.size(); ++c) {
        QTableWidgetItem *item = t->item(row, c);
        if (!item) {
            item = new QTableWidgetItem;
            t->setItem(row, c, item);
        }
        // A cell whose text is the same is left alone, so a refresh without news causes no model
        // updates.
        if (item->text() != cells[c])
            item->setText(cells[c]);
    }
}

// Takes microseconds and shows milliseconds with one decimal: 12345 becomes "12.3". A negative
// value stands for "no value" and shows as a dash, while 0 is a real figure.
QString ms(int64_t us)
{
    return us < 0 ? QStringLiteral("–") : QString::number(double(us) / 1000.0, 'f', 1);
}

// The same for a value already in milliseconds. The argument's type alone picks the overload and
// with it the unit; an unsigned 64-bit value fits both equally well and does not compile, hence
// the int64_t casts in refresh.
QString ms(double v)
{
    return v < 0 ? QStringLiteral("–") : QString::number(v, 'f', 1);
}

QCustomPlot *plot(const QString &name, const QString &yLabel)
{
    auto *p = new QCustomPlot;
    p->setObjectName(name);
    p->setMinimumHeight(160);
    // This ticker reads axis keys as seconds since the epoch, so every key given to these plots
    // has to be in seconds, not milliseconds.
    QSharedPointer<QCPAxisTickerDateTime> ticker(new QCPAxisTickerDateTime);
    ticker->setDateTimeFormat(QStringLiteral("hh:mm:ss"));
    p->xAxis->setTicker(ticker);
    p->xAxis->setLabel(QStringLiteral("local time"));
    p->yAxis->setLabel(yLabel);
    p->legend->setVisible(true);
    // Top left, over the oldest samples: the newest, and the latest marks
    // of the network conditions, are at the right.
    p->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    p->legend->setFont(QFont(p->font().family(), 8));
    return p;
}

const QColor kColours[] = {Qt::blue,     Qt::red,        Qt::darkGreen, Qt::magenta,
                           Qt::darkCyan, Qt::darkYellow, Qt::black,     Qt::gray};

// Fills graph i, first adding graphs until it exists. Graphs are reused from one replot to the
// next: the colour stays with the index, while name and data are replaced each time.
void setGraph(QCustomPlot *p, int i, const QString &name, const QVector<double> &keys,
              const QVector<double> &values)
{
    while (p->graphCount() <= i) {
        QCPGraph *g = p->addGraph();
        // The count already includes the new graph, so the first one takes colour 1 (red), the
        // eighth colour 0 (blue) and the ninth red again.
        g->setPen(QPen(kColours[p->graphCount() % 8]));
    }
    p->graph(i)->setName(name);
    // The last argument says that the keys are already in ascending order, and QCustomPlot then
    // does not sort them; callers must pass them oldest first.
    p->graph(i)->setData(keys, values, true);
}

const QColor kMarkColour(200, 100, 0);
// The object name shared by the lines and the labels; setMarks finds the old items to remove by
// it, and alignMarkLabels the texts to align.
const char kMarkName[] = "conditionMark";

// Each change of the network conditions within what a plot shows: a
// vertical line at its time and a short label, staggered in height so that
// changes close together stay readable. The plot holds no other items.
void setMarks(QCustomPlot *p, const QVector<ConditionMark> &marks)
{
    // Runs backwards, since removing an item shifts the indexes of those after it.
    for (int i = p->itemCount() - 1; i >= 0; --i)
        if (p->item(i)->objectName() == QLatin1String(kMarkName))
            p->removeItem(i);
    int n = 0;
    for (const ConditionMark &m : marks) {
        const double at = double(m.wallMs) / 1000.0;
        auto *line = new QCPItemStraightLine(p);
        line->setObjectName(QLatin1String(kMarkName));
        // The two points share their time, which makes the line vertical; it extends without end
        // both ways, so the heights 0 and 1 only give its direction and do not limit it.
        line->point1->setCoords(at, 0);
        line->point2->setCoords(at, 1);
        line->setPen(QPen(kMarkColour, 1, Qt::DashLine));
        auto *text = new QCPItemText(p);
        text->setObjectName(QLatin1String(kMarkName));
        // Horizontally the label is tied to the time, so it moves with its line as the axis
        // advances; vertically it is a fraction of the plot's height from the top, so rescaling
        // the values does not move it.
        text->position->setTypeX(QCPItemPosition::ptPlotCoords);
        text->position->setTypeY(QCPItemPosition::ptAxisRectRatio);
        // Four heights in turn: 0.03, 0.15, 0.27 and 0.39, then 0.03 again for the fifth mark.
        text->position->setCoords(at, 0.03 + 0.12 * (n++ % 4));
        text->setText(m.label());
        text->setFont(QFont(p->font().family(), 7));
        text->setColor(kMarkColour);
    }
}

// A label reads away from the nearer edge of what the plot shows, so that
// a mark just made, at the right, keeps its label in view.
void alignMarkLabels(QCustomPlot *p)
{
    // Taken from the current axis range, so this must run after the range is set. It runs on every
    // finish, even with unchanged marks, because a mark drifts from the right half to the left as
    // time passes.
    const double middle = p->xAxis->range().center();
    for (int i = 0; i < p->itemCount(); ++i) {
        auto *text = qobject_cast<QCPItemText *>(p->item(i));
        if (!text || text->objectName() != QLatin1String(kMarkName))
            continue;
        const bool left = text->position->key() > middle;
        // With right alignment the position is the text's right edge, so the label extends to the
        // left of its line; the padding below keeps 3 pixels between the two.
        text->setPositionAlignment((left ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
        text->setPadding(left ? QMargins(0, 0, 3, 0) : QMargins(3, 0, 0, 0));
    }
}

// The closing step for a plot, where graphs is how many of them the caller has just filled. Graphs
// beyond that belong to streams or views no longer drawn and go first, so that their old data does
// not stretch the value axis in rescale.
void finish(QCustomPlot *p, int graphs)
{
    while (p->graphCount() > graphs)
        p->removeGraph(p->graphCount() - 1);
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    p->xAxis->setRange(now - kPlotSeconds, now);
    alignMarkLabels(p);
    p->yAxis->rescale();
    // Keeps zero in view: values from 40 to 60 are drawn on an axis from 0 to 60, not as if 40
    // were the floor.
    if (p->yAxis->range().lower > 0)
        p->yAxis->setRangeLower(0);
    // Gives a nearly flat curve an axis at least one unit high: 0 to 0.4 becomes 0 to 1.
    if (p->yAxis->range().size() < 1)
        p->yAxis->setRangeUpper(p->yAxis->range().lower + 1);
    // Only queued: the drawing happens in the event loop, and repeated requests before that end in
    // one drawing.
    p->replot(QCustomPlot::rpQueuedReplot);
}

} // namespace

// The window has no parent and keeps a plain pointer to instruments, which therefore has to
// outlive it.
InstrumentsWindow::InstrumentsWindow(Instruments *instruments)
    : QWidget(nullptr, Qt::Window), in_(instruments)
{
    setObjectName(QStringLiteral("InstrumentsWindow"));
    setWindowTitle(QStringLiteral("Instruments"));
    // Closing only hides the window, so the same object with its tables and plots can be shown
    // again.
    setAttribute(Qt::WA_DeleteOnClose, false);
    resize(960, 800);

    views_ = table({QStringLiteral("view"), QStringLiteral("watching"), QStringLiteral("pictures"),
                    QStringLiteral("stamped"), QStringLiteral("skipped"),
                    QStringLiteral("frame rate (frames/s)"), QStringLiteral("latency p50 (ms)"),
                    QStringLiteral("latency p95 (ms)"), QStringLiteral("last latency (ms)"),
                    QStringLiteral("freezes"), QStringLiteral("frozen in all (ms)"),
                    QStringLiteral("standing still (ms)")},
                   QStringLiteral("tbl_views"));
    streams_ = table({QStringLiteral("stream"), QStringLiteral("sent (kbit/s)"),
                      QStringLiteral("received (kbit/s)"), QStringLiteral("packets sent"),
                      QStringLiteral("packets received"), QStringLiteral("packets lost"),
                      QStringLiteral("loss (%)"), QStringLiteral("round trip (ms)"),
                      QStringLiteral("frame rate (frames/s)"), QStringLiteral("frame size (px)"),
                      QStringLiteral("codec"), QStringLiteral("samples (1 s)")},
                     QStringLiteral("tbl_streams"));
    actions_ = table({QStringLiteral("button"), QStringLiteral("presses"),
                      QStringLiteral("to result p50 (ms)"), QStringLiteral("to result p95 (ms)"),
                      QStringLiteral("to first picture p50 (ms)"),
                      QStringLiteral("to first picture p95 (ms)")},
                     QStringLiteral("tbl_actions"));
    spans_ = table({QStringLiteral("pressed"), QStringLiteral("button"), QStringLiteral("caption"),
                    QStringLiteral("call returned (ms)"), QStringLiteral("immediate result"),
                    QStringLiteral("result (ms)"), QStringLiteral("first picture (ms)"),
                    QStringLiteral("missing result")},
                   QStringLiteral("tbl_spans"));
    freezes_ =
        table({QStringLiteral("view"), QStringLiteral("began"), QStringLiteral("duration (ms)")},
              QStringLiteral("tbl_freezes"));
    latency_ = plot(QStringLiteral("plt_latency"), QStringLiteral("capture to screen (ms)"));
    bitrate_ = plot(QStringLiteral("plt_bitrate"), QStringLiteral("bit rate (kbit/s)"));
    loss_ = plot(QStringLiteral("plt_loss"), QStringLiteral("loss (%)"));
    fps_ = plot(QStringLiteral("plt_fps"), QStringLiteral("frame rate (frames/s)"));

    auto *tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("tab_instruments"));
    auto *figures = new QWidget;
    auto *fl = new QVBoxLayout(figures);
    fl->addWidget(new QLabel(QStringLiteral("Views (measured from the console's own windows; "
                                            "latency from the test pictures' stamps)")));
    fl->addWidget(views_);
    fl->addWidget(new QLabel(QStringLiteral("Streams (the engine's statistics, every second "
                                            "while the room's statistics are on)")));
    fl->addWidget(streams_);
    tabs->addTab(figures, QStringLiteral("Figures"));
    auto *plots = new QWidget;
    auto *pl = new QVBoxLayout(plots);
    for (QCustomPlot *p : {latency_, bitrate_, loss_, fps_})
        pl->addWidget(p);
    tabs->addTab(plots, QStringLiteral("Plots"));
    auto *acts = new QWidget;
    auto *al = new QVBoxLayout(acts);
    al->addWidget(new QLabel(QStringLiteral("Per button, over the session (a result not "
                                            "come within 10 s is missing)")));
    al->addWidget(actions_);
    al->addWidget(spans_);
    tabs->addTab(acts, QStringLiteral("Actions"));
    tabs->addTab(freezes_, QStringLiteral("Freezes"));

    export_ = new QPushButton(QStringLiteral("Export report…"));
    export_->setObjectName(QStringLiteral("btn_exportReport"));
    exported_ = new QLabel;
    exported_->setObjectName(QStringLiteral("lbl_exported"));
    exported_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The panel gets functions, not values, so each use sees the entry and the room as they are at
    // that moment. Capturing this is sound because the panel becomes a child of this window.
    conditions_ = new ConditionsPanel([this] { return in_->conditionEntry(); },
                                      [this] { return in_->joinedRoom(); });
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(tabs, 1);
    layout->addWidget(conditions_);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(export_);
    bottom->addWidget(exported_, 1);
    layout->addLayout(bottom);

    connect(export_, &QPushButton::clicked, this, &InstrumentsWindow::exportReport);
    connect(in_, &Instruments::updated, this, &InstrumentsWindow::refresh);
    // The window is not visible yet, so this call returns at once and the tables fill with the
    // first update after it is shown. replot has no such check and already sets up the axes here.
    refresh();
    replot();
}

QString InstrumentsWindow::lastExport() const
{
    return exported_->text();
}

// The empty parent folder leaves the choice of place to Instruments. An empty result means
// failure, and then the label shows the error instead of the folder; lastExport reads that same
// label.
void InstrumentsWindow::exportReport()
{
    QString error;
    const QString folder = in_->exportReport(QString(), &error);
    exported_->setText(folder.isEmpty() ? QStringLiteral("not written: ") + error : folder);
}

void InstrumentsWindow::refresh()
{
    // A hidden window does no work, and ticks_ stands still with it, so the plots are not rebuilt
    // either.
    if (!isVisible())
        return;
    // Asked again on each refresh because the engine's entry may appear or go while the window is
    // open.
    conditions_->updateAvailability();
    ViewWatch &w = in_->views();
    // Counts on across the views, as the freezes of all of them share one table.
    int freezeRow = 0;
    for (int i = 0; i < w.count(); ++i) {
        const ViewSeen s = w.seen(i);
        setRow(views_, i,
               {s.name, s.watching ? QStringLiteral("yes") : QStringLiteral("no"),
                QString::number(s.pictures), QString::number(s.stamped), QString::number(s.skipped),
                QString::number(s.fps, 'f', 1), ms(s.p50Us), ms(s.p95Us), ms(s.lastLatencyUs),
                QString::number(s.freezes), ms(int64_t(s.freezeTotalUs)),
                ms(s.stalledUs ? s.stalledUs : -1)});
        for (const ViewFreezeSeen &f : s.freezeList) {
            // The freeze is stamped on the monotonic clock, so its wall time is now less its age:
            // with the clock at 50000000 µs and atUs at 47500000, it began 2500 ms ago.
            const qint64 wall =
                QDateTime::currentMSecsSinceEpoch() - qint64(monotonicUs() - f.atUs) / 1000;
            setRow(freezes_, freezeRow++,
                   {s.name,
                    QDateTime::fromMSecsSinceEpoch(wall).toString(QStringLiteral("hh:mm:ss.zzz")),
                    ms(int64_t(f.durationUs))});
        }
    }
    // Cuts off rows left from a longer list; setRow alone would leave them standing.
    freezes_->setRowCount(freezeRow);

    const StatsHistory &h = in_->history();
    int row = 0;
    // The entry with an empty name holds the figures of the room as a whole and is shown as
    // "room".
    for (const QString &stream : h.streams()) {
        const auto v = h.latest(stream);
        // An index into the history's list of codec names; one outside the list gives an empty
        // cell.
        const qint64 codec = v[StatsHistory::Codec];
        setRow(streams_, row++,
               {stream.isEmpty() ? QStringLiteral("room") : stream,
                QString::number(double(v[StatsHistory::BpsSent]) / 1000.0, 'f', 1),
                QString::number(double(v[StatsHistory::BpsReceived]) / 1000.0, 'f', 1),
                QString::number(v[StatsHistory::PacketsSent]),
                QString::number(v[StatsHistory::PacketsReceived]),
                QString::number(v[StatsHistory::PacketsLost]),
                QString::number(v[StatsHistory::LostPercent]),
                QString::number(v[StatsHistory::RttMs]),
                QString::number(v[StatsHistory::FrameRate]),
                v[StatsHistory::FrameWidth] ? QStringLiteral("%1x%2")
                                                  .arg(v[StatsHistory::FrameWidth])
                                                  .arg(v[StatsHistory::FrameHeight])
                                            : QString(),
                codec >= 0 && codec < h.codecs().size() ? h.codecs()[int(codec)] : QString(),
                QString::number(h.count(stream))});
    }
    streams_->setRowCount(row);

    const auto figures = in_->spans().figures();
    for (int i = 0; i < figures.size(); ++i) {
        const auto &f = figures[i];
        setRow(actions_, i,
               {f.button, QString::number(f.count), ms(f.resultP50), ms(f.resultP95),
                ms(f.effectP50), ms(f.effectP95)});
    }
    actions_->setRowCount(figures.size());
    const auto &spans = in_->spans().spans();
    // At most the latest 200 presses, newest first: of 250 spans, row 0 shows index 249 and row
    // 199 shows index 50.
    const int shown = qMin(200, spans.size());
    for (int i = 0; i < shown; ++i) {
        const ActionSpan &s = spans[spans.size() - 1 - i];
        // Milliseconds from the press to t. A zero t means that the event has not happened and
        // gives a dash; any other t must not lie before the press.
        auto since = [&s](uint64_t t) {
            return t ? QString::number(double(t - s.pressUs) / 1000.0, 'f', 1)
                     : QStringLiteral("–");
        };
        const qint64 wall =
            QDateTime::currentMSecsSinceEpoch() - qint64(monotonicUs() - s.pressUs) / 1000;
        // A negative immediate means that there is no such result, an empty expect that no later
        // result is due, and a negative view that no picture belongs to the press. These are kept
        // apart from results still awaited, which since shows as a dash.
        setRow(spans_, i,
               {QDateTime::fromMSecsSinceEpoch(wall).toString(QStringLiteral("hh:mm:ss.zzz")),
                s.button, s.caption, since(s.returnedUs),
                s.immediate < 0 ? QStringLiteral("–") : QString::number(s.immediate),
                s.expect.isEmpty() ? QStringLiteral("none comes") : since(s.callbackUs),
                s.view < 0 ? QStringLiteral("–") : since(s.effectUs),
                s.missing ? QStringLiteral("MISSING") : QString()});
    }
    spans_->setRowCount(shown);
    // Counts only refreshes made while visible; the plots follow on the 4th, 8th, 12th and so on,
    // since replot rebuilds all graph data.
    if (++ticks_ % 4 == 0)
        replot();
}

void InstrumentsWindow::replot()
{
    // Both clocks are read once, here, so that all latency samples are shifted by the same amount.
    const double nowS = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const double monoNowS = double(monotonicUs()) / 1e6;
    ViewWatch &w = in_->views();
    // Counts the graphs in use, not the views: a view without samples takes none, so a graph's
    // index can differ from its view's.
    int graphs = 0;
    for (int i = 0; i < w.count(); ++i) {
        const auto samples = w.latencySamples(i);
        if (samples.empty())
            continue;
        QVector<double> keys, values;
        for (const auto &s : samples) {
            // From the monotonic clock to wall-clock seconds: with nowS 1000, monoNowS 50 and a
            // sample at 47500000 µs, the key is 997.5.
            const double at = nowS - (monoNowS - double(s.first) / 1e6);
            if (at < nowS - kPlotSeconds)
                continue;
            keys.append(at);
            values.append(double(s.second) / 1000.0);
        }
        setGraph(latency_, graphs++, Instruments::viewNames().value(i) + QStringLiteral(" (ms)"),
                 keys, values);
    }
    // The marks within what the plots show, the latest hundred at most;
    // made again only when that set changed.
    QVector<ConditionMark> marks;
    for (const ConditionMark &m : in_->conditionMarks())
        if (double(m.wallMs) / 1000.0 >= nowS - kPlotSeconds)
            marks.append(m);
    // Drops from the front, where the oldest are: of 130 marks the first 30 go.
    if (marks.size() > kMaxMarksShown)
        marks.remove(0, marks.size() - kMaxMarksShown);
    // The times matter beside the count: at the limit a new mark pushes out the oldest, and the
    // count stays at 100 while both ends move.
    const MarkSet shown{marks.size(), marks.isEmpty() ? 0 : marks.first().wallMs,
                        marks.isEmpty() ? 0 : marks.last().wallMs};
    // marksShown_ starts with a count of -1, which no real set has, so the first call always gets
    // through.
    if (shown != marksShown_) {
        marksShown_ = shown;
        for (QCustomPlot *p : {latency_, bitrate_, loss_, fps_})
            setMarks(p, marks);
    }
    finish(latency_, graphs);

    const StatsHistory &h = in_->history();
    // One graph counter for each remaining plot. With the room and two streams they end at 6 for
    // the bit rate (sent and received), 3 for the loss and 2 for the frame rate.
    int b = 0, l = 0, f = 0;
    for (const QString &stream : h.streams()) {
        const auto samples = h.samples(stream);
        QVector<double> keys, sent, received, loss, fps;
        for (const auto &s : samples) {
            // These samples carry wall-clock milliseconds already, so they need only scaling,
            // unlike the latency samples.
            const double at = double(s[StatsHistory::TimeMs]) / 1000.0;
            if (at < nowS - kPlotSeconds)
                continue;
            keys.append(at);
            sent.append(double(s[StatsHistory::BpsSent]) / 1000.0);
            received.append(double(s[StatsHistory::BpsReceived]) / 1000.0);
            loss.append(double(s[StatsHistory::LostPercent]));
            fps.append(double(s[StatsHistory::FrameRate]));
        }
        const QString name = stream.isEmpty() ? QStringLiteral("room") : stream;
        setGraph(bitrate_, b++, name + QStringLiteral(" sent (kbit/s)"), keys, sent);
        setGraph(bitrate_, b++, name + QStringLiteral(" received (kbit/s)"), keys, received);
        setGraph(loss_, l++, name + QStringLiteral(" (%)"), keys, loss);
        // The room as a whole gets no frame rate graph, so f can fall behind l.
        if (!stream.isEmpty())
            setGraph(fps_, f++, name + QStringLiteral(" (frames/s)"), keys, fps);
    }
    finish(bitrate_, b);
    finish(loss_, l);
    finish(fps_, f);
}
