#ifndef DLG_VIDEOBITRATES_H
#define DLG_VIDEOBITRATES_H

#include <QDialog>

#include "lyn_types.h"

class QTimer;

namespace Ui {
class dlg_videobitrates;
}

// The one source of statistics that the bitrate graph reads.
class IGetMediaStats
{
public:
    // Valid at least until the caller has read it.
    virtual const orvo::lyn::MediaStats &getMediaStats() = 0;
    virtual ~IGetMediaStats() {}
};

Q_DECLARE_INTERFACE(IGetMediaStats, "IGetMediaStats")

// Plots the local stream's send bitrate and scaled loss every five seconds
// over a sliding twenty-minute window.
class Dlg_VideoBitrates : public QDialog
{
    Q_OBJECT
public:
    Dlg_VideoBitrates(IGetMediaStats *api, QWidget *parent);
    ~Dlg_VideoBitrates() override;

    void setTargetBitrate(int bitrate);
    void start();
    void stop();
    void setvbName(const QString &name);
    void initBitratesGraph();

private slots:
    void onTimerOut();

private:
    Ui::dlg_videobitrates *ui;
    IGetMediaStats *api_;
    QTimer *timer_ = nullptr;
    int targetbitrate_ = 0;

    static int s_xAxis_minute;
};

#endif
