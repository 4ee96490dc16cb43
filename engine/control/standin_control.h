#ifndef STANDIN_CONTROL_H
#define STANDIN_CONTROL_H

// Scripting hooks of the stand-in engine for in-process tests. Only tests
// include this header; the console never does. Every function is safe from
// any thread. Functions taking a room id act on the room object currently
// obtained for that id (false / empty when there is none).

#include <cstdint>
#include <string>
#include <vector>

#include "core/api.h"
#include "core/codes.h"
#include "scenario/terms.h"

// Exported with the engine's interface: tests reach the library through it.
#pragma GCC visibility push(default)

namespace standin {
namespace control {

// Back to defaults: no scenario (the default member and the loopback
// member), no injected faults, recorded options and the last init site
// forgotten. Rooms and the engine state are left as they are.
void reset();

// Replaces the active scenario with one given as JSON text (the format of
// the LYN_STANDIN_SCENARIO file). Faults apply from now on; members, join and
// init settings from the next join / init. A later init reads the file named
// by LYN_STANDIN_SCENARIO only if that variable is set. On a parse error the
// active scenario is left unchanged, false is returned and *error says why.
bool loadScenario(const std::string &json, std::string *error = nullptr);

// The next `times` calls of `op` (-1: every call until cleared) fail with
// `code`: returned by the call itself, or, with inResult, the call returns 0
// and the failure arrives in its result callback (AttachRender and Preview
// have no callback, so they always fail in the call). A failed unpublish or
// unsubscribe, in the call or in its result, leaves the camera or screen
// published or subscribed.
void injectFault(Op op, int code, bool inResult = false, int times = -1);
void clearFaults();

// The audio delay offset (milliseconds, 0 or more) the echo canceller
// allows for, now and in every open microphone. The engine's interface has
// no option for it; reset() sets it back to 0.
void setAudioDelayOffset(int milliseconds);

// Remote members of a joined room, driven now (a scenario does the same on a
// timer). A member must have joined before it can do anything else. Device
// ids returned are "<userId>#cam<n>" / "<userId>#screen<n>".
bool memberJoin(const std::string &roomId, const std::string &userId, const std::string &userName);
bool memberLeave(const std::string &roomId, const std::string &userId);
bool memberMicrophone(const std::string &roomId, const std::string &userId, bool open);
// The loudness (0 to 1 of full scale) of the tone a member with an open
// microphone sends; false if it sends none.
bool memberToneAmplitude(const std::string &roomId, const std::string &userId, double amplitude);
std::string memberPublishCamera(const std::string &roomId, const std::string &userId,
                                int width = 640, int height = 480, int fps = 15,
                                int bitrate = 600000);
std::string memberPublishScreen(const std::string &roomId, const std::string &userId,
                                int width = 1280, int height = 720, int fps = 10,
                                int bitrate = 1200000);
// Unpublishes a member's camera or screen by its device id.
bool memberUnpublish(const std::string &roomId, const std::string &deviceId);
std::vector<std::string> members(const std::string &roomId);

// Engine options in the order they were set, with their values as text:
// capability "640x480@20", ints and enumerations in decimal, bools
// "true"/"false", the float "%g" (for example "1.5"). Only the latest few
// thousand are kept.
std::vector<OptionRecord> engineOptions();
// The latest value of an engine option ("" if never set).
std::string engineOption(int option);
// Room options of the room obtained for roomId, in order of setting.
std::vector<OptionRecord> roomOptions(const std::string &roomId);

// The site of the last init call (whatever its outcome); "" if none.
std::string lastInitSite();
// True if the last init call was given exactly these keys. The engine keeps
// only a salted hash of them.
bool lastInitHadKeys(const std::string &accessKey, const std::string &secretKey);

// Listener callbacks running right now (on the engine thread).
int callbacksInFlight();
// Listener callbacks delivered since the library was loaded.
unsigned long long callbacksDelivered();
// Waits until every callback already due has been delivered (callbacks
// scheduled for later are not waited for). False on timeout. Must not be
// called from inside a callback.
bool drain(int timeoutMs = 5000);

// The file opened by setLogParams ("" before).
std::string logFilePath();

// Rooms obtained and not yet released (rooms left open by uninit included).
int roomsOpen();

// Network mode: the number the server knows a room id or user id by, and
// the keep-alives the server has acknowledged in the current session.
uint64_t janusNumber(const std::string &id);
// Network mode: every ICE candidate the engine's connections offered, were
// offered or used so far, as "<transport> <address>" ("udp 10.0.0.1").
std::vector<std::string> networkCandidates();
// Network mode: what the connections' ICE agents allowed when statistics
// were last asked, each distinct setting once ("upnp off, tcp off").
std::vector<std::string> networkIceAgents();
// Network mode: sends data to the room's other members as the console's
// data lines show it: `kind` "pub" (public), "priv" (private, for the member
// `to`, by the id we see it by) or "app" (`key` and `payload`). 0 once sent
// (or waiting for the channel to open); 2005 if the room is not joined on a
// server, 2025 before its data channel is made, 2004 for a message larger
// than the channel carries (logged).
int sendRoomData(const std::string &roomId, const std::string &kind, const std::string &to,
                 const std::string &key, const std::string &payload);
// Network mode: pictures decoded so far on the subscription to deviceId
// (another member's camera or screen) in roomId; 0 while none is connected.
uint64_t networkFramesReceived(const std::string &roomId, const std::string &deviceId);
int networkKeepalives();
// Network mode: what the stamps of the pictures drawn of deviceId (another
// member's camera or screen, a test picture) told since it was subscribed.
struct DrawnStamps {
    uint64_t read = 0; // pictures drawn whose stamp read back (a repeat once)
    uint32_t first = 0, last = 0;
    uint64_t steps = 0;                          // from one such picture to the next
    uint64_t unitSteps = 0;                      // of them, to the very next frame
    uint64_t backwards = 0;                      // of them, to an older frame
    int64_t firstDelayUs = -1, lastDelayUs = -1; // from capture to drawing
    uint64_t lastCaptureUs = 0;
};
DrawnStamps networkStamps(const std::string &roomId, const std::string &deviceId);
// The stamp of a test picture, read from its 0x00RRGGBB pixels (rows
// `stride` pixels apart) as a receiver reads it; false if there is none.
bool readPictureStamp(const uint32_t *pixels, int width, int height, int stride, uint32_t *frame,
                      uint64_t *captureUs);
// Network mode: decodes and reads another member's camera or screen,
// subscribed, with no view showing it (a member without a window), or
// stops; networkStamps then tells what arrived. False if it is not known.
bool receiveWithoutView(const std::string &roomId, const std::string &deviceId, bool on);
// From now on, what the network does to `member`'s stream `stream` ("cam1",
// "screen1", "mic1"; "*" for any member or stream) in roomId: `up` where it
// is sent (this engine's own streams), otherwise where this engine receives
// it. In the embedded room it acts on our camera's and screen's codec copies
// (what the loopback member shows). One engine-log line says what changed.
// False if roomId is not joined.
bool setNetworkCondition(const std::string &roomId, const std::string &member,
                         const std::string &stream, bool up, const NetworkCondition &condition);
// Network mode: asks the server to destroy the joined room roomId, as its
// owner would. False if the room is not joined on a server.
bool destroyServerRoom(const std::string &roomId);

// What the engine believes about a room.
struct RoomState {
    bool exists = false;
    bool joined = false;
    std::string localUserId;
    bool statsEnabled = false;
    bool microphoneOpen = false;
    bool microphoneMuted = false;
    bool speakerMuted = false;
    bool monitoring = false;
    std::string recordingMicrophone;
    std::string playoutSpeaker;
    std::string defaultCamera;
    std::string previewCamera;
    std::string publishedCamera;
    bool cameraMuted = false;
    int cameraMinBitrate = 0; // 0 until setVideoBitrate
    int cameraMaxBitrate = 0;
    std::string publishedScreen;
    int screenMinBitrate = 0;
    int screenMaxBitrate = 0;
    std::vector<std::string> subscribedCameras;
    std::vector<std::string> subscribedScreens;
};
RoomState roomState(const std::string &roomId);

// The codec that setStreamOptions gave one stream of the record
// (codec_default if that stream was never set).
orvo::lyn::VideoCodec streamCodec(const orvo::lyn::PublishVideoOptions &options,
                                  orvo::lyn::StreamType type);

// Frames drawn into `render` so far. A view whose window cannot be seen (an
// unmapped window or one inside an unmapped window) draws none.
uint64_t framesDrawn(orvo::lyn::IVideoRender *render);

// The device id whose stream the engine routed into `render` ("" if none).
std::string renderedDevice(orvo::lyn::IVideoRender *render);
// The frame rate of the stream shown in `render` (0 if none).
int renderedFps(orvo::lyn::IVideoRender *render);
// Whether `copy` shows what a receiver sees of the stream shown in
// `original`: that stream, through the codec.
bool rendersCodecCopyOf(orvo::lyn::IVideoRender *copy, orvo::lyn::IVideoRender *original);

// Instruments: what the views show of a call, from the stamps of the test
// pictures they draw. Times are microseconds on the stamps' clock
// (CLOCK_MONOTONIC, shared by the processes of a machine).
struct ViewFreeze {
    uint64_t atUs = 0;       // the last new picture before the picture stood still
    uint64_t durationUs = 0; // until the next new picture
};
struct ViewFigures {
    bool live = false;     // `render` is a live render
    bool attached = false; // a stream is attached to it
    // From attaching the stream (the engine's answer to subscribing, or the
    // loopback member's copy starting) to its first picture drawn; -1 before.
    int64_t firstFrameUs = -1;
    uint64_t framesDrawn = 0; // pictures put, repeats and redraws included
    uint64_t newPictures = 0; // pictures not shown before
    uint64_t stamped = 0;     // of them, those whose stamp read back
    uint64_t skipped = 0;     // frame numbers missing between two stamped pictures
    uint64_t backwards = 0;   // stamped pictures older than the one before
    int fps = 0;              // the stream's rate (frame interval = 1 s / fps)
    // Capture to drawing (the moment the server has taken the picture) over
    // the last 10 s: percentiles and the samples (drawing time, latency).
    int64_t latencyP50Us = -1, latencyP95Us = -1, lastLatencyUs = -1;
    std::vector<std::pair<uint64_t, uint32_t>> latencySamples;
    // A freeze: no new picture for more than 3 frame intervals. Counted when
    // the next picture comes; the latest 256 are listed.
    uint64_t freezes = 0;
    uint64_t freezeTotalUs = 0;
    std::vector<ViewFreeze> freezeList;
    int64_t stalledUs = 0; // the picture has stood this long, past 3 intervals, now
};
ViewFigures viewFigures(orvo::lyn::IVideoRender *render);
// The stamps' clock now.
uint64_t stampClockUs();

// The next `times` calls of `op` succeed and their result callback never
// comes (a lost answer). For the operations whose result is posted at the
// call: OpenMicrophone, CloseMicrophone, Publish, PublishScreen; false for
// any other. reset() and clearFaults() forget it.
bool swallowResult(Op op, int times = 1);

} // namespace control
} // namespace standin

// setNetworkCondition for a caller that knows no C++ types (the console
// looks it up at run time): `up` nonzero for where the stream is sent. 0, or
// 2004 for an empty name or a figure outside the scenario file's ranges,
// 2005 when setNetworkCondition refuses the room.
extern "C" int lyn_standin_set_network_condition(const char *room, const char *member,
                                                 const char *stream, int up, double lossPercent,
                                                 int burst, int delayMs, int jitterMs,
                                                 int rateKbps);

#pragma GCC visibility pop

#endif
