#ifndef INSTRUMENTS_WINDOW_H
#define INSTRUMENTS_WINDOW_H

#include <QWidget>

#include <tuple>

class ConditionsPanel;
class Instruments;
class QCustomPlot;
class QLabel;
class QPushButton;
class QTableWidget;

// The instruments' own top-level window: the views' and the streams'
// figures, live plots (each change of the network conditions marked on
// them), the action spans and the freezes; the network conditions panel;
// and the report.
class InstrumentsWindow : public QWidget
{
    Q_OBJECT
public:
    explicit InstrumentsWindow(Instruments *instruments);

    // What the last export wrote (its folder), or why it failed.
    QString lastExport() const;

private:
    void refresh();
    void replot();
    void exportReport();

    Instruments *in_;
    QTableWidget *views_;
    QTableWidget *streams_;
    QTableWidget *actions_;
    QTableWidget *spans_;
    QTableWidget *freezes_;
    QCustomPlot *latency_;
    QCustomPlot *bitrate_;
    QCustomPlot *loss_;
    QCustomPlot *fps_;
    QPushButton *export_;
    QLabel *exported_;
    ConditionsPanel *conditions_;
    int ticks_ = 0;
    static constexpr int kMaxMarksShown = 100;
    // The marks on the plots: how many, the first's and the last's times.
    using MarkSet = std::tuple<int, qint64, qint64>;
    MarkSet marksShown_{-1, 0, 0};
};

#endif
