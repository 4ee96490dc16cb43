/*
 * Checks the bitrate dialog by firing its timer slot directly and reading back what lands in the
 * plot's two graphs and in the captured pane. A fresh dialog is built around a fake statistics
 * source before each test function or data row. The tests set that source, call tick(), then
 * compare stored points, axis ranges and the logged line. Rates are whole KB, one KB being 8192
 * bits per second, and times are seconds since the epoch.
 */
#include <QDateTime>
#include <QDialogButtonBox>
#include <QRegularExpression>
#include <QtTest>

#include <qcustomplot.h>

#include "dlg_videobitrates.h"
#include "testsupport.h"

using orvo::lyn::MediaStats;

namespace {

class FakeStats : public IGetMediaStats
{
public:
    const MediaStats &getMediaStats() override
    {
        // Counting the calls lets a test prove that one tick takes a single snapshot of the
        // statistics.
        ++reads;
        return stats;
    }
    MediaStats stats;
    int reads = 0;
};

double nowSeconds()
{
    return QDateTime::currentDateTime().toMSecsSinceEpoch() / 1000.0;
}

} // namespace

class TestVideoBitrates : public QObject
{
    Q_OBJECT

    FakeStats source;
    Dlg_VideoBitrates *dialog = nullptr;
    QCustomPlot *plot = nullptr;
    PaneCapture *pane = nullptr;

    // Calls the slot by name, so no test waits out the 5000 ms interval. A failing QVERIFY returns
    // from this helper alone; the calling test runs on.
    void tick() { QVERIFY(QMetaObject::invokeMethod(dialog, "onTimerOut")); }
    QTimer *timer() { return dialog->findChild<QTimer *>(); }

private slots:
    void init()
    {
        // Assigned in place, so the address handed to the dialog below stays valid while the read
        // counter starts again at 0.
        source = FakeStats();
        pane = new PaneCapture;
        dialog = new Dlg_VideoBitrates(&source, nullptr);
        plot = dialog->findChild<QCustomPlot *>("vbgraph");
        QVERIFY(plot);
    }
    void cleanup()
    {
        delete dialog;
        delete pane;
    }

    // Qt Test gives this name no special meaning, unlike init and cleanup, so it runs as an
    // ordinary test.
    void setUp()
    {
        QCOMPARE(dialog->windowTitle(), QString::fromUtf8("视频速率"));
        QCOMPARE(plot->graphCount(), 2);
        QCOMPARE(plot->graph(0)->name(), QString::fromUtf8("速率KB"));
        QCOMPARE(plot->graph(1)->name(), QString::fromUtf8("丢包率"));
        QCOMPARE(plot->graph(0)->pen().color(), QColor(Qt::blue));
        QCOMPARE(plot->graph(1)->pen().color(), QColor(Qt::red));
        QVERIFY(plot->legend->visible());
        QCOMPARE(plot->xAxis->tickLabelSide(), QCPAxis::lsInside);
        QCOMPARE(plot->yAxis->numberFormat(), QString("gb"));
        QCOMPARE(plot->yAxis->numberPrecision(), 0);
        QCOMPARE(plot->yAxis->range(), QCPRange(0, 200));
        QVERIFY(plot->xAxis2->visible());
        QVERIFY(plot->yAxis2->visible());

        QCOMPARE(timer()->interval(), 5000);
        QVERIFY(!timer()->isActive());
        dialog->start();
        QVERIFY(timer()->isActive());
        dialog->stop();
        QVERIFY(!timer()->isActive());

        dialog->setTargetBitrate(50);
        QCOMPARE(plot->yAxis->range(), QCPRange(0, 50));
    }

    // Labels every five minutes, whatever the visible window, as "mm:ss".
    void timeTicksEveryFiveMinutes()
    {
        source.stats.bps_sent = 8192;
        tick();
        auto ticker = plot->xAxis->ticker().dynamicCast<QCPAxisTickerDateTime>();
        QVERIFY(ticker);
        QCOMPARE(ticker->dateTimeFormat(), QString("mm:ss"));

        QVector<double> ticks;
        ticker->generate(plot->xAxis->range(), QLocale(), 'g', 6, ticks, nullptr, nullptr);
        // A span of 1200 seconds holds at least four multiples of 300, so asking for three leaves
        // some slack.
        QVERIFY(ticks.size() >= 3);
        for (int i = 0; i < ticks.size(); ++i) {
            QCOMPARE(std::fmod(ticks[i], 300.0), 0.0);
            if (i)
                QCOMPARE(ticks[i] - ticks[i - 1], 300.0);
        }
        QCOMPARE(plot->xAxis->range().size(), 1200.0);
        QVERIFY(qAbs(plot->xAxis->range().upper - (nowSeconds() + 0.25)) < 5);
    }

    void tickArithmetic_data()
    {
        QTest::addColumn<int>("target");
        QTest::addColumn<int>("bpsSent");
        QTest::addColumn<int>("lost");
        QTest::addColumn<double>("rate");
        QTest::addColumn<double>("scaledLoss");
        QTest::addColumn<bool>("outsideBand");

        // The remainder is dropped: 8191 / 8192 gives 0.
        QTest::newRow("8191 bps is 0 KB") << 50 << 8191 << 0 << 0.0 << 0.0 << true;
        QTest::newRow("8192 bps is 1 KB") << 1 << 8192 << 0 << 1.0 << 0.0 << false;
        // Loss is drawn as a share of the target and cut to a whole number: 50 * 7 / 100 = 3.5
        // becomes 3.
        QTest::newRow("7% of 50") << 50 << 50 * 8192 << 7 << 50.0 << 3.0 << false;
        // The four edge rows pin the band for a target of 50: rates 34 and 60 log nothing, 33 and
        // 61 log a line.
        QTest::newRow("band low edge 33") << 50 << 33 * 8192 << 0 << 33.0 << 0.0 << true;
        QTest::newRow("band low edge 34") << 50 << 34 * 8192 << 0 << 34.0 << 0.0 << false;
        QTest::newRow("band high edge 60") << 50 << 60 * 8192 << 0 << 60.0 << 0.0 << false;
        QTest::newRow("band high edge 61") << 50 << 61 * 8192 + 8191 << 0 << 61.0 << 0.0 << true;
        QTest::newRow("target 0, positive rate") << 0 << 8192 << 40 << 1.0 << 0.0 << true;
        QTest::newRow("target 0, zero rate") << 0 << 0 << 40 << 0.0 << 0.0 << false;
    }
    void tickArithmetic()
    {
        QFETCH(int, target);
        QFETCH(int, bpsSent);
        QFETCH(int, lost);
        QFETCH(double, rate);
        QFETCH(double, scaledLoss);
        QFETCH(bool, outsideBand);

        // Rows with target 0 skip this call and so test the dialog as constructed, before it has
        // been given a target.
        if (target)
            dialog->setTargetBitrate(target);
        source.stats.bps_sent = bpsSent;
        source.stats.lostpercent = lost;
        source.stats.frame_rate = 15;
        tick();
        QCOMPARE(source.reads, 1);
        QCOMPARE(plot->graph(0)->dataCount(), 1);
        QCOMPARE(plot->graph(0)->data()->at(0)->value, rate);
        QCOMPARE(plot->graph(1)->data()->at(0)->value, scaledLoss);
        QCOMPARE(plot->graph(0)->data()->at(0)->key, plot->graph(1)->data()->at(0)->key);

        if (!outsideBand) {
            QVERIFY(pane->lines().isEmpty());
            return;
        }
        QCOMPARE(pane->lines().size(), 1);
        // The log carries the raw loss percentage while the graph holds the scaled one: with
        // target 0 and a loss of 40, the line says 40 and the point is 0.
        const QRegularExpression expected(
            QString::fromUtf8("^\"---- Video \" \" \" \"\\d\\d:\\d\\d:\\d\\d\" \" 速率-\" %1 "
                              "\",丢包-\" %2 \",帧率-\" 15$")
                .arg(int(rate))
                .arg(lost));
        QVERIFY2(expected.match(pane->lines().first()).hasMatch(),
                 qPrintable(pane->lines().first()));
    }

    void samplesOlderThanTheWindowAgeOut()
    {
        const double now = nowSeconds();
        for (QCPGraph *graph : {plot->graph(0), plot->graph(1)}) {
            graph->addData(now - 1300, 9);
            graph->addData(now - 1190, 8);
        }
        // The window is 1200 seconds wide, so this tick drops the point 1300 seconds old, keeps
        // the one 1190 seconds old and adds its own sample, leaving two.
        tick();
        for (QCPGraph *graph : {plot->graph(0), plot->graph(1)}) {
            QCOMPARE(graph->dataCount(), 2);
            QCOMPARE(graph->data()->at(0)->key, now - 1190);
            QVERIFY(graph->data()->at(1)->key >= now);
        }
    }

    void nullSourceMakesTicksNoOps()
    {
        Dlg_VideoBitrates orphan(nullptr, nullptr);
        QVERIFY(QMetaObject::invokeMethod(&orphan, "onTimerOut"));
        QCOMPARE(orphan.findChild<QCustomPlot *>("vbgraph")->graph(0)->dataCount(), 0);
    }

    // Closing hides the dialog; sampling goes on.
    void okHidesWithoutStopping()
    {
        dialog->start();
        dialog->show();
        dialog->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok)->click();
        QVERIFY(!dialog->isVisible());
        QVERIFY(timer()->isActive());
    }
};

int main(int argc, char **argv)
{
    // Has to precede the QApplication constructor, which is where Qt chooses its platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestVideoBitrates test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_videobitrates.moc"
