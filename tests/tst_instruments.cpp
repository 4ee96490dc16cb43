#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <qcustomplot.h>

#include <dlfcn.h>

#include "consolewindow.h"
#include "control/standin_control.h"
#include "instruments.h"
#include "instruments_window.h"
#include "log2ui.h"
#include "network_conditions.h"
#include "private_xserver.h"
#include "report_export.h"
#include "testsupport.h"
#include "use_engine.h"

using namespace e2e;
namespace control = standin::control;

namespace {

// These three go into setting.ini, and reportHoldsEveryPart looks for the first 10 characters of
// each in the report's files. They must stay at least 10 long and distinctive, or that search
// would match ordinary text.
const char kSecretKey[] = "instr-sk-5d2a91";
const char kAccessKey[] = "instr-ak-77c0e3";
const char kOutgoingPass[] = "instr-pw-0b4f";

// The values index views().seen() and are also the row numbers of tbl_views.
enum View { Local = 0, Remote = 1 };

// What the panel handed the engine's entry, in place of the engine.
struct EntryCall {
    // The entry gets its names as char pointers; they are copied into QString so that they can be
    // compared after the call has ended.
    QString room, member, stream;
    // 1 means as sent and 0 as received, the reverse of the index in cmb_condDirection.
    int up;
    double loss;
    int burst, delayMs, jitterMs, rateKbps;
};
// At namespace scope because the entry is a plain function pointer and cannot carry a context. A
// case must clear it before the press it wants to look at.
QVector<EntryCall> entryCalls;
int recordingEntry(const char *room, const char *member, const char *stream, int up, double loss,
                   int burst, int delayMs, int jitterMs, int rateKbps)
{
    entryCalls.append({QString::fromUtf8(room), QString::fromUtf8(member),
                       QString::fromUtf8(stream), up, loss, burst, delayMs, jitterMs, rateKbps});
    // With 0 the panel reports the change as applied.
    return 0;
}

// A failed check returns from this helper only: the case is marked as failed, but its remaining
// lines still run.
void setField(QWidget *window, const char *name, const QString &text)
{
    auto *edit = window->findChild<QLineEdit *>(QLatin1String(name));
    QVERIFY2(edit, name);
    edit->setText(text);
}

// The engine's own entry back in place at the end of a case.
struct EntryOverride {
    // Not owned; the instruments must outlive this guard. As a local object it also restores the
    // entry when a failed check leaves the case early.
    Instruments *instruments;
    ~EntryOverride() { instruments->resetConditionEntry(); }
};

// The times (s since the epoch) of the marks' lines on a plot.
QVector<double> markTimes(QCustomPlot *plot)
{
    // The items are visited in the order they were added to the plot, so the last time belongs to
    // the mark added last. Items of other kinds, such as texts, are passed over by the cast.
    QVector<double> times;
    for (int i = 0; i < plot->itemCount(); ++i)
        if (auto *line = qobject_cast<QCPItemStraightLine *>(plot->item(i)))
            times.append(line->point1->key());
    return times;
}

} // namespace

// The tester's instruments on the console's own window: the views measured
// from what they show, the action spans, the 1 s history, their window and
// the report. One window for the whole run, case after case, as a tester
// goes through a session.
class TestInstruments : public QObject
{
    Q_OBJECT

    ConsoleWindow *console = nullptr;
    Instruments *in() const { return console->window()->instruments(); }
    // Gives the latest press of the button, or null if it has not been pressed. The pointer leads
    // into the instruments' own list, so ask again after waiting: new spans may have moved the
    // elements.
    const ActionSpan *lastSpan(const QString &button) const
    {
        const auto &spans = in()->spans().spans();
        // Searched from the end because one button can have several spans, for example the
        // unpublish and publish presses in missingCallbackIsFlagged.
        for (int i = spans.size() - 1; i >= 0; --i)
            if (spans[i].button == button)
                return &spans[i];
        return nullptr;
    }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void historyRoundTrip_data();
    void historyRoundTrip();
    void maskedSettings_data();
    void maskedSettings();
    void viewsMeasuredFromTheirWindows();
    void statisticsEverySecond();
    void windowOpensUpdatesAndCloses();
    void missingCallbackIsFlagged();
    void conditionLines_data();
    void conditionLines();
    void conditionLogFollowed();
    void conditionsPanelChecksBeforeCalling_data();
    void conditionsPanelChecksBeforeCalling();
    void conditionsPanelWithoutEntry();
    void conditionChangeIsMarkedAndReported();
    void reportHoldsEveryPart();
    void reportAtExitWhenAsked_data();
    void reportAtExitWhenAsked();
};

void TestInstruments::initTestCase()
{
    // Written before the console is made, so the settings are in place when it starts. The
    // password appears twice, once under its own key and once inside an address, so the report has
    // both forms to mask.
    writeSettingIni(QStringLiteral("[setting]\ninit_site=https://instruments.standin.test/\n"
                                   "accessKey=%1\nsecretKey=%2\noutgoingPass=%3\n"
                                   "rooturl=https://deploy:%3@host.test/\n")
                        .arg(kAccessKey, kSecretKey, kOutgoingPass));
    control::reset();
    console = new ConsoleWindow;
    QVERIFY(in());
    QVERIFY(in()->statusLabel());
    // Without a way to watch the views the later cases would only time out, so the run stops here
    // and gives the reason.
    QVERIFY2(in()->views().available(), qPrintable(in()->views().whyNot()));
}

void TestInstruments::cleanupTestCase()
{
    delete console;
    console = nullptr;
    removeSettingIni();
}

// Every figure comes back as it went in, across the 64-sample blocks, for
// steady, jittering, growing and jumping figures.
void TestInstruments::historyRoundTrip_data()
{
    QTest::addColumn<int>("samples");
    QTest::addColumn<int>("shape");
    // The counts lie on both sides of the edge of a block: 63 leaves one unfilled, 64 fills it, 65
    // starts a second, and 200 makes three full blocks and 8 samples more.
    for (int n : {1, 63, 64, 65, 200}) {
        QTest::addRow("steady %d", n) << n << 0;
        QTest::addRow("jitter %d", n) << n << 1;
        QTest::addRow("counter %d", n) << n << 2;
        QTest::addRow("jumps %d", n) << n << 3;
    }
}

void TestInstruments::historyRoundTrip()
{
    QFETCH(int, samples);
    QFETCH(int, shape);
    StatsHistory h;
    QVector<StatsHistory::Sample> in;
    // A fixed seed gives the same figures on each run, so a failing row can be repeated.
    quint32 seed = 12345;
    auto rnd = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Gives -30000 to 30000. The lowest 8 bits are dropped because in a generator of this kind
        // they repeat after a short period.
        return qint64((seed >> 8) % 60001) - 30000;
    };
    for (int i = 0; i < samples; ++i) {
        StatsHistory::Sample s{};
        for (int f = 0; f < StatsHistory::kFieldCount; ++f) {
            qint64 v = 0;
            switch (shape) {
            case 0:
                // Differs from field to field but not from sample to sample, so successive
                // differences are zero.
                v = 640 + f;
                break;
            case 1:
                // Between 570000 and 630000, going up and down, so differences of both signs have
                // to survive.
                v = 600000 + rnd();
                break;
            case 2:
                // The noise is at most 300 either way and the step at least 1000, so two
                // neighbours still differ by 400 or more and the figure only grows.
                v = qint64(i) * (1000 + f) + rnd() / 100;
                break;
            default:
                // Each seventh sample is huge, the others lie within about six million of zero.
                // For field 0 the huge value is half the 64-bit maximum, so the difference to its
                // neighbour is close to as large as it gets yet still fits in 64 bits.
                v = (i % 7 == 0) ? std::numeric_limits<qint64>::max() / (f + 2) : -rnd() * i;
            }
            s[size_t(f)] = v;
        }
        // The history keeps the codec as an index into codecs(). VP8 is the first name added, so 0
        // is what must come back.
        s[StatsHistory::Codec] = 0;
        in.append(s);
        h.add(QStringLiteral("m#cam1"), s, QStringLiteral("VP8"));
    }
    QCOMPARE(h.count(QStringLiteral("m#cam1")), samples);
    const auto out = h.samples(QStringLiteral("m#cam1"));
    QCOMPARE(out.size(), in.size());
    // Compared field by field so that a failure names the sample and the field.
    for (int i = 0; i < samples; ++i)
        for (int f = 0; f < StatsHistory::kFieldCount; ++f)
            QVERIFY2(
                out[i][size_t(f)] == in[i][size_t(f)],
                qPrintable(QStringLiteral("sample %1 %2").arg(i).arg(StatsHistory::fieldName(f))));
    QCOMPARE(h.latest(QStringLiteral("m#cam1")), in.last());
    QCOMPARE(h.codecs(), QStringList{QStringLiteral("VP8")});
    // Asking about a stream that was not added gives 0 and is not an error.
    QCOMPARE(h.count(QStringLiteral("other")), 0);
}

void TestInstruments::maskedSettings_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("shown");
    QTest::newRow("secret") << "secretKey"
                            << "abc"
                            << "***";
    QTest::newRow("access key") << "accessKey"
                                << "abc"
                                << "***";
    QTest::newRow("password") << "outgoingPass"
                              << "abc"
                              << "***";
    // An empty value is not masked, so a reader of the report can tell a key that was not set from
    // one that was.
    QTest::newRow("empty stays empty") << "secretKey"
                                       << ""
                                       << "";
    // Only the password inside the address is replaced; the user and the host stay readable.
    QTest::newRow("site password") << "init_site"
                                   << "https://u:pw@h/"
                                   << "https://u:***@h/";
    QTest::newRow("plain") << "roomid"
                           << "room-9"
                           << "room-9";
}

void TestInstruments::maskedSettings()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, shown);
    // The mask is three stars whatever the length of the value: the 15-character keys in the
    // report also come out as ***, so the length is not given away.
    QCOMPARE(maskedSetting(key, value), shown);
}

// Our own camera previewed in the local view and its loopback copy drawn
// in the remote view: each view's pictures, stamps and latency, read from
// the view's window; the presses that started them end at their first picture.
void TestInstruments::viewsMeasuredFromTheirWindows()
{
    // The engine must be initialised and the room joined before the camera is used. Later cases go
    // on in this room with this camera, so nothing is undone at the end.
    QVERIFY(console->initEngine());
    QVERIFY(console->joinRoom(QStringLiteral("instruments-room"), true));
    // A camera is identified by its user and device joined with #; the same text names its stream
    // in the history.
    const QString cam = console->selfUser() + QStringLiteral("#cam1");
    QVERIFY(console->chooseCamera(cam, QStringLiteral("640x480 30")));
    QVERIFY(console->previewCamera());
    // Waits for 20 pictures whose stamp could be read, so that the percentiles below rest on more
    // than a few values.
    QTRY_VERIFY_WITH_TIMEOUT(in()->views().seen(Local).stamped >= 20, 20000);
    ViewSeen local = in()->views().seen(Local);
    QVERIFY(local.watching);
    // Latencies are in microseconds, so this accepts anything above zero and below one second.
    QVERIFY(local.p50Us > 0 && local.p50Us < 1000000);
    QVERIFY(local.p95Us >= local.p50Us);
    QVERIFY(local.fps > 5);
    // Pictures without a readable stamp are counted too, so there can be more pictures than
    // stamped ones but not fewer.
    QVERIFY(local.pictures >= local.stamped);
    // The span is looked up anew on each try, and tested for null first, because the effect is
    // filled in only when the first picture shows.
    QTRY_VERIFY(lastSpan("btn_video_previewLocal_un") &&
                lastSpan("btn_video_previewLocal_un")->effectUs > 0);
    const ActionSpan *preview = lastSpan("btn_video_previewLocal_un");
    QCOMPARE(preview->immediate, 0);
    QVERIFY(preview->expect.isEmpty()); // no callback answers a preview
    QVERIFY(preview->effectUs > preview->pressUs);

    QListWidget *cameras = console->list("lst_video_localCameras");
    int row = -1;
    // The row is found by the id stored with the item and not by its text, which is only the
    // displayed name.
    for (int i = 0; i < cameras->count(); ++i)
        if (cameras->item(i)->data(Qt::UserRole).toString() == cam)
            row = i;
    QVERIFY(row >= 0);
    QVERIFY(console->publishCamera(row));
    // Subscribes to the console's own camera as it comes back through the engine, so one machine
    // provides both the sender and the receiver.
    QVERIFY(console->subscribeCamera(&ConsoleWindow::isLoopback));
    // Subscribed and drawn: "订阅", then "渲染".
    QTRY_VERIFY2_WITH_TIMEOUT(in()->views().seen(Remote).stamped >= 20,
                              qPrintable(QStringLiteral("watching %1, pictures %2, stamped %3")
                                             .arg(in()->views().seen(Remote).watching)
                                             .arg(in()->views().seen(Remote).pictures)
                                             .arg(in()->views().seen(Remote).stamped)),
                              20000);
    const ViewSeen remote = in()->views().seen(Remote);
    QVERIFY(remote.p50Us > 0 && remote.p50Us < 1000000);
    QCOMPARE(remote.backwards, quint64(0));
    const ActionSpan *subscribe = lastSpan("btn_video_subscribeRemote_un");
    QVERIFY(subscribe);
    // Unlike a preview, a subscription is answered by a callback, so its span has a callback time
    // as well as an effect.
    QVERIFY(subscribe->callbackUs > subscribe->pressUs);
    // Waited for separately, since the callback and the first picture are two events and the
    // effect may be entered later.
    QTRY_VERIFY(lastSpan("btn_video_subscribeRemote_un")->effectUs > 0);
    QTRY_VERIFY(in()->worstP95Ms() > 0);
    QVERIFY(in()->statusLabel()->text().contains(QStringLiteral("worst p95 latency: ")));
    // The label shows a dash in place of the figure while no latency is known; by now it must be a
    // number.
    QVERIFY(!in()->statusLabel()->text().contains(QStringLiteral("– ms")));
}

// Sampled every second while the room's statistics are on: the room and
// every published camera, ours with its size and codec.
void TestInstruments::statisticsEverySecond()
{
    // The empty stream name selects the samples of the room itself.
    const int before = in()->history().count(QString());
    QCOMPARE(before, 0); // statistics are off until ticked
    console->find<QCheckBox>("ckb_room_stats")->click();
    // Three samples are the fewest that give two intervals for the check at the end of this case.
    QTRY_VERIFY_WITH_TIMEOUT(in()->history().count(QString()) >= 3, 15000);
    const QString cam = console->selfUser() + QStringLiteral("#cam1");
    QVERIFY(in()->history().streams().contains(cam));
    // The first samples of a stream can still be 0, so this waits for a rate above it before the
    // size and codec are read.
    QTRY_VERIFY(in()->history().latest(cam)[StatsHistory::BpsSent] > 0);
    const auto last = in()->history().latest(cam);
    // The size is the 640x480 chosen for the camera in viewsMeasuredFromTheirWindows.
    QCOMPARE(last[StatsHistory::FrameWidth], qint64(640));
    QCOMPARE(last[StatsHistory::FrameHeight], qint64(480));
    QVERIFY(last[StatsHistory::Codec] >= 0);
    const auto samples = in()->history().samples(QString());
    for (int i = 1; i < samples.size(); ++i) {
        const qint64 step = samples[i][StatsHistory::TimeMs] - samples[i - 1][StatsHistory::TimeMs];
        // Samples are due each second; 500 ms to 5 s leaves room for a busy machine but still
        // catches samples taken twice or a timer that stops.
        QVERIFY2(step >= 500 && step <= 5000, qPrintable(QString::number(step)));
    }
}

// Its own window, which opens, follows the views and closes, leaving the
// design's window as it was.
void TestInstruments::windowOpensUpdatesAndCloses()
{
    lyn_howtodo *main = console->window();
    const QRect geometry = main->geometry();
    // Counted before the instruments open and again after they close, so a widget added to the
    // main window would be noticed.
    const int widgets = main->findChildren<QWidget *>().size();
    InstrumentsWindow *w = in()->openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QVERIFY(w->isWindow());
    // Without a parent the window is not among the main window's children, which the widget count
    // at the end relies on.
    QVERIFY(w->parentWidget() == nullptr);
    auto *views = w->findChild<QTableWidget *>(QStringLiteral("tbl_views"));
    QVERIFY(views);
    // The cell has no item until the table has been filled for the first time.
    QTRY_VERIFY(views->item(Local, 2));
    const QString shown = views->item(Local, 2)->text();
    // The text must change while the window is open; a table filled once at opening would pass the
    // check before this one but not this.
    QTRY_VERIFY(views->item(Local, 2)->text() != shown); // pictures keep coming
    for (int c = 0; c < views->columnCount(); ++c) {
        const QString header = views->horizontalHeaderItem(c)->text();
        if (header.contains(QStringLiteral("latency")) || header.contains(QStringLiteral("rate")))
            QVERIFY2(header.contains('('), qPrintable(header)); // every figure names its unit
    }
    auto *streams = w->findChild<QTableWidget *>(QStringLiteral("tbl_streams"));
    QTRY_VERIFY(streams->rowCount() >= 2);
    // A picture of the window is left in the current directory, for looking at after the run.
    const QString shot = QDir::currentPath() + QStringLiteral("/instruments.png");
    QVERIFY(w->grab().save(shot));
    w->close();
    QTRY_VERIFY(!w->isVisible());
    QCOMPARE(main->geometry(), geometry);
    QCOMPARE(main->findChildren<QWidget *>().size(), widgets);
    QVERIFY(main->statusBar()->currentMessage().isEmpty());
    QVERIFY(main->isVisible());
}

// A publish whose answer never comes is flagged once 10 s have passed,
// and the status bar counts it.
void TestInstruments::missingCallbackIsFlagged()
{
    // All earlier presses must have been answered by now, otherwise the count of 1 expected below
    // could not be put down to this case.
    QCOMPARE(in()->missingCallbacks(), 0);
    console->click("btn_video_publishLocal_un"); // unpublish
    // The same button publishes or unpublishes according to the current state. The next press is a
    // publish only once the unpublish has taken effect, so this has to be waited for.
    QTRY_VERIFY(console->room().publishedCamera.empty());
    // Asked for before the press, so that the result of the next publish is the one withheld.
    QVERIFY(control::swallowResult(control::Op::Publish));
    console->click("btn_video_publishLocal_un");
    const ActionSpan *span = lastSpan("btn_video_publishLocal_un");
    QVERIFY(span);
    // The request itself is accepted; only its later answer is withheld, and that is the situation
    // to be flagged.
    QCOMPARE(span->immediate, 0);
    QVERIFY(!span->expect.isEmpty());
    // Straight after the press the span is waiting, not missing; the flag may come only when the
    // 10 s are over.
    QVERIFY(!span->missing);
    // 20 s is twice the limit, which leaves time for the check that sets the flag.
    QTRY_VERIFY_WITH_TIMEOUT(in()->missingCallbacks() == 1, 20000);
    // Looked up again, as the list may have changed during the wait.
    span = lastSpan("btn_video_publishLocal_un");
    // A callback time of 0 means that none has arrived.
    QVERIFY(span->missing && span->callbackUs == 0);
    QVERIFY(in()->statusLabel()->text().contains(QStringLiteral("missing callbacks: 1")));
    // Answered spans are not flagged.
    for (const ActionSpan &s : in()->spans().spans())
        if (&s != span)
            QVERIFY2(!s.missing, qPrintable(s.button));
}

void TestInstruments::conditionLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("room");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("stream");
    QTest::addColumn<bool>("up");
    QTest::addColumn<QString>("description");
    // The pattern of a line is time, room, member's stream, direction and description. "as sent"
    // gives up = true, "as received" gives false.
    QTest::newRow("sent") << "2027-01-04 06:20:01.250 room r-1: network conditions of 2001's "
                             "cam1 as sent: loss 10% in bursts of 3"
                          << true << "r-1"
                          << "2001"
                          << "cam1" << true << "loss 10% in bursts of 3";
    // A * in place of the member or the stream stands for all of them and is kept as it is.
    QTest::newRow("received, anyone's") << "2027-01-04 06:20:01.250 room 1001: network "
                                           "conditions of *'s * as received: delay 200 ms ± 20"
                                        << true << "1001"
                                        << "*"
                                        << "*" << false << "delay 200 ms ± 20";
    // Here the room contains ": " and the member contains "'s ". Splitting at the first "'s "
    // would give the member "jo" and the stream "pal's mic1"; the last one before the direction is
    // the right place.
    QTest::newRow("member named with 's") << "2027-01-04 06:20:01.250 room a: b: network "
                                             "conditions of jo's pal's mic1 as sent: none"
                                          << true << "a: b"
                                          << "jo's pal"
                                          << "mic1" << true << "none";
    QTest::newRow("another line") << "2027-01-04 06:20:01.250 room r-1: left (reason 0)" << false
                                  << ""
                                  << ""
                                  << "" << false << "";
    // Without its time a change cannot be placed on a plot, so the line is not taken.
    QTest::newRow("no time") << "room r-1: network conditions of 2001's cam1 as sent: none" << false
                             << ""
                             << ""
                             << "" << false << "";
    // Only "as sent" and "as received" are directions; another word must not be quietly read as
    // one of them.
    QTest::newRow("no direction") << "2027-01-04 06:20:01.250 room r-1: network conditions of "
                                     "2001's cam1 as seen: none"
                                  << false << ""
                                  << ""
                                  << "" << false << "";
}

// The engine's lines of a change of the network conditions, and no other.
void TestInstruments::conditionLines()
{
    QFETCH(QString, line);
    QFETCH(bool, taken);
    ConditionMark mark;
    QCOMPARE(ConditionMarks::parse(line, &mark), taken);
    // For a line that is not taken the contents of mark are of no interest and are not looked at.
    if (!taken)
        return;
    // The engine's log gives local time, and this QDateTime is local too, so the comparison holds
    // in whatever time zone the test runs.
    QCOMPARE(mark.wallMs, QDateTime(QDate(2027, 1, 4), QTime(6, 20, 1, 250)).toMSecsSinceEpoch());
    QFETCH(QString, room);
    QFETCH(QString, member);
    QFETCH(QString, stream);
    QFETCH(bool, up);
    QFETCH(QString, description);
    QCOMPARE(mark.room, room);
    QCOMPARE(mark.member, member);
    QCOMPARE(mark.stream, stream);
    QCOMPARE(mark.up, up);
    QCOMPARE(mark.description, description);
}

// The log is followed line by line as it grows, a line half written taken
// once whole, and a file made anew in its place read from its start.
void TestInstruments::conditionLogFollowed()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("engine.log"));
    // Opens and closes the file on each call, so the bytes are in the file before follow reads it.
    // With fresh set, the old contents are dropped first.
    auto append = [&path](const QByteArray &text, bool fresh = false) {
        QFile f(path);
        QVERIFY(f.open(fresh ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::Append));
        QCOMPARE(f.write(text), qint64(text.size()));
    };
    const QByteArray change = "2027-01-04 06:20:01.250 room r: network conditions of 2001's "
                              "cam1 as sent: loss 10%\n";
    ConditionMarks marks;
    // A missing file is not an error; the same object picks the log up once it exists.
    marks.follow(path); // not there yet
    QCOMPARE(marks.marks().size(), 0);
    append("2027-01-04 06:20:00.000 log opened, params \"\"\n" + change, true);
    marks.follow(path);
    QCOMPARE(marks.marks().size(), 1);
    marks.follow(path); // nothing new
    QCOMPARE(marks.marks().size(), 1);
    // The first 40 characters end after "network " and have no line feed. The finished line before
    // them is read, but this piece must be held back and give no mark yet.
    append("2027-01-04 06:20:02.000 room r: left (reason 0)\n" + change.left(40));
    marks.follow(path);
    QCOMPARE(marks.marks().size(), 1);
    append(change.mid(40));
    marks.follow(path);
    // Two and not three: the line counts once, and its description shows that both halves were
    // joined.
    QCOMPARE(marks.marks().size(), 2);
    QCOMPARE(marks.marks().last().description, QStringLiteral("loss 10%"));
    // Made anew, longer than what was read: known by its first line.
    QByteArray longer = "2027-01-04 07:00:00.000 log opened, params \"\"\n";
    // Three changes make the new file longer than the part of the old one already read, so a
    // comparison of sizes would not show that it was replaced.
    for (int i = 0; i < 3; ++i)
        longer += "2027-01-04 07:00:01.000 room r: network conditions of 2002's screen1 as "
                  "received: at most 300 kbit/s\n";
    append(longer, true);
    marks.follow(path);
    // The 2 marks from the old file are kept and the 3 of the new one are added.
    QCOMPARE(marks.marks().size(), 5);
    QCOMPARE(marks.marks().last().member, QStringLiteral("2002"));
    QVERIFY(!marks.marks().last().up);
}

void TestInstruments::conditionsPanelChecksBeforeCalling_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QStringList>("figures"); // loss, burst, delay, jitter, rate
    QTest::addColumn<QString>("refusal");     // empty: the entry is called
    QTest::newRow("in range") << "2001" << QStringList{"10", "3", "200", "20", "300"} << "";
    // The upper limits themselves are allowed: 100%, 1000 packets, 60000 ms twice and 10000000
    // kbit/s.
    QTest::newRow("at the edges") << "*" << QStringList{"100", "1000", "60000", "60000", "10000000"}
                                  << "";
    // An empty field is not a mistake: burst becomes 1 and the other figures 0.
    QTest::newRow("empty is the default") << "*" << QStringList{"", "", "", "", ""} << "";
    QTest::newRow("fraction of a percent") << "*" << QStringList{"0.5", "", "", "", ""} << "";
    // A single space counts as no member; applying to everybody has to be asked for with *.
    QTest::newRow("no member") << " " << QStringList{"10", "", "", "", ""} << "member";
    QTest::newRow("loss over 100") << "*" << QStringList{"100.5", "", "", "", ""} << "loss";
    QTest::newRow("loss below 0") << "*" << QStringList{"-1", "", "", "", ""} << "loss";
    QTest::newRow("loss not a number") << "*" << QStringList{"ten", "", "", "", ""} << "loss";
    // "nan" converts to a double without an error, and both "below 0" and "above 100" are false
    // for it, so a plain range test would let it through.
    QTest::newRow("loss not finite") << "*" << QStringList{"nan", "", "", "", ""} << "loss";
    QTest::newRow("burst 0") << "*" << QStringList{"", "0", "", "", ""} << "burst";
    QTest::newRow("burst over 1000") << "*" << QStringList{"", "1001", "", "", ""} << "burst";
    QTest::newRow("delay over 60 s") << "*" << QStringList{"", "", "60001", "", ""} << "delay";
    // Times are whole milliseconds: 1.5 is refused, not rounded.
    QTest::newRow("delay a fraction") << "*" << QStringList{"", "", "1.5", "", ""} << "delay";
    QTest::newRow("jitter below 0") << "*" << QStringList{"", "", "", "-1", ""} << "jitter";
    QTest::newRow("rate over the cap") << "*" << QStringList{"", "", "", "", "10000001"} << "rate";
    // This does not fit into a 32-bit int. It must be refused like any other rate over the cap and
    // not wrap round to a value within the range.
    QTest::newRow("rate far too large")
        << "*" << QStringList{"", "", "", "", "99999999999"} << "rate";
}

// The panel hands the entry exactly what its fields say for the joined
// room, and refuses a figure outside the scenario file's ranges without
// calling it.
void TestInstruments::conditionsPanelChecksBeforeCalling()
{
    QFETCH(QString, member);
    QFETCH(QStringList, figures);
    QFETCH(QString, refusal);
    // Set before the window is made, so that its panel finds the recording entry from the start.
    in()->overrideConditionEntry(&recordingEntry);
    // Declared before the window, so it is destroyed after it: the panel is gone by the time the
    // engine's own entry comes back.
    const EntryOverride restore{in()};
    InstrumentsWindow w(in());
    auto *panel = w.findChild<ConditionsPanel *>();
    QVERIFY(panel && panel->isEnabled());
    setField(&w, "edt_condMember", member);
    // In the same order as the figures of a row, since the two are matched by index.
    const char *fields[] = {"edt_condLoss", "edt_condBurst", "edt_condDelay", "edt_condJitter",
                            "edt_condRate"};
    for (int i = 0; i < 5; ++i)
        setField(&w, fields[i], figures[i]);
    w.findChild<QComboBox *>(QStringLiteral("cmb_condStream"))->setCurrentText("screen1");
    w.findChild<QComboBox *>(QStringLiteral("cmb_condDirection"))->setCurrentIndex(1);
    // The id typed since the join is not the room's.
    QLineEdit *roomEdit = console->find<QLineEdit>("edt_roomId");
    // The field is changed just for the press and put back straight after it, before any check can
    // end the case, as later cases go on with this console.
    roomEdit->setText(QStringLiteral("typed-since"));
    entryCalls.clear();
    w.findChild<QPushButton *>(QStringLiteral("btn_condApply"))->click();
    roomEdit->setText(QStringLiteral("instruments-room"));
    if (!refusal.isEmpty()) {
        QVERIFY(entryCalls.isEmpty());
        // The refusal names the field at fault, so each row also shows that the right check
        // stopped it.
        QVERIFY2(panel->result().startsWith(QStringLiteral("not applied: ") + refusal),
                 qPrintable(panel->result()));
        return;
    }
    QCOMPARE(entryCalls.size(), 1);
    const EntryCall &c = entryCalls.first();
    QCOMPARE(c.room, QStringLiteral("instruments-room"));
    QCOMPARE(c.member, member);
    QCOMPARE(c.stream, QStringLiteral("screen1"));
    // Index 1 in the list of directions is "as received", which the entry gets as 0.
    QCOMPARE(c.up, 0);
    QCOMPARE(c.loss, figures[0].isEmpty() ? 0.0 : figures[0].toDouble());
    // The default of 1 has to be written out here, because toInt() turns an empty text into 0. For
    // delay, jitter and rate that 0 is already the default.
    QCOMPARE(c.burst, figures[1].isEmpty() ? 1 : figures[1].toInt());
    QCOMPARE(c.delayMs, figures[2].toInt());
    QCOMPARE(c.jitterMs, figures[3].toInt());
    QCOMPARE(c.rateKbps, figures[4].toInt());
    QCOMPARE(panel->result(), QStringLiteral("applied: %1's screen1 as received").arg(member));
}

// The stand-in offers the entry, found wherever the process holds it, a
// library loaded privately too; an engine without it leaves the panel
// disabled, saying why, until it offers one.
void TestInstruments::conditionsPanelWithoutEntry()
{
    QVERIFY(findConditionEntry());
    QVERIFY(in()->conditionEntry() == findConditionEntry());
    // The platform plug-in is loaded privately, as an engine library may
    // load its implementation: its symbols are not global, yet found.
    QVERIFY(!dlsym(RTLD_DEFAULT, "qt_plugin_instance"));
    QVERIFY(findLoadedSymbol("qt_plugin_instance"));
    // The search must also be able to fail, and not return the address of something else.
    QVERIFY(!findLoadedSymbol("lyn_no_such_symbol"));
    // A search is made again only once the process has loaded more: here a
    // copy of a plug-in, which no one has loaded before.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString copy = dir.filePath(QStringLiteral("libcopy.so"));
    // Opening a library that is already loaded only raises its use count. A copy under a new path
    // is a new object to the loader, so it counts as a load.
    QVERIFY(QFile::copy(QLibraryInfo::location(QLibraryInfo::PluginsPath) +
                            QStringLiteral("/imageformats/libqico.so"),
                        copy));
    const unsigned long long generation = loadedObjectsGeneration();
    // Nothing was loaded between the two calls, so the number must not move; otherwise a search
    // would be made again for no reason.
    QCOMPARE(loadedObjectsGeneration(), generation);
    void *loaded = dlopen(QFile::encodeName(copy).constData(), RTLD_LAZY | RTLD_LOCAL);
    QVERIFY2(loaded, dlerror());
    QVERIFY(loadedObjectsGeneration() != generation);
    // Unloaded before the temporary directory and the copy in it are removed at the end of the
    // case.
    dlclose(loaded);

    // A null entry puts the panel in the position of an engine that offers none. It is set before
    // the window is made, so the panel starts out disabled.
    in()->overrideConditionEntry(nullptr);
    const EntryOverride restore{in()};
    InstrumentsWindow w(in());
    auto *panel = w.findChild<ConditionsPanel *>();
    QVERIFY(panel);
    QVERIFY(!panel->isEnabled());
    QVERIFY(!w.findChild<QPushButton *>(QStringLiteral("btn_condApply"))->isEnabled());
    QVERIFY2(panel->toolTip().contains(QStringLiteral("offers no network conditions")),
             qPrintable(panel->toolTip()));
    in()->resetConditionEntry();
    // The same panel becomes usable without being made again, and the explanation in its tooltip
    // goes away.
    panel->updateAvailability();
    QVERIFY(panel->isEnabled());
    QVERIFY(panel->toolTip().isEmpty());
}

// A change applied from the panel reaches the engine, whose log line is one
// mark on each plot at its time; the marks go into the report. Clear is one
// more change, to none.
void TestInstruments::conditionChangeIsMarkedAndReported()
{
    InstrumentsWindow *w = in()->openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto *panel = w->findChild<ConditionsPanel *>();
    QVERIFY(panel && panel->isEnabled());
    const QString self = console->selfUser();
    setField(w, "edt_condMember", self);
    setField(w, "edt_condLoss", QStringLiteral("10"));
    setField(w, "edt_condBurst", QStringLiteral("3"));
    w->findChild<QComboBox *>(QStringLiteral("cmb_condStream"))->setCurrentText("cam1");
    w->findChild<QComboBox *>(QStringLiteral("cmb_condDirection"))->setCurrentIndex(0);
    // Counted from here, so marks that earlier lines of the log have left do not matter.
    const int before = in()->conditionMarks().size();
    // Taken just before and just after the press: the time in the engine's log must fall between
    // the two, give or take a millisecond.
    const qint64 fromMs = QDateTime::currentMSecsSinceEpoch();
    w->findChild<QPushButton *>(QStringLiteral("btn_condApply"))->click();
    const qint64 toMs = QDateTime::currentMSecsSinceEpoch();
    QCOMPARE(panel->result(), QStringLiteral("applied: %1's cam1 as sent").arg(self));
    // The mark does not come from the panel but from the engine's log, which is read a little
    // later, so it has to be waited for.
    QTRY_COMPARE(in()->conditionMarks().size(), before + 1);
    // A copy and not a reference, because Clear adds another mark while this one is still needed
    // for the report.
    const ConditionMark mark = in()->conditionMarks().last();
    QCOMPARE(mark.room, QStringLiteral("instruments-room"));
    QCOMPARE(mark.member, self);
    QCOMPARE(mark.stream, QStringLiteral("cam1"));
    QVERIFY(mark.up);
    QCOMPARE(mark.description, QStringLiteral("loss 10% in bursts of 3"));
    // The log's times are to the millisecond.
    QVERIFY2(
        mark.wallMs >= fromMs - 1 && mark.wallMs <= toMs + 1,
        qPrintable(QStringLiteral("%1 not in %2 … %3").arg(mark.wallMs).arg(fromMs).arg(toMs)));
    for (const char *name : {"plt_latency", "plt_bitrate", "plt_loss", "plt_fps"}) {
        auto *plot = w->findChild<QCustomPlot *>(QLatin1String(name));
        QVERIFY2(plot, name);
        // The plots are redrawn after the mark has been taken, so each is waited for separately.
        QTRY_COMPARE(markTimes(plot).size(), before + 1);
        // Plots count in seconds and marks in milliseconds, so a mark at 1500 ms stands at 1.5.
        // The part after the point keeps the milliseconds.
        QCOMPARE(markTimes(plot).last(), double(mark.wallMs) / 1000.0);
    }

    w->findChild<QPushButton *>(QStringLiteral("btn_condClear"))->click();
    // Clearing applies to the member, stream and direction chosen in the panel, not to all
    // conditions at once.
    QCOMPARE(panel->result(), QStringLiteral("cleared: %1's cam1 as sent").arg(self));
    QTRY_COMPARE(in()->conditionMarks().size(), before + 2);
    QCOMPARE(in()->conditionMarks().last().description, QStringLiteral("none"));
    QTRY_COMPARE(markTimes(w->findChild<QCustomPlot *>(QStringLiteral("plt_loss"))).size(),
                 before + 2);

    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    QString error;
    const QString folder = in()->exportReport(parent.path(), &error);
    QVERIFY2(!folder.isEmpty(), qPrintable(error));
    QFile csv(folder + QStringLiteral("/conditions.csv"));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    // The log is in local time but the report in UTC, so the expected text is converted before it
    // is compared.
    const QString when =
        QDateTime::fromMSecsSinceEpoch(mark.wallMs).toUTC().toString(Qt::ISODateWithMs);
    const QByteArray rows = csv.readAll();
    QVERIFY2(
        rows.contains(QStringLiteral("%1,instruments-room,%2,cam1,up,loss 10% in bursts of 3\n")
                          .arg(when, self)
                          .toUtf8()),
        rows.constData());
    // The clear has its own row, so the table shows when the condition ended as well as when it
    // began.
    QVERIFY(rows.contains(",cam1,up,none\n"));
    QFile dumpFile(folder + QStringLiteral("/webrtc_internals_dump.json"));
    QVERIFY(dumpFile.open(QIODevice::ReadOnly));
    const QJsonObject pc = QJsonDocument::fromJson(dumpFile.readAll())
                               .object()
                               .value("PeerConnections")
                               .toObject()
                               .begin()
                               .value()
                               .toObject();
    // Entries are matched by type and time, so the clear, which happened later, is not counted.
    // The change must appear exactly once.
    int logged = 0;
    const QJsonArray updates = pc.value("updateLog").toArray();
    for (auto it = updates.begin(); it != updates.end(); ++it)
        if (it->toObject().value("type") == QLatin1String("networkConditions") &&
            it->toObject().value("time") == when)
            ++logged;
    QCOMPARE(logged, 1);
    w->close();
}

// The report: every part, the dump in the internals page's shape, nothing
// secret anywhere in it.
void TestInstruments::reportHoldsEveryPart()
{
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    QString error;
    // Returns the folder it made inside the one given, or an empty string on failure, with the
    // reason in error.
    const QString folder = in()->exportReport(parent.path(), &error);
    QVERIFY2(!folder.isEmpty(), qPrintable(error));
    const QStringList parts{"pane.txt",     "engine.log",  "webrtc_internals_dump.json",
                            "stats.csv",    "actions.csv", "conditions.csv",
                            "latency.csv",  "freezes.csv", "views.csv",
                            "settings.ini", "version.txt"};
    // Checks only that the parts exist; their contents are looked at further down.
    for (const QString &part : parts)
        QVERIFY2(QFileInfo(folder + '/' + part).isFile(), qPrintable(part));
    QFile pane(folder + QStringLiteral("/pane.txt"));
    QVERIFY(pane.open(QIODevice::ReadOnly));
    QVERIFY(pane.readAll().contains("Engine 初始化"));

    QFile dumpFile(folder + QStringLiteral("/webrtc_internals_dump.json"));
    QVERIFY(dumpFile.open(QIODevice::ReadOnly));
    QJsonParseError parseError;
    const QJsonDocument dump = QJsonDocument::fromJson(dumpFile.readAll(), &parseError);
    // fromJson returns an empty document on a syntax error, so this check covers both broken JSON
    // and a top level that is not an object.
    QVERIFY2(dump.isObject(), qPrintable(parseError.errorString()));
    QVERIFY(dump.object().value("getUserMedia").isArray());
    QVERIFY(dump.object().value("UserAgent").isString());
    const QJsonObject peers = dump.object().value("PeerConnections").toObject();
    QCOMPARE(peers.size(), 1);
    const QJsonObject pc = peers.begin().value().toObject();
    QVERIFY(pc.value("updateLog").isArray());
    QVERIFY(!pc.value("updateLog").toArray().isEmpty());
    const QJsonObject stats = pc.value("stats").toObject();
    QVERIFY(!stats.isEmpty());
    // Set when at least one entry of the type is met. They are tested after the loop because the
    // order of the entries is not fixed.
    bool outbound = false, transport = false;
    for (auto it = stats.begin(); it != stats.end(); ++it) {
        const QJsonObject e = it.value().toObject();
        // A key joins the id of a statistics object to the name of one figure with a hyphen, so
        // there is one entry for each figure and not for each object.
        QVERIFY2(it.key().contains('-'), qPrintable(it.key()));
        QVERIFY(
            QDateTime::fromString(e.value("startTime").toString(), Qt::ISODateWithMs).isValid());
        QVERIFY(QDateTime::fromString(e.value("endTime").toString(), Qt::ISODateWithMs).isValid());
        const QString type = e.value("statsType").toString();
        outbound = outbound || type == QLatin1String("outbound-rtp");
        transport = transport || type == QLatin1String("transport");
        // The values are a JSON list in a string, as the page writes them.
        const QJsonDocument values = QJsonDocument::fromJson(e.value("values").toString().toUtf8());
        // An entry without values would leave nothing to draw, so an empty list is treated as a
        // failure as well.
        QVERIFY2(values.isArray() && !values.array().isEmpty(), qPrintable(it.key()));
    }
    QVERIFY(outbound && transport);

    QFile csv(folder + QStringLiteral("/stats.csv"));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    QVERIFY(csv.readLine().startsWith("stream,timeMs,bpsSent,bpsReceived"));
    QFile actions(folder + QStringLiteral("/actions.csv"));
    QVERIFY(actions.open(QIODevice::ReadOnly));
    const QByteArray spans = actions.readAll();
    QVERIFY(spans.contains("btn_video_previewLocal_un"));
    QVERIFY(spans.contains(",1,")); // the missing result
    QFile latency(folder + QStringLiteral("/latency.csv"));
    QVERIFY(latency.open(QIODevice::ReadOnly));
    // Needs more than 20 line ends. Both views had at least 20 stamped pictures earlier in the
    // run, so a file holding little more than its header fails.
    QVERIFY(latency.readAll().count('\n') > 20);
    QFile settings(folder + QStringLiteral("/settings.ini"));
    QVERIFY(settings.open(QIODevice::ReadOnly));
    const QByteArray ini = settings.readAll();
    // The keys must be present with a masked value; leaving them out would hide whether they had
    // been set at all.
    QVERIFY(ini.contains("secretKey=***"));
    QVERIFY(ini.contains("accessKey=***"));
    QVERIFY(ini.contains("outgoingPass=***"));
    QFile version(folder + QStringLiteral("/version.txt"));
    QVERIFY(version.open(QIODevice::ReadOnly));
    QVERIFY(version.readAll().contains("commit "));

    // No secret in any part, whole or in part.
    QDirIterator files(folder, QDir::Files);
    while (files.hasNext()) {
        QFile f(files.next());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray data = f.readAll();
        for (const char *secret : {kSecretKey, kAccessKey, kOutgoingPass})
            QVERIFY2(!data.contains(QByteArray(secret).left(10)), qPrintable(f.fileName()));
    }
}

void TestInstruments::reportAtExitWhenAsked_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("written");
    QTest::newRow("asked") << "instrumentsReportAtExit=1" << true;
    QTest::newRow("off") << "instrumentsReportAtExit=0" << false;
    // With the setting absent no report is written, the same as with 0.
    QTest::newRow("not said") << "" << false;
}

// At the window's end a report is written only when setting.ini asks.
void TestInstruments::reportAtExitWhenAsked()
{
    QFETCH(QString, setting);
    QFETCH(bool, written);
    QDir reports(QCoreApplication::applicationDirPath() + QStringLiteral("/reports"));
    // Folders left by an earlier run would be counted as made by this row, so the place is emptied
    // first.
    reports.removeRecursively();
    // Replaces the whole file, including the site and the keys from initTestCase. A case that
    // needs those has to come before this one.
    writeSettingIni(QStringLiteral("[setting]\n") + setting + '\n');
    // Called directly and without closing the console, so that all the rows can use the same
    // window.
    in()->atExit();
    const QStringList made = reports.entryList({QStringLiteral("lyn_report_*")}, QDir::Dirs);
    QCOMPARE(made.size(), written ? 1 : 0);
    if (written)
        QVERIFY(QFileInfo(reports.filePath(made.first()) + "/webrtc_internals_dump.json").isFile());
    reports.removeRecursively();
}

// Written out in place of QTEST_MAIN because the X server has to be running before QApplication
// connects to a display.
int main(int argc, char **argv)
{
    // Declared first and so destroyed last: the server is still there when the application closes
    // its connection.
    PrivateXServer xserver;
    // A failure here does not end the run; the cases then use whatever display the environment
    // names.
    if (!xserver.start("1280x1024x24"))
        std::fprintf(stderr, "no private X server: the shared display is used\n");
    // Must come before QApplication is made; the helpers' tests call it at the same point through
    // initMain.
    initMainSettings();
    QApplication app(argc, argv);
    // Logging is on before the first case, so the condition marks and the report have a log to
    // read.
    Use_Engine::enableLog();
    TestInstruments test;
    // The result is the number of failures, so the process ends with 0 only if no case has failed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_instruments.moc"
