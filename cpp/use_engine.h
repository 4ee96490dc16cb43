#ifndef USE_ENGINE_H
#define USE_ENGINE_H

#include "lyn_engine.h"
#include "ui_use_engine.h"

#include <QWidget>

// Initialises and releases the engine; the engine's top-level listener.
class Use_Engine : public QWidget, public orvo::lyn::ILYNEngine::IListener
{
    Q_OBJECT
public:
    static void enableLog();

    explicit Use_Engine(QWidget *parent);
    ~Use_Engine() override;

    bool isWorking() const;

signals:
    // Emitted just before the engine is released, so that a joined room is
    // left and handed back while the engine still serves it.
    void releasing();

public slots:
    bool engine_init();
    bool engine_uninit();
    bool scheduleRoom();
    bool getRoomByRoomId();
    bool getRoomByAppRoomId();
    bool getUsersCount();
    bool cancelRoom();

public:
    // Called on an engine thread; each body runs on the GUI thread.
    void onInitResult(Result result) override;
    void onUninitResult(Result result) override;
    void onGetRoomResult(uint32 callId, Result result, const orvo::lyn::RoomInfo &room) override;
    void onFindRoomsResult(uint32 callId, Result result,
                           const orvo::lyn::RoomInfosType &rooms) override;
    void onScheduleRoomResult(uint32 callId, Result result, const orvo::RoomId &roomId) override;
    void onCancelRoomResult(uint32 callId, Result result, const orvo::RoomId &roomId) override;
    void onGetUsersCountResult(uint32 callId, Result result, uint32 count,
                               const orvo::RoomId &roomId) override;
    void onCallOutgoingDeviceResult(uint32 callId, Result result,
                                    const orvo::UserId &userId) override;
    void onStartMixrecord(uint32 callId, Result result) override;
    void onStopMixrecord(uint32 callId, Result result) override;

private:
    Ui::Use_Engine ui;
};

#endif
