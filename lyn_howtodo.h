#ifndef LYN_HOWTODO_H
#define LYN_HOWTODO_H

#include "ui_lyn_howtodo.h"

#include <QMainWindow>
#include <QString>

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

public slots:
    void outputMessage(QtMsgType type, const QString &msg);

private:
    Ui::lyn_howtodoClass ui;
};

#endif
