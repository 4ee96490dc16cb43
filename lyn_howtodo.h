#ifndef LYN_HOWTODO_H
#define LYN_HOWTODO_H

#include "ui_lyn_howtodo.h"

#include <QMainWindow>
#include <QString>
#include <QStringList>

class Instruments;

// The process-wide set-up that comes before the application object: toolkit
// attributes and environment, the plug-in folder, the locale codec. The
// console's main() and every test and benchmark that stands for it call it.
void initMainSettings();

class lyn_howtodo : public QMainWindow
{
    Q_OBJECT
public:
    explicit lyn_howtodo(QWidget *parent = nullptr);
    ~lyn_howtodo() override;

    // The pane keeps this many of the newest lines; older ones are in the
    // transcript only.
    static const int kPaneLineLimit = 200000;
    // For tests, which cannot wait for a bound that large.
    void setPaneLineLimit(int lines);
    // Every pane line, time-stamped, beside the engine's log file.
    static QString transcriptPath();
    // The tester's instruments, summarised in the status bar.
    Instruments *instruments() const { return instruments_; }

public slots:
    void outputMessage(QtMsgType type, const QString &msg);
    void outputMessages(const QStringList &texts);

private:
    void appendToPane(const QStringList &texts);
    void dropOldestLines(int keep);
    void writeTranscript(const QStringList &texts);

    Ui::lyn_howtodoClass ui;
    int paneLineLimit_ = kPaneLineLimit;
    int transcript_ = -1;
    // Being destroyed: lines reach the transcript, no longer the pane.
    bool closing_ = false;
    bool transcriptFailed_ = false;
    Instruments *instruments_ = nullptr;
};

#endif
