#include "runtime.h"

#include <cstdarg>
#include <cstdio>

#include <gst/gst.h>

#include "media/owned.h"

namespace standin {
namespace media {

Runtime &Runtime::instance()
{
    // Never destroyed: GStreamer cannot be initialised twice in a process,
    // and threads of its own may outlive static destructors.
    static Runtime *runtime = new Runtime;
    return *runtime;
}

Runtime::Runtime() : glib::LoopThread([this] { return initialise(); }) {}

bool Runtime::initialise()
{
    // One loop thread at a time runs this, and a thread that started after
    // the last one was joined sees what it wrote.
    if (gstInitialised_)
        return true;
    glib::Owned<GError> error;
    // The registry scan of a first run happens here, off the caller's thread.
    gstInitialised_ = gst_init_check(nullptr, nullptr, error.out());
    if (!gstInitialised_)
        log("media: GStreamer could not be initialised: %s",
            error ? error->message : "unknown error");
    return gstInitialised_;
}

void Runtime::setLogger(std::function<void(const std::string &)> logger)
{
    std::lock_guard<std::mutex> lock(logMutex_);
    logger_ = std::move(logger);
}

void Runtime::log(const char *format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(logMutex_);
    if (logger_)
        logger_(buffer);
}

bool Runtime::hasElement(const char *factory)
{
    if (!waitReady())
        return false;
    return bool(glib::adopt(gst_element_factory_find(factory)));
}

} // namespace media
} // namespace standin
