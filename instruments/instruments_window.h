#ifndef INSTRUMENTS_WINDOW_H
#define INSTRUMENTS_WINDOW_H

#include <QWidget>

class Instruments;
class QCustomPlot;
class QLabel;
class QPushButton;
class QTableWidget;

// The instruments' own top-level window: the views' and the streams'
// figures, live plots, the action spans and the freezes; and the report.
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
    int ticks_ = 0;
};

#endif
