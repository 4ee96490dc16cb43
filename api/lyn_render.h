#ifndef ORVO_LYN_RENDER_H
#define ORVO_LYN_RENDER_H

#include "lyn_types.h"

namespace orvo {
namespace lyn {

// A drawing area inside a render view; streams are attached to it.
class IVideoRender
{
protected:
    virtual ~IVideoRender() {}
};

class IVideoRenderView
{
public:
    enum ScalingType { Scale_Fill = 1, Scale_Aspect_Fit = 2, Scale_Aspect_Full = 3 };

    // `window` is the native (X11) window id, passed as a pointer-sized handle.
    static IVideoRenderView *CreateVideoRenderView(int32 id, void *window, bool fullscreen,
                                                   bool transparent);
    static void DestroyVideoRenderView(IVideoRenderView *view);

    // Coordinates are fractions of the window (0 .. 1).
    virtual IVideoRender *CreateVideoRender(uint32 streamId, uint32 zOrder, ScalingType type,
                                            float left, float top, float right, float bottom) = 0;
    virtual int32 DeleteVideoRender(uint32 streamId) = 0;
    virtual int32 StartRender(uint32 streamId) = 0;
    virtual int32 StopRender(uint32 streamId) = 0;
    virtual bool SetScalingType(uint32 streamId, ScalingType type) = 0;
    virtual int32 UpdateWindowSize(bool fullscreen) = 0;

protected:
    virtual ~IVideoRenderView() {}
};

} // namespace lyn
} // namespace orvo

#endif
