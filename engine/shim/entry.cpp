/*
 * Gathers the interface's static calls, and one member call wrapped in a lambda, into a versioned
 * table returned by a function with C linkage.
 */
#include "shim/entry.h"

using namespace orvo::lyn;

// The initialisers are positional, so their order must stay that of Entry's fields.
extern "C" const standin::Entry *lyn_standin_entry()
{
    // Constant-initialised: nothing of it runs when the library is loaded.
    static const standin::Entry entry = {
        standin::kEntryVersion,
        &ILYNEngine::Instance,
        &ILYNEngine::setLogParams,
        &IRoom::obtain,
        &IVideoRenderView::CreateVideoRenderView,
        &IVideoRenderView::DestroyVideoRenderView,
        &IMAudio::getAudio,
        &IMVideo::getVideo,
        &IMScreen::getScreen,
        [](PublishVideoOptions *options, StreamType type, const CameraCapability &cap,
           VideoCodec codec) { return options->setStreamOptions(type, cap, codec); },
    };
    return &entry;
}
