/*
 * Samples the sender's statistics on a timer and scrolls them through a plot with two curves,
 * bitrate and loss. The constructor prepares the graphs and the timer, but sampling begins only
 * with start(). Each tick adds a point per curve, drops the old ones and moves the time axis.
 * setTargetBitrate() belongs before start(), as the loss curve is scaled by the target and stays
 * at zero without one.
 */
#include "dlg_videobitrates.h"
#include "ui_dlg_videobitrates.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>

#include <qcustomplot.h>

namespace {

// Date-time labels at a fixed step: a tick every five minutes, whatever the
// width of the visible range.
class FixedStepDateTimeTicker : public QCPAxisTickerDateTime
{
public:
    explicit FixedStepDateTimeTicker(double step) : step_(step) {}

protected:
    double getTickStep(const QCPRange &) override { return step_; }

private:
    double step_;
};

} // namespace

// In seconds despite its name, like the axis keys: 1200 is twenty minutes.
int Dlg_VideoBitrates::s_xAxis_minute = 1200;

Dlg_VideoBitrates::Dlg_VideoBitrates(IGetMediaStats *api, QWidget *parent)
    : QDialog(parent), ui(new Ui::dlg_videobitrates), api_(api)
{
    ui->setupUi(this);
    initBitratesGraph();
}

Dlg_VideoBitrates::~Dlg_VideoBitrates()
{
    delete ui;
}

void Dlg_VideoBitrates::setTargetBitrate(int bitrate)
{
    targetbitrate_ = bitrate;
    ui->vbgraph->yAxis->setRange(0, bitrate);
}

void Dlg_VideoBitrates::start()
{
    timer_->start();
}

void Dlg_VideoBitrates::stop()
{
    timer_->stop();
}

void Dlg_VideoBitrates::setvbName(const QString &name)
{
    ui->vbgraph->graph(0)->setName(name + QStringLiteral(" KBps"));
}

void Dlg_VideoBitrates::initBitratesGraph()
{
    QCustomPlot *plot = ui->vbgraph;

    plot->addGraph();
    plot->graph(0)->setPen(QPen(Qt::blue));
    plot->graph(0)->setName(QStringLiteral("速率KB"));
    plot->addGraph();
    plot->graph(1)->setPen(QPen(Qt::red));
    plot->graph(1)->setName(QStringLiteral("丢包率"));

    plot->xAxis->setTickLabelSide(QCPAxis::lsInside);
    QSharedPointer<QCPAxisTickerDateTime> ticker(new FixedStepDateTimeTicker(300));
    ticker->setDateTimeFormat(QStringLiteral("mm:ss"));
    plot->xAxis->setTicker(ticker);

    plot->axisRect()->setupFullAxesBox(false);

    plot->yAxis->setNumberFormat(QStringLiteral("gb"));
    plot->yAxis->setNumberPrecision(0);
    plot->yAxis->setRange(0, 200);

    plot->legend->setVisible(true);

    timer_ = new QTimer(this);
    timer_->setInterval(5000);
    connect(timer_, &QTimer::timeout, this, &Dlg_VideoBitrates::onTimerOut);
}

void Dlg_VideoBitrates::onTimerOut()
{
    if (!api_)
        return;

    // The date-time ticker reads keys as seconds since the epoch; dividing by 1000.0 keeps the
    // milliseconds.
    const double key = QDateTime::currentDateTime().toMSecsSinceEpoch() / 1000.0;
    const orvo::lyn::MediaStats &stats = api_->getMediaStats();
    // Bits to kilobytes, 8 * 1024: 1638400 bits per second plot as 200.
    const int bitrate = stats.bps_sent / 8192;
    // Scales the percentage to the target so that both curves share one y axis: 5% loss at a
    // target of 200 is drawn at 10.
    const int lost = stats.lostpercent * targetbitrate_ / 100;

    // Logs only samples far from the target: for 200, those above 240 or below about 133.
    if (bitrate > targetbitrate_ * 1.2 || bitrate < targetbitrate_ / 1.5) {
        qDebug() << QStringLiteral("---- Video ") << QStringLiteral(" ")
                 << QTime::currentTime().toString(QStringLiteral("hh:mm:ss"))
                 << QStringLiteral(" 速率-") << bitrate << QStringLiteral(",丢包-")
                 << stats.lostpercent << QStringLiteral(",帧率-") << stats.frame_rate;
    }

    QCustomPlot *plot = ui->vbgraph;
    plot->graph(0)->addData(key, bitrate);
    plot->graph(1)->addData(key, lost);
    // Keeps memory bounded: at one sample per five seconds, about 240 points per curve remain.
    plot->graph(0)->data()->removeBefore(key - s_xAxis_minute);
    plot->graph(1)->data()->removeBefore(key - s_xAxis_minute);
    // With AlignRight the first argument is the right edge, so the newest point sits just inside
    // it.
    plot->xAxis->setRange(key + 0.25, s_xAxis_minute, Qt::AlignRight);
    plot->replot(QCustomPlot::rpQueuedReplot);
}
