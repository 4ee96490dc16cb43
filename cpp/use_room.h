#ifndef USE_ROOM_H
#define USE_ROOM_H

#include "com_room.h"

class Use_Room : public Com_Room
{
    Q_OBJECT
public:
    explicit Use_Room(QWidget *parent) : Com_Room(parent) {}
};

#endif
