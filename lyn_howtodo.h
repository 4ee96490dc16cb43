#ifndef LYN_HOWTODO_H
#define LYN_HOWTODO_H

#include "ui_lyn_howtodo.h"

#include <QMainWindow>
#include <QString>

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
