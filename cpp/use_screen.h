#ifndef USE_SCREEN_H
#define USE_SCREEN_H

#include <QWidget>

#include "listenerregistration.h"
#include "lyn_screen.h"
#include "ui_use_screen.h"

class IVideoView;
class QListWidget;

class Use_Screen : public QWidget, public orvo::lyn::IMScreen::IListener
{
    Q_OBJECT
public:
    explicit Use_Screen(QWidget *parent = nullptr);
    ~Use_Screen() override;

    void onAttach(orvo::lyn::IRoom *room);
    void onDetach();
    bool isAttach() const { return bool(module_); }

    orvo::DeviceId getSelectedDeviceId(QListWidget *listw);
    orvo::lyn::ScreenWindow getSelectedScreenParams();

    void onScreenStatusNotify(orvo::lyn::ScreenStatus status,
                              const orvo::DeviceId &fromId) override;
    void onScreenDataNotify(int level, const orvo::String &description,
                            const orvo::DeviceId &fromId) override;
    void onPublishScreenNotify(const orvo::lyn::ScreenWindow &screen) override;
    void onUnpublishScreenNotify(const orvo::lyn::ScreenWindow &screen) override;
    void onSubscribeScreenResult(Result result, const orvo::DeviceId &fromId) override;
    void onUnsubscribeScreenResult(Result result, const orvo::DeviceId &fromId) override;
    void onPublishScreenResult(Result result, const orvo::DeviceId &fromId) override;
    void onUnpublishScreenResult(Result result, const orvo::DeviceId &fromId) override;

public slots:
    bool on_subscribeRemoteScreen(bool sub);
    bool on_publishScreen(bool pub);

private:
    void showPublished(bool on);
    void showSubscribed(bool on);
    // What an outcome of the engine says about our publication of `id`.
    void showLocalPublished(bool on, const orvo::DeviceId &id);

    Ui::Use_Screen ui;
    // The screen module of the attached room, with this panel registered.
    ListenerRegistration<orvo::lyn::IMScreen, orvo::lyn::IMScreen::IListener> module_;
    // The screens and windows offered when the panel was attached, listed
    // in lst_screen_lst in this order.
    orvo::lyn::ScreensType screens_;
    orvo::DeviceId curRemoteId_;
    IVideoView *remoteScreen_ = nullptr;
    orvo::String curLocalId_;
    // Our unpublish was accepted: our screen's unpublish notification that
    // follows is its answer, not the engine ending the publication.
    bool unpublishAwaited_ = false;
};

#endif
