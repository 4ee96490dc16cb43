#ifndef STANDIN_SHIM_ENTRY_H
#define STANDIN_SHIM_ENTRY_H

// What the implementation library hands the interface library when it is
// loaded: the interface's static calls, which it no longer exports itself.

#include "core/api.h"

namespace standin {

struct Entry {
    int version;
    orvo::lyn::ILYNEngine *(*engine)();
    Result (*setLogParams)(const orvo::String &params, const orvo::String &filename);
    orvo::lyn::IRoom *(*obtainRoom)(const orvo::RoomId &roomId);
    orvo::lyn::IVideoRenderView *(*createRenderView)(int32 id, void *window, bool fullscreen,
                                                     bool transparent);
    void (*destroyRenderView)(orvo::lyn::IVideoRenderView *view);
    orvo::lyn::IMAudio *(*audio)(orvo::lyn::IRoom *room);
    orvo::lyn::IMVideo *(*video)(orvo::lyn::IRoom *room);
    orvo::lyn::IMScreen *(*screen)(orvo::lyn::IRoom *room);
    Result (*setStreamOptions)(orvo::lyn::PublishVideoOptions *options, orvo::lyn::StreamType type,
                               const orvo::lyn::CameraCapability &cap, orvo::lyn::VideoCodec codec);
};

// Bumped whenever Entry changes, so that a stale implementation beside a
// newer interface library is refused rather than called through the wrong slot.
constexpr int kEntryVersion = 1;
constexpr const char *kEntrySymbol = "lyn_standin_entry";

} // namespace standin

extern "C" __attribute__((visibility("default"))) const standin::Entry *lyn_standin_entry();

#endif
