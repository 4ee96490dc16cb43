#ifndef COM_ROOM_H
#define COM_ROOM_H

#include <QString>
#include <QWidget>

#include "lyn_room.h"
#include "ui_use_room.h"

class QTimer;

extern QString g_roomid;

class Com_Room : public QWidget, public orvo::lyn::IRoom::IListener
{
    Q_OBJECT
public:
    explicit Com_Room(QWidget *parent);

    bool isWorking() const;

    // Engine callbacks. They arrive on an engine thread; each body runs on
    // the GUI thread.
    void onJoinResult(Result result) override;
    void onLeaveIndication(Result reason, const orvo::UserId &fromId) override;
    void onPublicData(const char *data, uint32 len, const orvo::UserId &fromId) override;
    void onPrivateData(const char *data, uint32 len, const orvo::UserId &fromId) override;
    void onAppDataNotify(const orvo::String &key, const orvo::String &value) override;
    void onRoomStatusNotify(orvo::lyn::RoomStatus status) override;
    void onConnectionStatus(orvo::lyn::ConnectionStatus status) override;
    void onOutgoingInviteStatusNotify(orvo::lyn::OutgoingInviteType type, std::string roomId,
                                      std::string addr, orvo::lyn::OutgoingStatus status,
                                      std::string msg) override;
    void onStreamKeepAliveTimeoutNotify(std::string userId, std::string userName, int mediaType,
                                        std::string deviceId, int ssrc) override;

public slots:
    bool on_join_leaveRoom(bool isJoin);
    bool on_enableStats(bool enable);
    void on_timerOut();
    bool on_sendPublicData();
    bool on_sendPrivateData();
    bool on_updateAppData();
    // Leaves the room exactly as unchecking the join button does; the
    // engine is about to be released.
    void leaveBeforeRelease();

protected:
    bool joinRoom();
    bool leaveRoom();
    void resetControls(bool enable);
    void resetFigures();
    void showJoined(bool joined);

    virtual bool roomIsInit() const = 0;
    virtual void modulesAttach() = 0;
    virtual Result api_joinRoom(const char *roomId, const char *userId, const char *userName,
                                const char *userData) = 0;
    virtual Result api_leaveRoom() = 0;
    virtual bool api_isWorking() const = 0;
    virtual Result api_enableStats(bool enable) = 0;
    virtual orvo::lyn::NetworkStats getRoomNetStats() const = 0;

    // The media panels in the order they are detached.
    void detachModules();

    Ui::Use_Room ui;
    QTimer *timer_;
    orvo::RoomId roomId_;
};

#endif
