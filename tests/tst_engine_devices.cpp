// The machine's devices in the engine's lists, coming and going while it
// runs, and failing while open, on a machine without any: a test device
// provider plugs them in and out. Renders need an X display (xvfb-run).

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "engine_listeners.h"
#include "engine_view.h"
#include "media/frame.h"
#include "media/media.h"
#include "private_xserver.h"
#include "test_devices.h"

// After the engine headers: Xlib defines macros such as Status.
#include <X11/Xlib.h>

using namespace enginetest;
namespace control = standin::control;
namespace devices = testdevices;

namespace {

Display *dpy = nullptr;
constexpr Result kDeviceUnavailable = standin::kErrDeviceUnavailable;

std::string readLog()
{
    std::ifstream in(control::logFilePath());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int linesWith(const std::string &text)
{
    std::istringstream in(readLog());
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(text) != std::string::npos;
    return n;
}

template <typename List> std::vector<std::string> deviceNames(const List &list)
{
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto &d : list)
        out.push_back(d.name);
    return out;
}

CamerasType cameras(Session &s)
{
    CamerasType cams;
    CHECK_EQ(s.video->getCameraDevice()->getLocalCameras(cams), 0);
    return cams;
}

void startEngine(const char *log)
{
    CHECK_EQ(ILYNEngine::setLogParams("verbose", log), 0);
    initEngine();
    CHECK(control::loadScenario(R"({"members": []})"));
}

void stopEngine(Session &s)
{
    s.leave();
    uninitEngine();
    control::reset();
}

// The machine's devices come first, with what they really offer; the
// synthetic ones follow, so the console works the same without any.
void hostDevicesComeFirst()
{
    devices::plug(devices::Camera, "usb-cam", "Test USB camera", {{640, 480, 30}, {320, 240, 15}});
    devices::plug(devices::Microphone, "usb-mic", "Test USB microphone");
    devices::plug(devices::Speaker, "usb-spk", "Test USB speaker");
    startEngine("logs/first.log");
    Session s;
    s.join("devices-room", "u-d");

    const CamerasType cams = cameras(s);
    CHECK(deviceNames(cams) == std::vector<std::string>({"Test USB camera", "Test pattern camera A",
                                                         "Test pattern camera B"}));
    CHECK_EQ(cams[0].id, "u-d#dev:usb-cam");
    CHECK_EQ(cams[0].realid, "usb-cam");
    for (size_t i = 0; i < cams.size(); ++i)
        CHECK_EQ(cams[i].index, int(i));
    const CapabilitiesType caps = s.video->getCameraDevice()->getCameraCapability(cams[0].id);
    CHECK_EQ(caps.size(), size_t(2));
    CHECK(caps[0].width == 640 && caps[0].height == 480 && caps[0].maxFPS == 30);
    CHECK(caps[1].width == 320 && caps[1].height == 240 && caps[1].maxFPS == 15);
    CHECK_EQ(s.video->getCameraDevice()->getCamera(cams[0].id).name, "Test USB camera");

    MicrophonesType mics;
    CHECK_EQ(s.audio->getAudioDevice()->getMicrophones(mics), 0);
    CHECK(deviceNames(mics) ==
          std::vector<std::string>(
              {"Test USB microphone", "Test tone microphone", "Silent microphone"}));
    SpeakersType speakers;
    CHECK_EQ(s.audio->getAudioDevice()->getSpeakers(speakers), 0);
    CHECK(deviceNames(speakers) ==
          std::vector<std::string>({"Test USB speaker", "Null speaker", "Second null speaker"}));

    // Each can be chosen and the microphone really records: its level is
    // measured from the device's sound.
    CHECK_EQ(s.audio->getAudioDevice()->setPlayoutSpeaker(speakers[0].id), 0);
    CHECK_EQ(control::roomState("devices-room").playoutSpeaker, speakers[0].id);
    CHECK_EQ(s.audio->getAudioDevice()->setRecordingMicrophone(mics[0].id), 0);
    CHECK_EQ(s.audio->monitorAudioLevel(), 0);
    CHECK_EQ(s.audio->openMicrophone(), 0);
    CHECK(s.audioRec.ev.waitHas("open 0"));
    CHECK_WAIT(!s.audioRec.levels().empty() && s.audioRec.levels().back().input_level > 1000);
    CHECK_EQ(s.audio->closeMicrophone(), 0);

    // The camera is opened in the mode the stream asks for.
    WindowView v(dpy, 0, 0, 320, 240);
    CHECK_EQ(s.video->previewLocalCamera(cams[0].id, v.render), 0);
    CHECK(v.drawsMore());
    CHECK(readLog().find("camera \"Test USB camera\" opened at 640x480@30") != std::string::npos);
    Camera cam = cams[0];
    cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(320, 240, 15), codec_vp8);
    CHECK_EQ(s.video->unpreviewLocalCamera(), 0);
    CHECK_EQ(s.video->publishLocalCamera(cam), 0);
    CHECK(s.videoRec.ev.waitHas("publocal 0 " + cam.id));
    CHECK(readLog().find("camera \"Test USB camera\" opened at 320x240@15 for a 320x240@15") !=
          std::string::npos);
    CHECK_EQ(s.video->unpublishLocalCamera(), 0);
    stopEngine(s);
    for (const char *key : {"usb-cam", "usb-mic", "usb-spk"})
        devices::unplug(key);
}

// Devices plugged in and out while the engine runs change the lists, and
// cameras are told through the camera status notification.
void hotPlugIsTold()
{
    startEngine("logs/hotplug.log");
    Session s;
    s.join("hotplug-room", "u-h");
    const size_t synthetic = cameras(s).size();
    const std::string id = "u-h#dev:late-cam";

    devices::plug(devices::Camera, "late-cam", "Late camera", {{320, 240, 30}});
    CHECK(s.videoRec.ev.waitHas("camstatus 1 " + id));
    CamerasType cams = cameras(s);
    CHECK_EQ(cams.size(), synthetic + 1);
    CHECK_EQ(cams.front().id, id);
    CHECK(linesWith("camera \"Late camera\" (late-cam) appeared") == 1);

    devices::plug(devices::Microphone, "late-mic", "Late microphone");
    CHECK_WAIT(linesWith("microphone \"Late microphone\" (late-mic) appeared") == 1);
    MicrophonesType mics;
    s.audio->getAudioDevice()->getMicrophones(mics);
    CHECK_EQ(mics.front().name, "Late microphone");

    devices::unplug("late-cam");
    CHECK(s.videoRec.ev.waitHas("camstatus 0 " + id));
    CHECK_EQ(cameras(s).size(), synthetic);
    CHECK_EQ(s.video->getCameraDevice()->setDefaultCamera(id), Result(standin::kErrUnknownDevice));
    devices::unplug("late-mic");
    CHECK_WAIT(linesWith("microphone \"Late microphone\" (late-mic) went away") == 1);
    mics.clear();
    s.audio->getAudioDevice()->getMicrophones(mics);
    CHECK_EQ(mics.front().name, "Test tone microphone");
    stopEngine(s);
}

// A camera and a microphone that go away while open close cleanly: the
// notifications, the device code, one log line each; the other streams
// (the synthetic camera's preview) keep flowing.
void unpluggedWhileOpenClosesCleanly()
{
    devices::plug(devices::Camera, "gone-cam", "Vanishing camera", {{320, 240, 30}});
    devices::plug(devices::Microphone, "gone-mic", "Vanishing microphone");
    startEngine("logs/unplugged.log");
    Session s;
    s.join("unplug-room", "u-u");
    const std::string id = "u-u#dev:gone-cam";
    const CamerasType cams = cameras(s);
    CHECK_EQ(cams.front().id, id);

    WindowView mine(dpy, 0, 0, 320, 240), other(dpy, 0, 0, 320, 240);
    CHECK_EQ(s.video->publishLocalCamera(cams.front()), 0);
    CHECK(s.videoRec.ev.waitHas("publocal 0 " + id));
    CHECK(s.videoRec.ev.waitHas("pubcam loopback#" + id));
    CHECK_EQ(s.video->attachRender(id, mine.render), 0);
    CHECK(mine.drawsMore());
    MicrophonesType mics;
    s.audio->getAudioDevice()->getMicrophones(mics);
    CHECK_EQ(s.audio->getAudioDevice()->setRecordingMicrophone(mics.front().id), 0);
    CHECK_EQ(s.audio->openMicrophone(), 0);
    CHECK(s.audioRec.ev.waitHas("open 0"));
    // The synthetic camera B, previewed, is the stream that must go on.
    CHECK_EQ(s.video->previewLocalCamera(cams.at(2).id, other.render), 0);
    CHECK(other.drawsMore());

    devices::unplug("gone-cam");
    CHECK(s.videoRec.ev.waitHas("unpublocal " + std::to_string(kDeviceUnavailable) + " " + id));
    CHECK(s.videoRec.ev.waitHas("camstatus 0 " + id));
    CHECK(s.videoRec.ev.waitHas("unpubcam loopback#" + id));
    CHECK_WAIT(control::renderedDevice(mine.render).empty());
    CHECK(control::roomState("unplug-room").publishedCamera.empty());
    CHECK(other.drawsMore());
    CHECK_EQ(linesWith("\"Vanishing camera\" (gone-cam) went away while open: closed with 2026"),
             1);
    CHECK_EQ(linesWith("failed and was closed"), 0);

    devices::unplug("gone-mic");
    CHECK(s.audioRec.ev.waitHas("close " + std::to_string(kDeviceUnavailable)));
    CHECK(s.audioRec.ev.waitHas("mic 0 u-u"));
    CHECK(!control::roomState("unplug-room").microphoneOpen);
    CHECK_EQ(linesWith("\"Vanishing microphone\" (gone-mic) went away while open"), 1);
    CHECK(other.drawsMore());
    // The room goes on: the tone microphone opens, camera A publishes.
    CHECK_EQ(control::roomState("unplug-room").recordingMicrophone, "u-u#mic-tone");
    CHECK_EQ(s.audio->openMicrophone(), 0);
    CHECK(s.audioRec.ev.waitHas("open 0"));
    CHECK_EQ(s.video->publishLocalCamera(cams.at(1)), 0);
    CHECK(s.videoRec.ev.waitHas("publocal 0 " + cams.at(1).id));
    stopEngine(s);
}

// A source that errors while running (the device is still listed) ends
// its stream with the device code and one log line, and can be opened
// again; the other streams keep flowing.
void sourceErrorEndsItsStream()
{
    devices::plug(devices::Camera, "flaky-cam", "Flaky camera", {{320, 240, 30}});
    devices::plug(devices::Microphone, "flaky-mic", "Flaky microphone");
    startEngine("logs/failing.log");
    Session s;
    s.join("failing-room", "u-f");
    const std::string id = "u-f#dev:flaky-cam";
    const CamerasType cams = cameras(s);
    WindowView other(dpy, 0, 0, 320, 240);
    CHECK_EQ(s.video->previewLocalCamera(cams.at(1).id, other.render), 0);
    CHECK_EQ(s.video->publishLocalCamera(cams.front()), 0);
    CHECK(s.videoRec.ev.waitHas("publocal 0 " + id));
    MicrophonesType mics;
    s.audio->getAudioDevice()->getMicrophones(mics);
    CHECK_EQ(s.audio->getAudioDevice()->setRecordingMicrophone(mics.front().id), 0);
    CHECK_EQ(s.audio->openMicrophone(), 0);
    CHECK(s.audioRec.ev.waitHas("open 0"));

    // The camera's source is started by then only once its pipeline runs.
    CHECK_WAIT(devices::fail("flaky-cam") == 1);
    CHECK(s.videoRec.ev.waitHas("unpublocal " + std::to_string(kDeviceUnavailable) + " " + id));
    CHECK(s.videoRec.ev.waitHas("camstatus 1 " + id));
    CHECK_WAIT(linesWith("camera u-f#dev:flaky-cam failed and was closed (2026)") == 1);
    CHECK(other.drawsMore());
    const CamerasType after = cameras(s);
    CHECK_EQ(after.front().id, id);
    CHECK(s.audioRec.ev.count("close") == 0);

    CHECK_EQ(devices::fail("flaky-mic"), 1);
    CHECK(s.audioRec.ev.waitHas("close " + std::to_string(kDeviceUnavailable)));
    CHECK(s.audioRec.ev.waitHas("mic 1 u-f"));
    CHECK_WAIT(linesWith("microphone failed and was closed (2026)") == 1);
    CHECK(other.drawsMore());

    // Both open again.
    CHECK_EQ(s.video->publishLocalCamera(cams.front()), 0);
    CHECK_WAIT(s.videoRec.ev.count("publocal 0 " + id) == 2);
    CHECK_EQ(s.audio->openMicrophone(), 0);
    CHECK_WAIT(s.audioRec.ev.count("open 0") == 2);
    stopEngine(s);
    devices::unplug("flaky-cam");
    devices::unplug("flaky-mic");
}

// A device that cannot be opened: the microphone's open is refused with
// the device code, a camera's publication ends with it; one log line each,
// and the rest of the room goes on.
void deviceThatCannotBeOpened()
{
    devices::plug(devices::Camera, "busy-cam", "Busy camera", {{320, 240, 30}});
    devices::plug(devices::Microphone, "busy-mic", "Busy microphone");
    devices::setBroken("busy-cam", true);
    devices::setBroken("busy-mic", true);
    startEngine("logs/busy.log");
    Session s;
    s.join("busy-room", "u-b");
    const std::string id = "u-b#dev:busy-cam";
    WindowView other(dpy, 0, 0, 320, 240);
    CHECK_EQ(s.video->previewLocalCamera("u-b#cam2", other.render), 0);

    CHECK_EQ(s.audio->getAudioDevice()->setRecordingMicrophone("u-b#dev:busy-mic"), 0);
    CHECK_EQ(s.audio->openMicrophone(), kDeviceUnavailable);
    CHECK(!control::roomState("busy-room").microphoneOpen);
    CHECK_EQ(linesWith("microphone not opened"), 1);

    const CamerasType cams = cameras(s);
    CHECK_EQ(cams.front().id, id);
    CHECK_EQ(s.video->publishLocalCamera(cams.front()), 0);
    CHECK(s.videoRec.ev.waitHas("unpublocal " + std::to_string(kDeviceUnavailable) + " " + id));
    CHECK(s.videoRec.ev.waitHas("camstatus 1 " + id));
    CHECK(s.videoRec.ev.waitHas("unpubcam loopback#" + id));
    CHECK_WAIT(linesWith("camera u-b#dev:busy-cam failed and was closed (2026)") == 1);
    CHECK(control::roomState("busy-room").publishedCamera.empty());
    CHECK(other.drawsMore());

    // Free again, both open.
    devices::setBroken("busy-cam", false);
    devices::setBroken("busy-mic", false);
    CHECK_EQ(s.audio->openMicrophone(), 0);
    CHECK(s.audioRec.ev.waitHas("open 0"));
    CHECK_EQ(s.video->publishLocalCamera(cams.front()), 0);
    CHECK_WAIT(s.videoRec.ev.count("publocal 0 " + id) == 2);
    stopEngine(s);
    devices::unplug("busy-cam");
    devices::unplug("busy-mic");
}

// The device monitor starts off the caller's thread and off the media
// loop: with a provider slow to answer, init answers, the synthetic devices
// are listed, a test picture is drawn and the microphone measured; the
// machine's devices are listed once the provider has answered.
void slowProviderHoldsNothingUp()
{
    devices::plug(devices::Camera, "slow-cam", "Slow camera", {{320, 240, 30}});
    devices::holdStart(true);
    startEngine("logs/slow.log");
    Session s;
    s.join("slow-room", "u-s");
    WindowView v(dpy, 0, 0, 320, 240);
    CHECK_EQ(s.video->previewLocalCamera("u-s#cam1", v.render), 0);
    CHECK(v.drawsMore());
    // The tone microphone's level is measured from the media loop's messages.
    CHECK_EQ(s.audio->monitorAudioLevel(), 0);
    CHECK_EQ(s.audio->openMicrophone(), 0);
    CHECK_WAIT(!s.audioRec.levels().empty() && s.audioRec.levels().back().input_level > 1000);
    // Listing waits a little for the first listing, then does without it.
    CamerasType cams = cameras(s);
    CHECK_EQ(cams.front().name, "Test pattern camera A");
    devices::holdStart(false);
    CHECK_WAIT((cams = cameras(s)).front().name == "Slow camera");
    CHECK_EQ(cams.size(), size_t(3));
    // What the provider had at its start is the first listing, not news.
    CHECK_EQ(s.videoRec.ev.count("camstatus 1 u-s#dev:slow-cam"), 0);
    stopEngine(s);
    devices::unplug("slow-cam");
}

// A device capture delivers the stream's size from the camera's mode, and
// says once that it failed.
void deviceCaptureMakesTheStreamSize()
{
    devices::plug(devices::Camera, "direct-cam", "Direct camera", {{640, 480, 30}});
    std::atomic<int> failures{0};
    auto source = standin::makeDeviceCapture("standintestsrc device=\"direct-cam\"",
                                             "Direct camera", 640, 480, 30, false, 176, 144, 10,
                                             [&](const std::string &) { ++failures; });
    auto *drawn = dynamic_cast<standin::SourceBase *>(source.get());
    CHECK(drawn);
    auto sized = [&] {
        standin::MediaClock::time_point due;
        const standin::Frame *f = drawn->advance(standin::MediaClock::now(), &due);
        return f && f->width == 176 && f->height == 144 && f->seq > 0;
    };
    CHECK_WAIT(sized());
    CHECK_EQ(failures.load(), 0);
    CHECK_EQ(devices::fail("direct-cam"), 1);
    CHECK_WAIT(failures.load() == 1);
    CHECK_EQ(devices::fail("direct-cam"), 1);
    CHECK_EQ(failures.load(), 1);
    source.reset();
    devices::unplug("direct-cam");
}

} // namespace

int main(int argc, char **argv)
{
    // A critical from GLib or GStreamer is a fault of ours until shown otherwise.
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FATAL_MASK));
    PrivateXServer xserver;
    if (!xserver.start("1280x1024x24"))
        std::fprintf(stderr, "no private X server: the shared display is used\n");
    dpy = XOpenDisplay(nullptr);
    if (!dpy)
        skipTest("no X display: run under xvfb-run");
    // The test devices exist before the engine's device monitor starts.
    CHECK(gst_init_check(nullptr, nullptr, nullptr));
    devices::install();
    const int failed = runCases(argc, argv,
                                {
                                    CASE(hostDevicesComeFirst),
                                    CASE(hotPlugIsTold),
                                    CASE(unpluggedWhileOpenClosesCleanly),
                                    CASE(sourceErrorEndsItsStream),
                                    CASE(deviceThatCannotBeOpened),
                                    CASE(slowProviderHoldsNothingUp),
                                    CASE(deviceCaptureMakesTheStreamSize),
                                });
    XCloseDisplay(dpy);
    return failed;
}
