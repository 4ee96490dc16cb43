#ifndef VIDEOVIEW2_H
#define VIDEOVIEW2_H

#include <QWidget>

#include "lyn_render.h"
#include "videoview.h"

class QPaintEngine;

// A video view: a widget that hosts a native X11 window into which the
// engine library draws. The engine's drawing covers the whole widget, so Qt
// paints nothing of its own here (no paint engine, no background).
class CVideoView2 : public QWidget, public IVideoView
{
    Q_OBJECT
    Q_INTERFACES(IVideoView)
public:
    typedef orvo::lyn::IVideoRenderView *(*CreateRenderViewFn)(int32 id, void *window,
                                                               bool fullscreen, bool transparent);
    typedef void (*DestroyRenderViewFn)(orvo::lyn::IVideoRenderView *view);

    CVideoView2(QWidget *parent, int id);
    ~CVideoView2() override;

    orvo::lyn::IVideoRender *getRender() override;
    bool setScalingType(ScalingType type) override;
    void updateViewSize(int width, int height) override;
    // Sizes the view now; its native window and rendering objects are made
    // once it is shown, after the window it is in has been mapped, or as soon
    // as its render, its scaling or its window is asked for. A view not on
    // screen at start costs the start nothing.
    void updateViewSizeWhenShown(int width, int height);

    QPaintEngine *paintEngine() const override { return nullptr; }

    // The native window made for the engine, made now if it was waiting for
    // the view to be shown (0 while there is none).
    unsigned long videoWindow();

    // Lets tests put a recording or failing render-view factory between the
    // views and the engine library; null restores the library's own.
    static void setRenderViewFunctions(CreateRenderViewFn create, DestroyRenderViewFn destroy);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void userNameChanged() override;

private:
    void updateCaption();
    void followSize();
    void postCreate();
    void createIfWaiting();

    bool m_createWaiting = false;
    bool m_createPosted = false;
    // The scaling asked for while the rendering objects were not made yet.
    int m_waitingScaling = 0;

    orvo::lyn::IVideoRenderView *m_videoRendererView;
    orvo::lyn::IVideoRender *m_videoRenderer;
    int m_id;
    unsigned long m_videoWindow = 0;
    void *m_display = nullptr;
    QWidget *m_caption = nullptr;
};

#endif
