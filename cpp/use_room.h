/*
 * Declares the room panel that implements the Com_Room hooks on one engine room object. Joining
 * obtains the object and registers the listener; leaving, a refused join or destruction gives both
 * up through releaseRoom.
 */
#ifndef USE_ROOM_H
#define USE_ROOM_H

#include "com_room.h"
#include "listenerregistration.h"

class Use_Room : public Com_Room
{
    Q_OBJECT
public:
    explicit Use_Room(QWidget *parent);
    ~Use_Room() override;

    bool roomIsInit() const override;
    void modulesAttach() override;
    Result api_joinRoom(const char *roomId, const char *userId, const char *userName,
                        const char *userData) override;
    Result api_leaveRoom() override;
    bool api_isWorking() const override;
    Result api_enableStats(bool enable) override;
    orvo::lyn::NetworkStats getRoomNetStats() const override;

private:
    // Leaves (when asked) and hands the room object back, listener first.
    Result releaseRoom(bool leave);

    // Null while idle. releaseRoom dereferences it unchecked, so callers test it first.
    orvo::lyn::IRoom *room_;
    ListenerRegistration<orvo::lyn::IRoom, orvo::lyn::IRoom::IListener> listener_;
};

#endif
