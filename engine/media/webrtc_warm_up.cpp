#include "webrtc_peer.h"

#include <mutex>
#include <thread>

#include <gst/gst.h>

#include "media/owned.h"
#include "runtime.h"

namespace standin {
namespace media {

namespace {

// The warm-up thread, joined by whichever comes first: the engine's uninit
// or the process's exit (an init that failed is never uninitialised, and a
// thread still joinable at exit would abort the process).
struct WarmUp {
    std::mutex mutex;
    std::thread thread;
    void join()
    {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(mutex);
            t = std::move(thread);
        }
        if (t.joinable())
            t.join();
    }
    ~WarmUp() { join(); }
};

WarmUp &warmUp()
{
    static WarmUp w;
    return w;
}

} // namespace

void warmUpWebRtc()
{
    WarmUp &w = warmUp();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.thread.joinable())
        return;
    w.thread = std::thread([] {
        if (!Runtime::instance().waitReady())
            return;
        glib::Owned<GstElement> dtls(gst_element_factory_make("dtlsdec", nullptr));
        if (!dtls)
            return;
        gst_element_set_state(dtls.get(), GST_STATE_READY);
        gst_element_set_state(dtls.get(), GST_STATE_NULL);
    });
}

void finishWarmUp()
{
    warmUp().join();
}

} // namespace media
} // namespace standin
