#ifndef COM_ROOM_H
#define COM_ROOM_H

#include <QWidget>

class Com_Room : public QWidget
{
    Q_OBJECT
public:
    explicit Com_Room(QWidget *parent) : QWidget(parent) {}
};

#endif
