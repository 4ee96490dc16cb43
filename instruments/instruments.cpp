/*
 * Measures a running console window from outside its panels: button presses, pane lines, video
 * views, network figures and the engine's log. Signals feed presses and lines into spans_ as they
 * happen. A 250 ms timer points views_ at the current video windows, lets spans_ look for effects,
 * follows the log and refreshes the status bar, while a 1 s timer adds room and camera statistics
 * to history_. The object must be created after the panels have connected their own slots, because
 * the button handling relies on running after them.
 */
#include "instruments.h"

#include "instruments_window.h"
#include "log2ui.h"
#include "report_export.h"

#include "lyn_room.h"
#include "lyn_video.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>

#include <cstdio>

using namespace orvo::lyn;

namespace {

// The containers of the views, by view id.
const char *const kViewContainers[] = {"lst_video_localview", "lst_video_remoteview",
                                       "lst_screen_remoteview"};

// Serves both the room's figures and a camera's. The frame fields are not set here; sampleNow()
// fills them in for cameras.
StatsHistory::Sample sampleOf(const NetworkStats &s, qint64 nowMs)
{
    StatsHistory::Sample v{};
    v[StatsHistory::TimeMs] = nowMs;
    v[StatsHistory::BpsSent] = s.bps_sent;
    v[StatsHistory::BpsReceived] = s.bps_received;
    v[StatsHistory::BytesSent] = s.bytes_sent;
    v[StatsHistory::BytesReceived] = s.bytes_received;
    v[StatsHistory::PacketsSent] = s.packets_sent;
    v[StatsHistory::PacketsReceived] = s.packets_received;
    v[StatsHistory::PacketsLost] = s.packets_lost;
    v[StatsHistory::LostPercent] = s.lostpercent;
    v[StatsHistory::RttMs] = s.rtt;
    return v;
}

} // namespace

// The order is that of kViewContainers and of the view ids in the spans, since tick() uses one
// index for all of them; reorder them together.
const QStringList &Instruments::viewNames()
{
    static const QStringList names{QStringLiteral("local camera"), QStringLiteral("remote camera"),
                                   QStringLiteral("remote screen")};
    return names;
}

Instruments::Instruments(QMainWindow *window)
    : QObject(window), window_(window), views_(new ViewWatch(viewNames())),
      sampler_(new QTimer(this)), ticker_(new QTimer(this)), status_(new QLabel),
      startMs_(QDateTime::currentMSecsSinceEpoch())
{
    status_->setObjectName(QStringLiteral("lbl_instruments"));
    // summary() contains a link, which needs rich text to be shown as one and to raise
    // linkActivated.
    status_->setTextFormat(Qt::RichText);
    status_->setToolTip(QStringLiteral("Open the instruments window"));
    connect(status_, &QLabel::linkActivated, this, [this] { openWindow(); });
    // Beside the status bar's message area, which stays empty.
    window->statusBar()->addPermanentWidget(status_, 1);
    if (!views_->available())
        std::fprintf(stderr, "lyn_howtodo: instruments: views not measured: %s\n",
                     qPrintable(views_->whyNot()));
    // Qt runs the slots of a signal in the order they were connected, so this has to follow the
    // panel's own connections.
    watchButtons();
    if (MsgHandlerWapper *wrapper = MsgHandlerWapper::instance())
        connect(wrapper, &MsgHandlerWapper::messages, this, &Instruments::onLines);
    sampler_->setInterval(1000);
    connect(sampler_, &QTimer::timeout, this, &Instruments::sampleNow);
    sampler_->start();
    ticker_->setInterval(250);
    connect(ticker_, &QTimer::timeout, this, &Instruments::tick);
    ticker_->start();
    // Fills the status label now instead of leaving it empty for the first 250 ms.
    tick();
}

Instruments::~Instruments()
{
    // The window was given this object, so it goes first, while the members it can reach still
    // exist. There is none if openWindow() never ran.
    if (dialog_)
        delete dialog_.data();
}

void Instruments::watchButtons()
{
    // Taken once: a button created after this call is not watched.
    const auto buttons = window_->findChildren<QAbstractButton *>();
    for (QAbstractButton *b : buttons) {
        // Spans are matched and grouped by object name, so a button without one could not be told
        // apart.
        if (b->objectName().isEmpty())
            continue;
        // Pressed comes before the panel's own slot runs; clicked, connected
        // after the panel's, once the engine call has returned.
        connect(b, &QAbstractButton::pressed, this,
                [this, b] { spans_.pressed(b->objectName(), b->text(), monotonicUs()); });
        connect(b, &QAbstractButton::clicked, this,
                [this, b] { spans_.clicked(b->objectName(), b->isChecked(), monotonicUs()); });
    }
    // The id the room was joined with: the edit stays editable while joined.
    // After the panel's own slot, which joins (or, refused, unchecks the
    // button again) before this runs.
    auto *join = window_->findChild<QAbstractButton *>(QStringLiteral("btn_roomJoin"));
    auto *edit = window_->findChild<QLineEdit *>(QStringLiteral("edt_roomId"));
    // The state is read from the button, not from the signal's argument. If the panel unchecks a
    // refused join inside its slot, the outer toggled(true) still arrives here last, but
    // isChecked() is false and the id stays empty.
    if (join && edit)
        connect(join, &QAbstractButton::toggled, this,
                [this, join, edit] { joinedRoom_ = join->isChecked() ? edit->text() : QString(); });
}

void Instruments::onLines(const QStringList &texts)
{
    // The same clock as for the presses, as the spans subtract one time from the other.
    spans_.lines(texts, monotonicUs());
}

void Instruments::tick()
{
    for (int i = 0;
         i < views_->count() && i < int(sizeof kViewContainers / sizeof *kViewContainers); ++i) {
        // Looked up on every tick, because a view can be created or replaced while the program
        // runs. If a container holds several, the last one found is used.
        QWidget *container = window_->findChild<QWidget *>(QLatin1String(kViewContainers[i]));
        QWidget *view = nullptr;
        if (container)
            for (QWidget *child : container->findChildren<QWidget *>())
                if (child->inherits("CVideoView2"))
                    view = child;
        // internalWinId() does not force a native window into being as winId() would; 0 tells
        // views_ that there is none at present.
        views_->setParentWindow(i, view ? view->internalWinId() : 0);
    }
    // Runs after the windows are updated, so that pictures are asked of the current views.
    spans_.tick(monotonicUs(), [this](int view, uint64_t afterUs) {
        return views_->firstPictureAfter(view, afterUs);
    });
    // The engine writes its log at once, so its lines are here by the tick.
    marks_.follow(GetLogFile());
    status_->setText(summary());
    emit updated();
}

double Instruments::worstP95Ms() const
{
    double worst = -1;
    for (int i = 0; i < views_->count(); ++i) {
        const ViewSeen s = views_->seen(i);
        // A negative p95 means the view has no figure and is left out; if none has one, the result
        // stays -1. Views at 48,500 us and 30,000 us give 48.5.
        if (s.p95Us >= 0)
            worst = qMax(worst, double(s.p95Us) / 1000.0);
    }
    return worst;
}

quint64 Instruments::freezeCount() const
{
    quint64 n = 0;
    for (int i = 0; i < views_->count(); ++i)
        n += views_->seen(i).freezes;
    return n;
}

// Without a latency figure a dash stands in for the number; 41.27 is shown as "41.3 ms".
QString Instruments::summary() const
{
    const double worst = worstP95Ms();
    return QStringLiteral("worst p95 latency: %1 · freezes: %2 · missing callbacks: %3 · "
                          "<a href=\"open\">instruments…</a>")
        .arg(worst < 0 ? QStringLiteral("– ms")
                       : QString::number(worst, 'f', 1) + QStringLiteral(" ms"))
        .arg(freezeCount())
        .arg(missingCallbacks());
}

ConditionEntry Instruments::conditionEntry()
{
    // The flag is separate from the pointer, so a null override also counts and hides an entry
    // that a search would find.
    if (entryOverridden_)
        return entryOverride_;
    // A search takes milliseconds: made again only once the process has
    // loaded something since the last.
    const unsigned long long generation = loadedObjectsGeneration();
    // An entry once found is kept. After a search that failed at generation 5, calls return null
    // without searching until the generation differs from 5.
    if (!conditionEntry_ && (!entryLookedUp_ || generation != entryGeneration_)) {
        entryLookedUp_ = true;
        entryGeneration_ = generation;
        conditionEntry_ = findConditionEntry();
    }
    return conditionEntry_;
}

void Instruments::overrideConditionEntry(ConditionEntry entry)
{
    entryOverridden_ = true;
    entryOverride_ = entry;
}

void Instruments::resetConditionEntry()
{
    // Only the override is dropped; what an earlier search found is still there for
    // conditionEntry().
    entryOverridden_ = false;
    entryOverride_ = nullptr;
}

QString Instruments::joinedRoom() const
{
    auto *join = window_->findChild<QAbstractButton *>(QStringLiteral("btn_roomJoin"));
    // The button is asked again, so an id remembered from an earlier join is not returned once it
    // is unchecked.
    return join && join->isChecked() ? joinedRoom_ : QString();
}

void Instruments::sampleNow()
{
    // The room the panel has joined: obtained and handed back within this
    // call, so the panel's own reference is the only one that lasts.
    const QString joined = joinedRoom();
    // The engine gives figures only while the room's statistics are on.
    auto *stats = window_->findChild<QAbstractButton *>(QStringLiteral("ckb_room_stats"));
    // Checked before IRoom::obtain(), which would load the engine if it was not loaded yet.
    if (joined.isEmpty() || !stats || !stats->isChecked())
        return;
    IRoom *room = IRoom::obtain(joined.toUtf8().toStdString());
    if (!room)
        return;
    // One wall-clock time for the room and its cameras, so that samples of the same round line up.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (room->isWorking()) {
        // The empty key stands for the room as a whole; cameras are stored under their own id.
        history_.add(QString(), sampleOf(room->getRoomStats(), now));
        CamerasType cameras;
        if (IMVideo *video = IMVideo::getVideo(room))
            video->getPublishedCameras(cameras);
        int streams = 0;
        for (const Camera &c : cameras) {
            // Caps the work of one round: 16 cameras are recorded and the 17th ends the loop.
            if (++streams > 16)
                break;
            const MediaStats &m = room->getMediaStats(c.id);
            StatsHistory::Sample v = sampleOf(m, now);
            v[StatsHistory::FrameRate] = m.frame_rate;
            v[StatsHistory::FrameWidth] = m.frame_width;
            v[StatsHistory::FrameHeight] = m.frame_height;
            history_.add(QString::fromStdString(c.id), v, QString::fromStdString(m.codec_name));
        }
    }
    // Reached also when the room is not working. Any return added after obtain() must release the
    // room too, or the reference leaks.
    room->release();
}

InstrumentsWindow *Instruments::openWindow()
{
    // Created on first use and then reused, so repeated calls raise the same window.
    if (!dialog_)
        dialog_ = new InstrumentsWindow(this);
    dialog_->show();
    dialog_->raise();
    return dialog_;
}

QString Instruments::exportReport(const QString &parent, QString *error)
{
    QString where = parent;
    if (where.isEmpty())
        where = QCoreApplication::applicationDirPath() + QStringLiteral("/reports");
    // The result is the report's folder; atExit() takes an empty one as failure and prints the
    // error.
    return writeReport(*this, where, error);
}

void Instruments::atExit()
{
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/setting.ini");
    const QFileInfo info(path);
    // A missing file, or one above 1,048,576 bytes, means no report; a file of exactly that size
    // is still read.
    if (!info.isFile() || info.size() > qint64(1024) * 1024)
        return;
    QSettings ini(path, QSettings::IniFormat);
    // A key that is absent or not a number converts to 0, so the report is written only when asked
    // for.
    if (ini.value(QStringLiteral("setting/instrumentsReportAtExit")).toInt() == 0)
        return;
    QString error;
    const QString folder = exportReport(QString(), &error);
    if (folder.isEmpty())
        std::fprintf(stderr, "lyn_howtodo: report not written: %s\n", qPrintable(error));
    else
        std::fprintf(stderr, "lyn_howtodo: report written to %s\n", qPrintable(folder));
}
