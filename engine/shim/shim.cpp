// The engine library the console links: the interface alone. The engine
// itself (GStreamer, libsoup, libnice and everything on them) is a second
// library beside this one, loaded on the first call that needs it, so that
// starting a program that links the engine loads and runs none of it.

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "core/api.h"
#include "core/codes.h"
#include "shim/entry.h"

using namespace orvo;
using namespace orvo::lyn;

namespace standin {
namespace {

struct Loader {
    std::mutex mutex;
    const Entry *entry = nullptr;
    bool failed = false;
    bool probed = false;
    // setLogParams before the implementation is loaded, applied when it is.
    bool logPending = false;
    std::string logParams, logFile;
};

Loader &loader()
{
    // Never destroyed: engine threads may still call in while the process exits.
    static Loader *l = new Loader;
    return *l;
}

// The implementation lies beside this library, wherever it was installed.
std::string implementationPath()
{
    Dl_info info{};
    std::string name = LYN_IMPLEMENTATION_FILE;
    if (!dladdr(reinterpret_cast<void *>(&implementationPath), &info) || !info.dli_fname)
        return name;
    const std::string self = info.dli_fname;
    const auto slash = self.rfind('/');
    return slash == std::string::npos ? name : self.substr(0, slash + 1) + name;
}

// With `load` false, only an implementation the process holds already (a
// program that links it, as the tests do) is taken, and only the first time.
const Entry *findLocked(Loader &l, bool load)
{
    if (l.entry || l.failed || (!load && l.probed))
        return l.entry;
    l.probed = true;
    const std::string path = implementationPath();
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (load ? 0 : RTLD_NOLOAD));
    if (!handle && !load)
        return nullptr;
    std::string why;
    const Entry *entry = nullptr;
    if (handle) {
        using EntryFn = const Entry *(*)();
        if (auto get = reinterpret_cast<EntryFn>(dlsym(handle, kEntrySymbol))) {
            entry = get();
            if (!entry || entry->version != kEntryVersion) {
                entry = nullptr;
                why = path + ": of another version than the interface library";
            }
        } else {
            why = dlerror();
        }
    } else {
        why = dlerror();
    }
    if (!entry) {
        // Said once: every later call fails the same way without a word.
        l.failed = true;
        std::fprintf(stderr, "stand-in engine: not loaded, init fails with %d: %s\n",
                     kErrEngineUnavailable, why.c_str());
        return nullptr;
    }
    if (l.logPending)
        entry->setLogParams(l.logParams, l.logFile);
    l.logPending = false;
    l.entry = entry;
    return entry;
}

// The implementation, loaded now if it was not yet; null if it cannot be.
const Entry *implementation()
{
    Loader &l = loader();
    std::lock_guard<std::mutex> lock(l.mutex);
    return findLocked(l, true);
}

// The implementation if the process holds it already.
const Entry *loaded()
{
    Loader &l = loader();
    std::lock_guard<std::mutex> lock(l.mutex);
    return findLocked(l, false);
}

// The object the interface hands out before the engine is loaded: it loads
// the engine at init and passes every call on.
class EngineFront final : public ILYNEngine
{
public:
    Result init(IListener *listener, const String &site, const String &accessKey,
                const String &secretKey) override
    {
        const Entry *e = implementation();
        return e ? e->engine()->init(listener, site, accessKey, secretKey) : kErrEngineUnavailable;
    }

    Result uninit() override
    {
        // Loaded also for an engine never initialised, so that its log
        // says the uninit was refused, as it always has.
        const Entry *e = implementation();
        return e ? e->engine()->uninit() : kErrNotInitialisedYet;
    }

    bool isWorking() const override
    {
        // An engine not loaded was never initialised.
        const Entry *e = loaded();
        return e && e->engine()->isWorking();
    }

    Result setOption(EngineOption option, void *value) override
    {
        const Entry *e = implementation();
        return e ? e->engine()->setOption(option, value) : kErrEngineUnavailable;
    }
};

} // namespace
} // namespace standin

ILYNEngine *ILYNEngine::Instance()
{
    static standin::EngineFront *engine = new standin::EngineFront;
    return engine;
}

Result ILYNEngine::setLogParams(const String &params, const String &filename)
{
    standin::Loader &l = standin::loader();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (const standin::Entry *e = standin::findLocked(l, false))
        return e->setLogParams(params, filename);
    // Opened with the engine: a program that never uses the engine never
    // loads it for its log.
    l.logPending = true;
    l.logParams = params;
    l.logFile = filename;
    return filename.empty() ? standin::kErrInvalidArgument : standin::kOk;
}

IRoom *IRoom::obtain(const RoomId &roomId)
{
    const standin::Entry *e = standin::implementation();
    return e ? e->obtainRoom(roomId) : nullptr;
}

IVideoRenderView *IVideoRenderView::CreateVideoRenderView(int32 id, void *window, bool fullscreen,
                                                          bool transparent)
{
    const standin::Entry *e = standin::implementation();
    return e ? e->createRenderView(id, window, fullscreen, transparent) : nullptr;
}

void IVideoRenderView::DestroyVideoRenderView(IVideoRenderView *view)
{
    // A view exists only if the engine made it.
    if (const standin::Entry *e = standin::loaded())
        e->destroyRenderView(view);
}

IMAudio *IMAudio::getAudio(IRoom *room)
{
    const standin::Entry *e = standin::loaded();
    return e ? e->audio(room) : nullptr;
}

IMVideo *IMVideo::getVideo(IRoom *room)
{
    const standin::Entry *e = standin::loaded();
    return e ? e->video(room) : nullptr;
}

IMScreen *IMScreen::getScreen(IRoom *room)
{
    const standin::Entry *e = standin::loaded();
    return e ? e->screen(room) : nullptr;
}

VideoDeviceOptions::VideoDeviceOptions() : optionset(0) {}

PublishVideoOptions::PublishVideoOptions() : optionset(0) {}

Result PublishVideoOptions::setStreamOptions(StreamType type, const CameraCapability &cap,
                                             VideoCodec codec)
{
    const standin::Entry *e = standin::implementation();
    return e ? e->setStreamOptions(this, type, cap, codec) : standin::kErrEngineUnavailable;
}
