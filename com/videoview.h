#ifndef VIDEOVIEW_H
#define VIDEOVIEW_H

#include <QObject>
#include <QString>

#include "lyn_render.h"

// What panels see of a video view: the render object to attach streams to,
// its scaling, and the one-time sizing that creates the native window.
class IVideoView
{
public:
    typedef orvo::lyn::IVideoRenderView::ScalingType ScalingType;

    virtual ~IVideoView() {}

    virtual orvo::lyn::IVideoRender *getRender() = 0;
    virtual bool setScalingType(ScalingType type) = 0;
    virtual void updateViewSize(int width, int height) = 0;

    void updateUserName(const QString &name)
    {
        _user_name = name;
        userNameChanged();
    }
    void updatevId(const QString &id) { _id = id; }
    const QString &vid() { return _id; }

protected:
    // Lets a view show the new caption at once.
    virtual void userNameChanged() {}

    QString _id;
    QString _user_name;
    bool _hasBorder = false;
};

Q_DECLARE_INTERFACE(IVideoView, "IVideoView")

#endif
