#ifndef STANDIN_ROOM_H
#define STANDIN_ROOM_H

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "engine_state.h"
#include "media/impairment.h"
#include "media/media.h"
#include "remote_streams.h"

namespace standin {

class RoomImpl;
namespace net {
class RoomLink;
}
namespace media {
class WebRtcPeer;
}

// Network mode: what a subscription to another member's stream receives,
// its connection while it lasts (the signalling owns it). Any thread.
struct Reception {
    std::shared_ptr<media::WebRtcPeer> peer() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return current.lock();
    }
    void set(const std::shared_ptr<media::WebRtcPeer> &peer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        current = peer;
    }
    mutable std::mutex mutex;
    std::weak_ptr<media::WebRtcPeer> current;
    // A microphone's: what arrives, for the playout.
    AudioRelay audio;
    // Under the engine lock: the subscription's latest attempt, and what its
    // outcome is told to (a camera's or screen's subscribe result).
    uint64_t attempts = 0;
    std::function<void(RoomImpl &room, Result code)> outcome;
    // Under the engine lock: whether media arrives (see networkWatchLocked).
    uint64_t lastCount = 0;
    std::chrono::steady_clock::time_point lastMove{};
    bool moved = false;
    bool stalled = false;
};

// A video codec's name as statistics give it ("VP8", "H264").
const char *codecName(orvo::lyn::VideoCodec codec);

struct Member {
    std::string id;
    std::string name;
    bool micOpen = false;
    double phase = 0;
    int cameras = 0;
    int screens = 0;
};

// A rate measured from a counter that only grows (bytes, buffers or frames
// that a pipeline carried), over the last two seconds of wall time.
class FlowMeter
{
public:
    // The counter's newest value; a smaller one is a new stream's. Unless
    // `counting`, what it grew by since is not counted.
    void update(uint64_t total, Clock::time_point now, bool counting = true);
    // Nothing more came.
    void hold(Clock::time_point now) { update(last_, now); }
    uint64_t counted() const { return counted_; } // since the meter started
    double perSecond() const;

private:
    std::deque<std::pair<Clock::time_point, uint64_t>> samples_; // (when, counted)
    uint64_t last_ = 0;
    uint64_t counted_ = 0;
};

// What one flow carried: encoded bytes and their packets (audio buffers,
// video frames); for a codec copy crossing a wire, also the RTP packets
// that arrived and those lost on the way.
struct FlowMeters {
    FlowMeter bytes;
    FlowMeter packets;
    bool wired = false;
    FlowMeter rtpArrived;
    FlowMeter rtpLost;
};

// Traffic counted since the stream or room started, for the flows that
// carry nothing here (members' pictures and our screen are not encoded).
struct Traffic {
    double bytesSent = 0;
    double bytesReceived = 0;
    Clock::time_point last{};
    bool started = false;
    void add(int bpsSent, int bpsReceived);
};

// What every module of a room answers alike: its room, who owns a device,
// and its listener slot.
template <typename Module> class ModuleBase : public Module
{
public:
    explicit ModuleBase(RoomImpl &room) : room_(room) {}

    orvo::lyn::IRoom *getRoom() override;
    bool isSelfUser(const orvo::UserId &userId) override;
    bool isSelfDevice(const orvo::DeviceId &deviceId) override;
    orvo::UserId getOwnerId(const orvo::DeviceId &deviceId) override;
    Result setListener(typename Module::IListener *listener) override;

    std::shared_ptr<ListenerSlot<typename Module::IListener>> slot =
        std::make_shared<ListenerSlot<typename Module::IListener>>();

protected:
    RoomImpl &room_;
};

class AudioImpl : public ModuleBase<orvo::lyn::IMAudio>, public orvo::lyn::IAudioDevice
{
public:
    explicit AudioImpl(RoomImpl &room);

    orvo::lyn::IAudioDevice *getAudioDevice() override;
    Result openMicrophone() override;
    Result closeMicrophone() override;
    Result muteMicrophone() override;
    Result unmuteMicrophone() override;
    Result muteSpeaker() override;
    Result unmuteSpeaker() override;
    Result monitorAudioLevel() override;
    Result unmonitorAudioLevel() override;

    Result getMicrophones(orvo::lyn::MicrophonesType &microphones) override;
    Result getSpeakers(orvo::lyn::SpeakersType &speakers) override;
    Result setRecordingMicrophone(const orvo::DeviceId &deviceId) override;
    Result setPlayoutSpeaker(const orvo::DeviceId &deviceId) override;

    void stopLocked();
    // Network mode: the microphone just opened is closed again, silently,
    // because the room server did not take its stream.
    void withdrawMicrophoneLocked();
    // Closes the open microphone because its device went away or failed.
    void closeFailedMicrophoneLocked(orvo::lyn::DeviceStatus status);
    // A microphone or speaker of the machine came or went; true if it was
    // in use (the open microphone closed, playout moved to the null speaker).
    bool hostDeviceChangedLocked(const HostDevice &device, bool added);
    // The launch line of the chosen speaker's sink when it is one of the
    // machine's; "" for the null speakers.
    std::string playoutElementLocked() const;
    void tick(uint64_t generation);
    int inputLevelLocked(double t) const;
    // A member starts or stops sending its microphone's audio.
    void memberAudioLocked(const Member &m, bool sending);
    // Test control: a member's tone, louder or softer; false if it sends none.
    bool setMemberToneLocked(const std::string &memberId, double amplitude);
    std::string roomCodecLocked() const;
    // Closes the microphone (on the engine's thread) when its device fails.
    SourceFailure failureHandlerLocked();
    std::string speakerSinkLocked() const;
    // The room's playout, opened on first need (null on a room server).
    PlayoutMedia *ensurePlayoutLocked();
    // The loopback member sends back what our microphone sends, while it does.
    void copyMicrophoneLocked();
    // A new speaker: a new playout, with everyone on it again.
    void rebuildPlayoutLocked();

    std::string microphone = "mic-tone";
    std::string speaker = "spk-null";
    bool micOpen = false;
    bool micMuted = false;
    std::unique_ptr<PlayoutMedia> playout;     // while joined and something plays
    std::unique_ptr<MicrophoneMedia> micMedia; // while open
    AudioRelay micRelay;                       // to its publisher on a room server
    uint64_t micOpenings = 0;                  // which opening a failure belongs to
    bool speakerMuted = false;
    bool monitoring = false;
    uint64_t monitorGeneration = 0;
};

class VideoImpl : public ModuleBase<orvo::lyn::IMVideo>,
                  public orvo::lyn::ICameraDevice,
                  public RemoteStreams
{
public:
    explicit VideoImpl(RoomImpl &room);

    orvo::lyn::ICameraDevice *getCameraDevice() override;
    Result getPublishedCameras(orvo::lyn::CamerasType &cameras) override;
    Result attachRender(const orvo::DeviceId &deviceId, orvo::lyn::IVideoRender *render) override;
    Result detachRender(const orvo::DeviceId &deviceId) override;
    Result detachRender(orvo::lyn::IVideoRender *render) override;
    Result subscribe(const orvo::DeviceId &deviceId) override;
    Result unsubscribe(const orvo::DeviceId &deviceId) override;
    Result muteLocalCamera(const orvo::DeviceId &deviceId) override;
    Result unmuteLocalCamera(const orvo::DeviceId &deviceId) override;
    Result publishLocalCamera(const orvo::lyn::Camera &camera) override;
    Result unpublishLocalCamera() override;
    Result previewLocalCamera(const orvo::DeviceId &deviceId,
                              orvo::lyn::IVideoRender *render) override;
    Result unpreviewLocalCamera() override;
    Result setVideoBitrate(const orvo::DeviceId &deviceId, int minBitrate, int maxBitrate) override;

    Result getLocalCameras(orvo::lyn::CamerasType &cameras) override;
    orvo::lyn::CapabilitiesType getCameraCapability(const orvo::DeviceId &deviceId) override;
    orvo::lyn::Camera getCamera(const orvo::DeviceId &deviceId) override;
    Result setDefaultCamera(const orvo::DeviceId &deviceId) override;

    // One of our cameras: the machine's, or a synthetic one.
    struct CameraEntry {
        std::string suffix;
        std::string name;
        std::string realid;
        bool host = false;
        HostDevice device; // the machine's cameras only
    };
    // The machine's cameras, then the synthetic ones.
    std::vector<CameraEntry> camerasLocked() const;
    bool findCameraLocked(const std::string &suffix, CameraEntry *entry,
                          int *index = nullptr) const;
    // The suffix ("cam1", "dev:/dev/video0") of one of our own camera ids,
    // "" otherwise.
    std::string localSuffixLocked(const std::string &deviceId) const;
    // A test picture, or the machine's camera opened; null if it cannot be.
    std::shared_ptr<VideoSource> openSourceLocked(const CameraEntry &entry,
                                                  const orvo::lyn::CameraCapability &cap);
    // Ends the preview and publication of a camera whose device went away
    // or failed: the notifications, the loopback copy, the renders.
    void closeCameraLocked(const std::string &suffix, orvo::lyn::DeviceStatus status);
    // A camera of the machine came or went; true if it was open.
    bool hostCameraChangedLocked(const HostDevice &device, bool added);
    orvo::lyn::Camera localCameraLocked(const std::string &suffix) const;
    orvo::lyn::Camera remoteCameraLocked(const RemoteStream &s) const;
    void stopPreviewLocked();
    // Pauses or resumes our published camera.
    Result setPaused(const orvo::DeviceId &deviceId, bool pause);
    // Network mode: the camera just published is not, because the room
    // server did not take it: as an unpublish, without its notifications.
    void withdrawLocked(const std::string &suffix);
    void stopLocked();

    std::string defaultCamera = "cam1";
    std::map<std::string, std::shared_ptr<VideoSource>> sources; // by suffix
    std::string previewing;                                      // suffix
    orvo::lyn::IVideoRender *previewRender = nullptr;
    std::string published; // suffix
    // Our published camera encoded (the copy the loopback member shows),
    // in the embedded room.
    std::shared_ptr<VideoSource> sender;
    void setSenderLocked(const std::shared_ptr<VideoSource> &copy);
    orvo::lyn::CameraCapability publishedCap;
    orvo::lyn::VideoCodec publishedCodec = orvo::lyn::codec_default;
    bool muted = false;
    std::map<std::string, std::pair<int, int>> bitrates; // suffix -> min, max
    // The machine's cameras opened: which opening a failure belongs to.
    uint64_t openings = 0;
    std::map<std::string, uint64_t> sourceOpenings; // suffix -> opening
    std::map<std::string, std::string> sourceNames; // suffix -> name

protected:
    void announceRemoteLocked(const RemoteStream &s, int delayMs) override;
    void retractRemoteLocked(const RemoteStream &s, bool subscriptionEnded, int delayMs) override;
    bool attachOwnLocked(const orvo::DeviceId &deviceId, orvo::lyn::IVideoRender *render,
                         Result *result) override;
};

class ScreenImpl : public ModuleBase<orvo::lyn::IMScreen>, public RemoteStreams
{
public:
    explicit ScreenImpl(RoomImpl &room);

    // A new listener hears of the screens published before it attached.
    Result setListener(IListener *listener) override;
    Result getScreenWindows(orvo::lyn::ScreensType &screens) override;
    Result publishScreen(const orvo::lyn::ScreenWindow &screen) override;
    Result unpublishScreen() override;
    Result subscribe(const orvo::DeviceId &deviceId) override;
    Result unsubscribe(const orvo::DeviceId &deviceId) override;
    Result attachRender(const orvo::DeviceId &deviceId, orvo::lyn::IVideoRender *render) override;
    Result detachRender(orvo::lyn::IVideoRender *render) override;
    Result setScreenBitrate(const orvo::DeviceId &deviceId, int minBitrate,
                            int maxBitrate) override;

    orvo::lyn::ScreenWindow ownScreenLocked() const;
    // Ends our publication because its window is gone.
    void windowGoneLocked();
    // Ends our publication because its capture failed while running.
    void captureFailedLocked(const std::string &why);
    // Ends our publication: the state, the notifications, the loopback copy.
    void endPublicationLocked(orvo::lyn::DeviceStatus status, int loopbackDelayMs);
    // Network mode: the screen just published is not, because the room
    // server did not take it: its state only, nothing was announced.
    void withdrawLocked();
    // Checks now and then that the window we publish still exists.
    void watchWindowLocked();
    orvo::lyn::ScreenWindow remoteScreenLocked(const RemoteStream &s) const;
    void stopLocked();

    std::string published; // our own screen's device id
    std::string publishedName;
    unsigned long publishedWindow = 0;
    uint64_t publishGeneration = 0; // bumped by every publish and unpublish
    std::shared_ptr<VideoSource> source;
    // Our published screen encoded (the copy the loopback member shows),
    // in the embedded room; it runs while we publish.
    std::shared_ptr<VideoSource> sender;
    void setSenderLocked(const std::shared_ptr<VideoSource> &copy);
    orvo::lyn::VideoCodec publishedCodec = orvo::lyn::codec_h264;
    int width = 0;
    int height = 0;
    int fps = 0;
    std::map<std::string, std::pair<int, int>> bitrates; // own screen id -> min, max

protected:
    void announceRemoteLocked(const RemoteStream &s, int delayMs) override;
    void retractRemoteLocked(const RemoteStream &s, bool subscriptionEnded, int delayMs) override;
    bool attachOwnLocked(const orvo::DeviceId &deviceId, orvo::lyn::IVideoRender *render,
                         Result *result) override;
};

// What a scenario's or the test control's condition does, as the media act on it.
media::Impairment impairmentOf(const control::NetworkCondition &c);

class RoomImpl : public orvo::lyn::IRoom, public std::enable_shared_from_this<RoomImpl>
{
public:
    explicit RoomImpl(const orvo::RoomId &id);
    ~RoomImpl() override;

    Result setListener(IListener *listener) override;
    Result join(const orvo::lyn::User &user, const orvo::String &password,
                FuncJoinResult onResult) override;
    Result leave(Result reason) override;
    void release() override;
    bool isWorking() const override;
    Result enableStats(bool enable) override;
    const orvo::lyn::RoomStats &getRoomStats() override;
    const orvo::lyn::MediaStats &getMediaStats(const orvo::DeviceId &deviceId) override;
    Result setOption(orvo::lyn::RoomOption option, void *value) override;
    const orvo::RoomId &getRoomId() const override;

    // Module helpers.
    bool isSelfUserLocked(const std::string &userId) const;
    static std::string ownerOf(const std::string &deviceId);
    std::string ownId(const std::string &suffix) const { return localUserId + "#" + suffix; }

    // Render routing shared by the video and screen modules.
    void routeLocked(orvo::lyn::IVideoRender *render, const std::string &deviceId,
                     const std::shared_ptr<VideoSource> &source);
    void unrouteDeviceLocked(const std::string &deviceId);
    // The renders showing `deviceId` from `from` show `to` instead.
    void rerouteLocked(const std::string &deviceId, const std::shared_ptr<VideoSource> &from,
                       const std::shared_ptr<VideoSource> &to);
    void unrouteRenderLocked(orvo::lyn::IVideoRender *render);
    std::string routedDeviceLocked(orvo::lyn::IVideoRender *render) const;

    // Members: what a scenario schedules and the test control does now.
    bool memberJoinLocked(const std::string &id, const std::string &name);
    bool memberLeaveLocked(const std::string &id);
    bool memberMicLocked(const std::string &id, bool open);
    std::string memberPublishLocked(const std::string &id, bool screen, const std::string &name,
                                    int width, int height, int fps, int bitrate);
    bool memberUnpublishLocked(const std::string &deviceId);

    // The other members' cameras (false) or screens (true).
    RemoteStreams &remoteStreams(bool screen);

    // The loopback member's copies of our own streams.
    void loopbackPublishLocked(bool screen, const std::string &ownId, const std::string &ownName,
                               const std::shared_ptr<VideoSource> &source,
                               orvo::lyn::VideoCodec codec, int width, int height, int fps,
                               int delayMs);
    void loopbackUnpublishLocked(bool screen, const std::string &ownId, int delayMs);
    void removeRemoteLocked(bool screen, const std::string &deviceId, int delayMs);

    // The code for a call on a room that uninit closed; the refusal is logged
    // so that a console that uninitialises before releasing its room shows.
    Result closedCodeLocked(const char *op) const;

    // Network mode: the join goes to the room server, whose events then
    // drive the members.
    void joinNetworkLocked(const orvo::lyn::User &user, FuncJoinResult onResult,
                           uint64_t generation);
    // Network mode: what a publish or subscribe came to, once the room
    // server has the stream's media up (0) or it cannot be (the code; 2011
    // or 2013 when the call was withdrawn first). Runs on the engine thread
    // under the engine lock, while the room is still in the same join.
    using NetworkOutcome = std::function<void(RoomImpl &room, Result code)>;
    // Network mode: our streams go to the room server ("cam1", "screen1",
    // "mic1"); others' are received only while subscribed (microphones
    // always, for their levels). All do nothing in the embedded room.
    // A camera or screen sends `frames` (its device's one capture) encoded
    // with `codec`; the microphone what `sound` relays. `outcome` is told
    // whether the server took it.
    void networkPublishLocked(const std::string &suffix, const std::string &name, int width,
                              int height, int fps, int bitrate,
                              const std::shared_ptr<VideoSource> &frames = nullptr,
                              orvo::lyn::VideoCodec codec = orvo::lyn::codec_vp8,
                              const AudioRelay &sound = nullptr,
                              const NetworkOutcome &outcome = nullptr);
    // 0, or (with a log line) the codec code for a codec the room server's
    // connections cannot carry (H.265, raw I420); 0 in the embedded room.
    Result networkCodecLocked(orvo::lyn::VideoCodec codec, const std::string &deviceId) const;
    void networkUnpublishLocked(const std::string &suffix);
    void networkBitrateLocked(const std::string &suffix, int bitrate);
    void networkSubscribeLocked(const std::string &deviceId);
    // Network mode: the subscription to `deviceId` just made tells its
    // outcome there (a failed one is ended first); false in the embedded
    // room, where the caller answers at once.
    bool networkAwaitSubscribeLocked(const std::string &deviceId, const NetworkOutcome &outcome);
    // The signalling's word on the subscription's `attempt`.
    void networkSubscribedLocked(const std::string &deviceId, uint64_t attempt, int code);
    void networkUnsubscribeLocked(const std::string &deviceId);
    // A data message from a member (see room_network.cpp), and ours to send
    // (0, or why it was refused).
    void networkDataLocked(const std::string &from, const std::string &message);
    Result networkSendDataLocked(const std::string &kind, const std::string &to,
                                 const std::string &key, const std::string &payload);
    // What arrives of a member's microphone, for the playout; null if
    // nothing is received of it.
    AudioRelay networkAudioLocked(const std::string &memberId) const;
    // Statistics of the room's connections, from webrtcbin's: all of them,
    // or one stream's (false if `deviceId` has no connection).
    void networkRoomStatsLocked(orvo::lyn::RoomStats &st);
    // Every half second while joined: a received stream that stops for a few
    // seconds (a hung publisher, which the server reports only at its session
    // timeout) is reported by the stream keep-alive timeout notification.
    void networkWatchLocked(uint64_t generation);
    bool networkMediaStatsLocked(const std::string &deviceId, orvo::lyn::MediaStats &st);

    // What the network does to one direction of a stream (conditions.cpp):
    // the setting that holds for `member`'s `suffix`, a new one (logged, and
    // put on the live connections, or in the embedded room on the codec
    // copies of our camera and screen), the scenario's phases from the join on.
    media::Impairment conditionLocked(const std::string &member, const std::string &suffix,
                                      bool up) const;
    void setConditionLocked(const std::string &member, const std::string &stream, bool up,
                            const media::Impairment &impairment);
    void scheduleConditionsLocked(const Scenario &scenario);
    // The embedded room: our published camera's and screen's codec copies
    // (which the loopback member shows) take what holds for them, as sent
    // and as received; so does each member's camera and screen, moved onto
    // a codec copy of its own by the first condition that concerns it.
    void embeddedConditionsLocked();
    // (member or "*", stream or "*", up) -> what the network does.
    std::map<std::tuple<std::string, std::string, bool>, media::Impairment> conditions;

    // Everything local stops and every member goes, without callbacks.
    void stopEverythingLocked();
    // uninit: closes the room; the object stays valid until release().
    void closeForUninit();
    void clearListeners();
    double secondsSinceStart() const;

    enum JoinState { Idle, Joining, Joined };

    orvo::RoomId id;
    JoinState joinState = Idle;
    bool closed = false; // by uninit (a released room is gone)
    mutable bool toldQueryAfterUninit = false;
    int refs = 1;
    uint64_t joinGeneration = 0;
    std::string localUserId;
    bool statsEnabled = true;
    std::vector<control::OptionRecord> roomOptions;
    std::map<std::string, Member> members;
    bool loopbackPresent = false;
    std::shared_ptr<net::RoomLink> link; // network mode, while joining or joined
    std::map<std::string, std::shared_ptr<Reception>> receptions; // by remote device id
    std::map<std::string, std::shared_ptr<Reception>> sending;    // ours, by suffix
    std::map<std::string, uint64_t> publishAttempts;              // ours, by suffix
    // Bytes counted at the last statistics call, for the rates: by device
    // id ("" for the room), sent and received.
    struct NetworkCount {
        uint64_t sent = 0;
        uint64_t received = 0;
        Clock::time_point at{};
    };
    std::map<std::string, NetworkCount> networkCounts;
    int lossPercent = 0;
    std::shared_ptr<ListenerSlot<IListener>> slot = std::make_shared<ListenerSlot<IListener>>();
    AudioImpl audio;
    VideoImpl video;
    ScreenImpl screen;

    struct Route {
        std::string deviceId;
        std::weak_ptr<VideoSource> source;
    };
    std::map<orvo::lyn::IVideoRender *, Route> routes;

    Traffic roomTraffic;
    std::map<std::string, Traffic> mediaTraffic;
    // Measured flows by key ("mic", "audio:<member>", "camera"), kept while
    // joined so that what they carried stays counted.
    std::map<std::string, FlowMeters> flows;
    // Brings every measured flow up to now.
    void meterFlowsLocked(Clock::time_point now);
    orvo::lyn::RoomStats roomStats;
    orvo::lyn::MediaStats mediaStats;

private:
    void scheduleMembersLocked(const Scenario &scenario);
    void afterJoinLocked(uint64_t generation, int delayMs,
                         const std::function<void(RoomImpl &)> &f);

    Clock::time_point started_;
};

// What a media thread reports about a room (a device failed) is acted on
// here: `task` runs on the engine's thread `delayMs` from now, with the
// engine's lock held, if the room is still there and not closed by uninit.
// Returns what the media thread may call, from any thread, with the reason.
std::function<void(const std::string &why)>
reportToRoom(const std::weak_ptr<RoomImpl> &room, int delayMs,
             std::function<void(RoomImpl &room, const std::string &why)> task);

// Room ids and device ids in log lines.
const char *cstr(const std::string &s);
// A send rate near the top of [lo, hi], varying a little from call to call.
int jitterLocked(int lo, int hi);
// Room state checks shared by the modules: closed rooms, and operations
// that need the room joined. `op` names the call in the log.
Result roomGateLocked(const RoomImpl &room, bool needJoined, const char *op);
// The part after "<local user id>#" of one of our own ids, "" otherwise.
std::string ownSuffixLocked(const RoomImpl &room, const std::string &deviceId);

template <typename Module>
Result ModuleBase<Module>::setListener(typename Module::IListener *listener)
{
    {
        std::lock_guard<std::mutex> lock(core().mutex);
        if (const Result r = roomGateLocked(room_, false, "setListener"))
            return r;
    }
    slot->set(listener);
    return kOk;
}

template <typename Module> orvo::lyn::IRoom *ModuleBase<Module>::getRoom()
{
    return &room_;
}

template <typename Module> bool ModuleBase<Module>::isSelfUser(const orvo::UserId &userId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    return room_.isSelfUserLocked(userId);
}

template <typename Module> bool ModuleBase<Module>::isSelfDevice(const orvo::DeviceId &deviceId)
{
    std::lock_guard<std::mutex> lock(core().mutex);
    return room_.isSelfUserLocked(RoomImpl::ownerOf(deviceId));
}

template <typename Module>
orvo::UserId ModuleBase<Module>::getOwnerId(const orvo::DeviceId &deviceId)
{
    return RoomImpl::ownerOf(deviceId);
}

} // namespace standin

#endif
