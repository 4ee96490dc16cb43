#ifndef STANDIN_MEDIA_H
#define STANDIN_MEDIA_H

// Pictures and drawing inside the stand-in engine: video sources (test
// patterns, screen captures) and the render views that draw them into the
// console's native X11 windows. The room side (video and screen modules)
// only creates sources and routes them to renders through this header.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/api.h"
#include "impairment.h"

namespace standin {

namespace media {
struct EncodedTap;
}
// Encoded audio handed from where it is made to where it goes: a
// microphone's to its publisher, a received one to the playout. Made by
// makeAudioRelay; no GStreamer type shows through it.
using AudioRelay = std::shared_ptr<media::EncodedTap>;
// A relay of Opus audio.
AudioRelay makeAudioRelay();

// Called once, on a media thread, when a capture fails while running (its
// device was unplugged or errs): a video source then keeps its last picture.
// It must not wait for the engine's lock.
using SourceFailure = std::function<void(const std::string &why)>;

// A producer of frames at a size and rate. Frames are made only while the
// source is attached to at least one render (nobody would see them).
class VideoSource
{
public:
    virtual ~VideoSource() {}
    virtual void setFormat(int width, int height, int fps) = 0;
    // A paused source keeps its last picture on screen.
    virtual void setPaused(bool paused) = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int fps() const = 0;
    virtual uint64_t framesProduced() const = 0;
};

// A moving test picture showing `label`, the size, a frame counter and a
// moving element.
std::shared_ptr<VideoSource> makeTestPattern(const std::string &label, int width, int height,
                                             int fps);

// The copy of `source` that a receiver sees: each of its frames encoded
// with `codec` at `bitrate` bits per second and decoded again.
std::shared_ptr<VideoSource> makeCodecCopy(const std::shared_ptr<VideoSource> &source,
                                           orvo::lyn::VideoCodec codec, int bitrate);
// The source a codec copy encodes; null if `copy` is none.
std::shared_ptr<VideoSource> codecCopyOf(const std::shared_ptr<VideoSource> &copy);
// Changes the live encoder's target of a codec copy; false if `copy` is none.
bool setCodecCopyBitrate(const std::shared_ptr<VideoSource> &copy, int bitrate);
// What a codec copy's encoder has put out so far; false if `copy` is none.
struct CodecFlow {
    uint64_t bytes = 0; // as encoded
    uint64_t frames = 0;
    // What reached the receiving side: all that was encoded, unless the copy
    // crosses a wire (see setCodecCopyImpairment), which counts its packets.
    bool wired = false;
    uint64_t bytesReceived = 0;
    uint64_t packetsReceived = 0;
    uint64_t packetsLost = 0;
};
bool codecCopyFlow(const std::shared_ptr<VideoSource> &copy, CodecFlow *flow);
// What the network does to the copy's packets as sent and as received. The
// first impairment moves the copy onto an RTP wire (see VideoCodecPath), for
// good; false if `copy` is no codec copy.
bool setCodecCopyImpairment(const std::shared_ptr<VideoSource> &copy, const media::Impairment &up,
                            const media::Impairment &down);
// 0, or the code (with a log line) when no encoder and decoder for `codec`
// are installed.
Result checkVideoCodec(orvo::lyn::VideoCodec codec);

// What a room plays: the remote members' audio, decoded, mixed at the
// playout gain, through the echo probe the open microphone's canceller
// reads, to the chosen speaker; levels measured from it.
class PlayoutMedia
{
public:
    virtual ~PlayoutMedia() {}
    // A member's test tone, encoded with the room's codec and decoded.
    virtual bool addTone(const std::string &member, double frequency, double amplitude) = 0;
    virtual void setToneAmplitude(const std::string &member, double amplitude) = 0;
    // What the network does to a member's tone as sent and as received:
    // the first impairment rebuilds it over an RTP wire (see AudioPlayout),
    // for good.
    virtual void setToneImpairment(const std::string &member, const media::Impairment &up,
                                   const media::Impairment &down) = 0;
    // A member's audio as it comes through `relay` (from a room server),
    // decoded here.
    virtual bool addRelayed(const std::string &member, const AudioRelay &relay) = 0;
    virtual void remove(const std::string &member) = 0;
    virtual bool has(const std::string &member) const = 0;
    virtual void setMuted(bool muted) = 0;
    // Peak levels, 0 to 32767: of what is played, and of a member's audio.
    virtual int outputLevel() const = 0;
    virtual int memberLevel(const std::string &member) const = 0;
    // Encoded bytes and buffers (packets) received from a member so far.
    virtual uint64_t receivedBytes(const std::string &member) const = 0;
    virtual uint64_t receivedBuffers(const std::string &member) const = 0;
};
// `sink`: the speaker's GStreamer sink ("fakesink sync=true" for the silent
// ones). Codes: 0; the media code (with a log line) if it cannot play.
Result openPlayoutMedia(const std::string &sink, const std::string &codec,
                        std::unique_ptr<PlayoutMedia> *out);
// The playout gain, now and in every open playout.
void setPlayoutGain(double gain);

// The open microphone's media: the capture, the audio processing, a level
// meter and the room's audio encoder, all really running.
class MicrophoneMedia
{
public:
    virtual ~MicrophoneMedia() {}
    // The measured peak level after processing, 0 to 32767.
    virtual int level() const = 0;
    // The test tone's loudness, 0 to 1 of full scale.
    virtual void setLoudness(double loudness) = 0;
    virtual uint64_t encodedBytes() const = 0;
    virtual uint64_t encodedBuffers() const = 0;
    // Plays what this microphone encodes as `member`'s audio in `playout`
    // (the loopback member's copy).
    virtual bool copyTo(PlayoutMedia &playout, const std::string &member) = 0;
    // Hands what it encodes to `relay` as well (its publisher on a room
    // server); null stops that.
    virtual void sendTo(const AudioRelay &relay) = 0;
    // Muted, it encodes silence: what is sent goes on, with nothing heard.
    virtual void setMuted(bool muted) = 0;
};
// `tone`: the test-tone microphone, else the silent one. The canceller
// reads what `playout` plays (silence without one). The console's default
// codec, "isac", has no encoder here: Opus is sent in its place, and the
// log says so. Codes: 0; the codec code (with a log line) for another codec
// without an encoder; the media code if the path cannot run.
Result openMicrophoneMedia(bool tone, const std::string &codec, PlayoutMedia *playout,
                           std::unique_ptr<MicrophoneMedia> *out,
                           SourceFailure onFailure = nullptr);
// A microphone of the machine, by its source element's launch line; the
// device code (with a log line) if it cannot be opened.
Result openDeviceMicrophoneMedia(const std::string &element, const std::string &codec,
                                 PlayoutMedia *playout, std::unique_ptr<MicrophoneMedia> *out,
                                 SourceFailure onFailure);
// One of the five processing switches, by its engine option number, now
// and in every open microphone.
void setAudioProcessingSwitch(int option, bool on);
// How much later than played the canceller takes the microphone's sound to
// arrive (milliseconds, 0 or more), now and in every open microphone.
void setAudioDelayOffset(int milliseconds);
// The five switches of the engine's audio processing and the delay offset
// between what is played and what the microphone hears again.
struct AudioProcessing {
    bool echoCancel = true;
    bool delayAgnostic = false;
    bool gainControl = true;
    bool noiseSuppression = true;
    bool highPassFilter = true;
    int delayOffsetMs = 0;
    bool operator==(const AudioProcessing &o) const
    {
        return echoCancel == o.echoCancel && delayAgnostic == o.delayAgnostic &&
               gainControl == o.gainControl && noiseSuppression == o.noiseSuppression &&
               highPassFilter == o.highPassFilter && delayOffsetMs == o.delayOffsetMs;
    }
};
// The processing of the open microphones, as their processing element is
// set now (read back from it); false while no microphone is open.
bool openMicrophoneProcessing(AudioProcessing *settings);

// A part of a window or screen, in its pixels; empty: all of it.
struct CaptureArea {
    int x = 0, y = 0, width = 0, height = 0;
};

// A capture of an X11 window of the default display (0: the root window),
// or of an area of it, scaled to width x height keeping its proportions.
std::shared_ptr<VideoSource> makeScreenCapture(unsigned long xwindow, int width, int height,
                                               int fps, const CaptureArea &area = CaptureArea(),
                                               SourceFailure onFailure = nullptr);

// A capture from a device's source element (a launch line) running in one
// of its modes (capture size and rate, raw or JPEG), made into a stream of
// width x height at fps.
std::shared_ptr<VideoSource> makeDeviceCapture(const std::string &element, const std::string &name,
                                               int captureWidth, int captureHeight, int captureFps,
                                               bool jpeg, int width, int height, int fps,
                                               SourceFailure onFailure);

// A device of the machine, as the modules list and open it.
struct HostDevice {
    enum Kind { Camera, Microphone, Speaker } kind = Camera;
    std::string key; // stable on its host (a device node, the sound server's name)
    std::string name;
    std::string element; // a launch line of its source or sink element
    struct Mode {
        int width, height, fps;
        bool jpeg;
    };
    std::vector<Mode> modes; // cameras only, largest first
};
// Watches the machine's devices from init to uninit, off the caller's
// thread. `onChange` is called on a media thread for each device that comes
// or goes; it must not wait for the engine's lock.
void startDeviceWatch(std::function<void(const HostDevice &device, bool added)> onChange);
void stopDeviceWatch();
// The machine's devices of one kind now, known since the watch started.
// Waits up to waitMs for the first listing; never under the engine's lock.
std::vector<HostDevice> hostDevices(HostDevice::Kind kind, int waitMs = 0);
// How long listing calls wait for the first listing.
constexpr int kHostListWaitMs = 3000;
// An unplugged device's source fails a moment before the monitor sees the
// device go: a failure is acted on this much later, so that an unplug is
// told once, as the device going away.
constexpr int kDeviceFailureGraceMs = 300;
// A camera of the machine, opened in the mode nearest to the stream's.
std::shared_ptr<VideoSource> openHostCamera(const HostDevice &camera, int width, int height,
                                            int fps, SourceFailure onFailure);

// Routes `source` into `render`; a null source clears the render. Returns
// false if `render` is not a live render of this engine.
bool attachSource(orvo::lyn::IVideoRender *render, const std::shared_ptr<VideoSource> &source);
// Keeps `source` making its frames while no render shows it (on: a
// published stream is encoded whether or not anyone watches it).
void keepRunning(const std::shared_ptr<VideoSource> &source, bool on);
// Clears every render that shows `source`.
void detachSourceEverywhere(const std::shared_ptr<VideoSource> &source);
// The source currently attached to `render` (null if none or unknown render).
std::shared_ptr<VideoSource> sourceOf(orvo::lyn::IVideoRender *render);
bool isLiveRender(orvo::lyn::IVideoRender *render);

// Shareable screens and named top-level windows of the default display.
struct ScreenInfo {
    unsigned long xwindow; // the root window for a screen
    std::string name;
    bool desktop;
    int width;
    int height;
};
std::vector<ScreenInfo> listScreens();
// Whether a window of the default display still exists (true when the
// display cannot be asked), and whether it is a root window.
bool windowExists(unsigned long xwindow);
bool isRootWindow(unsigned long xwindow);

// Frames drawn into a render so far (for statistics and tests).
uint64_t framesDrawn(orvo::lyn::IVideoRender *render);

// Stops the drawing thread and clears every render (tests and benchmarks end
// their drawing with it; at exit the thread stops by itself).
void shutdownMedia();

} // namespace standin

#endif
