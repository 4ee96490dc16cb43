/*
 * Copies one renderer's measurements into a ViewFigures, reads the media stamp clock, and arms
 * swallowed results in the engine core. Only the arming takes the core mutex here.
 */
#include <mutex>

#include "media/render_figures.h"
#include "media/stamp.h"
#include "rooms/engine_state.h"
#include "standin_control.h"

namespace standin {

namespace control {

ViewFigures viewFigures(orvo::lyn::IVideoRender *render)
{
    ViewFigures v;
    RenderFiguresSnapshot s;
    // With no snapshot to copy, the default ViewFigures goes back; live is set to true only past
    // this point.
    if (!renderFigures(render, &s))
        return v;
    v.live = true;
    v.attached = s.attached;
    v.firstFrameUs = s.firstFrameUs;
    v.framesDrawn = s.framesDrawn;
    v.newPictures = s.newPictures;
    v.stamped = s.stamped;
    v.skipped = s.skipped;
    v.backwards = s.backwards;
    v.fps = s.fps;
    v.latencyP50Us = s.latencyP50Us;
    v.latencyP95Us = s.latencyP95Us;
    v.lastLatencyUs = s.lastLatencyUs;
    v.latencySamples = std::move(s.recentLatency);
    v.freezes = s.freezes;
    v.freezeTotalUs = s.freezeTotalUs;
    for (const DrawnFreeze &f : s.freezeList)
        v.freezeList.push_back({f.atUs, f.durationUs});
    v.stalledUs = s.stalledUs;
    return v;
}

uint64_t stampClockUs()
{
    return media::stampClockUs();
}

bool swallowResult(Op op, int times)
{
    // These four operations can have a result swallowed; any other returns false before the lock
    // is taken and leaves the core as it was.
    switch (op) {
    case Op::OpenMicrophone:
    case Op::CloseMicrophone:
    case Op::Publish:
    case Op::PublishScreen:
        break;
    default:
        return false;
    }
    std::lock_guard<std::mutex> lock(core().mutex);
    setSwallowLocked(op, times);
    return true;
}

} // namespace control
} // namespace standin
