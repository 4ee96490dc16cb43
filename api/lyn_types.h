/*
 * Holds the value types that the engine, room and media interfaces pass around: id strings, enums
 * with fixed numbers, device descriptions, user flags and statistics. Devices build up by
 * inheritance from Device through VideoDevice to Camera and ScreenWindow, and the statistics types
 * extend NetworkStats and its Clear. Default constructors written out here set the plain numeric
 * and enum members, so a fresh object can be read before anything fills it.
 */
#ifndef ORVO_LYN_TYPES_H
#define ORVO_LYN_TYPES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// These five sit outside the orvo namespace, so users write Result unqualified, but another global
// type of the same name would clash. Com_Audio takes 0 as success and any other value as failure.
typedef int32_t Result;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;

namespace orvo {

typedef std::string String;
// The three id types are all plain std::string, so the compiler does not notice when a user id is
// passed where a device id is wanted.
typedef String RoomId;
typedef String UserId;
typedef String DeviceId;

namespace lyn {

enum DeviceStatus { ds_none = 0, ds_ready = 1, ds_published = 2, ds_muted = 3 };
typedef DeviceStatus MicrophoneStatus;
typedef DeviceStatus CameraStatus;
typedef DeviceStatus ScreenStatus;

// codec_default shares the value 0 with codec_vp8, so the two cannot be told apart, nor both be
// cases of one switch.
enum VideoCodec {
    codec_vp8 = 0,
    codec_h264 = 1,
    codec_vp9 = 2,
    codec_h265 = 3,
    codec_i420 = 4,
    codec_default = codec_vp8
};

enum VideoRatio { ratio_4_3 = 0, ratio_16_9 = 1, ratio_cif = 2, ratio_default = ratio_4_3 };

// Each value is a separate bit, 1, 2 and 4, so a next one in the same pattern would be 8 and not
// 3.
enum VideoQuality { quality_low = 1, quality_normal = 2, quality_high = 4 };

enum StreamType { stream_main = 0, stream_assist1 = 1, stream_assist2 = 2 };

enum CameraType { ct_unknown = 0, ct_front = 1, ct_back = 2 };

enum ScreenType { st_unknown = 0, st_desktop = 1, st_application = 2 };

enum RoomStatus { rs_scheduled = 0, rs_opening = 1, rs_locked = 2, rs_closed = 3 };

enum ConnectionStatus {
    cs_ready = 0,
    cs_connecting = 1,
    cs_connected = 2,
    cs_connectFailed = 3,
    cs_dataConnecting = 4,
    cs_dataConnected = 5
};

enum MixerVideoLayoutType { vl_auto_overlay = 0, vl_auto_segment = 1, vl_manual = 2 };

enum OutgoingInviteType {
    OutgoingInviteTypeSIP = 1,
    OutgoingInviteTypeH323 = 2,
    OutgoingInviteTypeRTSP = 3
};

// Each number is written out because the run has a gap: 913 is not used, so implicit numbering
// from 912 would shift the later values.
enum OutgoingStatus {
    OutStatus_RpcFailed = 912,
    OutStatus_DeviceInroom = 914,
    OutStatus_WrongDeviceAddr = 915,
    OutStatus_CallReject = 916,
    OutStatus_CallFailed = 917,
    OutStatus_DeviceBusy = 918,
    OutStatus_CallTimeout = 919,
    OutStatus_RemoteNumNotExist = 920,
    OutStatus_RemoteAddrUnavlid = 921,
    OutStatus_RemoteTerminate = 922
};

enum MediaPlayEvents { MediaPlayEventsStarted = 0, MediaPlayEventsStoped = 1 };

// The numbers have gaps, such as 6 to 8 and 8 to 15, so a new option needs an explicit value. The
// type behind setOption's void pointer depends on the option; Com_Audio supplies a bool for the
// eo_audio switches it sends.
enum EngineOption {
    eo_camera_capability_default = 1,
    eo_video_quality_publish_default = 2,
    eo_video_ration_default = 3,
    eo_video_quality_subscribe_default = 4,
    eo_video_publish_svc_default = 5,
    eo_video_codec_priority = 6,
    eo_data_channel_tcp_priority = 8,
    eo_audio_agc_PlayoutGainMultipleValue = 15,
    eo_audio_aec_Enable = 18,
    eo_audio_aec_DAEcho_Enable = 19,
    eo_audio_noiseSuppression_Enable = 20,
    eo_audio_autoGainControl_Enable = 21,
    eo_audio_highpassFilter_Enable = 22
};

// Com_Audio sends this one with a String holding the codec name, for example "opus".
enum RoomOption { ro_audio_option_codec = 6 };

struct Device {
    DeviceId id;
    DeviceId realid;
    String name;
    DeviceStatus status;
    int index;

    Device() : status(ds_none), index(0) {}

    bool isValid() const { return !id.empty(); }
    // index is left out, so a device that only moved from index 0 to 3 still compares equal. Two
    // Camera or ScreenWindow objects also end up here, and then their level, description and type
    // are not compared either.
    bool operator==(const Device &other) const
    {
        return id == other.id && realid == other.realid && name == other.name &&
               status == other.status;
    }
};

// Adds no members; being a separate type keeps a microphone list from being passed where speakers
// are expected.
struct Microphone : public Device {
};
struct Speaker : public Device {
};

struct CameraCapability {
    uint32 width;
    uint32 height;
    uint32 maxFPS;
    uint32 rotation;
    float catx;
    float caty;
    float catw;
    float cath;

    CameraCapability()
        : width(0), height(0), maxFPS(0), rotation(0), catx(0), caty(0), catw(0), cath(0)
    {
    }
    // Sizes are truncated toward zero; one beyond what uint32 holds is held at
    // its largest value, and a negative or NaN one is 0 (a plain conversion
    // of those would be undefined).
    CameraCapability(float w, float h, uint32 fps)
        : width(toSize(w)), height(toSize(h)), maxFPS(fps), rotation(0), catx(0), caty(0), catw(0),
          cath(0)
    {
    }
    // Sets only the cat values and leaves width and height at 0, so isValid() is false for the
    // result until a size is filled in.
    CameraCapability(float x, float y, float w, float h)
        : width(0), height(0), maxFPS(0), rotation(0), catx(x), caty(y), catw(w), cath(h)
    {
    }

    bool isValid() const { return width != 0 && height != 0; }

private:
    static uint32 toSize(float v)
    {
        // Written as a negated comparison because every comparison with NaN is false: v <= 0.0f
        // would let NaN through to the cast.
        if (!(v > 0.0f))
            return 0;
        // The bound is 2^32, which a float holds exactly; 4294967295 would round up to it. The
        // largest float below it is 4294967040, which still fits in uint32.
        if (v >= 4294967296.0f)
            return 4294967295u;
        // In range by now, so 1279.9 gives 1279, and 0.5 gives 0, which isValid() then rejects.
        return static_cast<uint32>(v);
    }
};

// Defined by the library.
struct VideoDeviceOptions {
    uint32 optionset;
    VideoDeviceOptions();
};

// Defined by the library.
struct PublishVideoOptions {
    uint32 optionset;
    CameraCapability mainStreamCap;
    CameraCapability ass1StreamCap;
    CameraCapability ass2StreamCap;

    PublishVideoOptions();
    // The type selects which stream the capability and codec are for, in line with the three
    // capability members above.
    Result setStreamOptions(StreamType type, const CameraCapability &cap, VideoCodec codec);
};

struct VideoDevice : public Device {
    int level;
    String description;
    VideoDeviceOptions deviceQualities;
    PublishVideoOptions publishedQualities;

    VideoDevice() : level(0) {}
};

struct Camera : public VideoDevice {
    CameraType type;
    Camera() : type(ct_unknown) {}
};

struct ScreenWindow : public VideoDevice {
    ScreenType type;
    ScreenWindow() : type(st_unknown) {}
};

typedef std::vector<Microphone> MicrophonesType;
typedef std::vector<Speaker> SpeakersType;
typedef std::vector<Camera> CamerasType;
typedef std::vector<ScreenWindow> ScreensType;
typedef std::vector<CameraCapability> CapabilitiesType;

struct UserStatus {
    // The unsigned underlying type is needed for 0x80000000 and above, which a 32-bit signed int
    // cannot hold. status_all sets all 32 bits, not just the five named ones.
    enum Status : uint32 {
        microphone_has = 0x80000000u,
        microphone_on = 0x40000000u,
        camera_has = 0x20000000u,
        camera_on = 0x10000000u,
        screen_on = 0x02000000u,
        status_all = 0xFFFFFFFFu
    };
    // A plain integer and not the enum, so flags can be combined: microphone_has with
    // microphone_on gives 0xC0000000.
    uint32 status;
    UserStatus() : status(0) {}
};

struct User {
    UserId userId;
    UserStatus status;
    String userName;
    String userData;
    String userAgent;
    uint32 nodeId;
    User() : nodeId(0) {}
};

struct NetworkStats {
    int bps_received;
    int bps_sent;
    int lostpercent;
    int lostpercent_received;
    int lostpercent_sent;
    int64 bytes_received;
    int64 bytes_sent;
    int64 packets_lost;
    int64 packets_lost_received;
    int64 packets_lost_sent;
    int64 packets_received;
    int64 packets_sent;
    int64 rtt;

    // A virtual call in a constructor would not reach a derived Clear, so the derived types set
    // their own numbers in their constructors.
    NetworkStats() { NetworkStats::Clear(); }
    NetworkStats(const NetworkStats &) = default;
    NetworkStats &operator=(const NetworkStats &) = default;
    virtual ~NetworkStats() {}

    // Called through a NetworkStats reference, this runs the override of the actual type. A new
    // counter has to be added here, as this is also what gives it its first value.
    virtual void Clear()
    {
        bps_received = bps_sent = 0;
        lostpercent = lostpercent_received = lostpercent_sent = 0;
        bytes_received = bytes_sent = 0;
        packets_lost = packets_lost_received = packets_lost_sent = 0;
        packets_received = packets_sent = 0;
        rtt = 0;
    }
};

struct RoomStats : public NetworkStats {
    int available_receive_bandwidth;
    int available_send_bandwidth;
    String local_address;
    String remote_address;
    String transport_type;

    RoomStats() : available_receive_bandwidth(0), available_send_bandwidth(0) {}

    void Clear() override
    {
        // The base part has to be cleared explicitly, because the override replaces the base
        // version; without this call the traffic counters would keep their old values.
        NetworkStats::Clear();
        available_receive_bandwidth = available_send_bandwidth = 0;
        local_address.clear();
        remote_address.clear();
        transport_type.clear();
    }
};

struct MediaStats : public NetworkStats {
    String media_type;
    String codec_name;
    int audio_input_level;
    int audio_output_level;
    int frame_width;
    int frame_height;
    int frame_rate;

    MediaStats()
        : audio_input_level(0), audio_output_level(0), frame_width(0), frame_height(0),
          frame_rate(0)
    {
    }

    void Clear() override
    {
        NetworkStats::Clear();
        media_type.clear();
        codec_name.clear();
        audio_input_level = audio_output_level = 0;
        frame_width = frame_height = frame_rate = 0;
    }
};

typedef std::vector<std::pair<String, int>> RemoteUser2LevelType;

struct AudioInfo {
    int input_level;
    int output_level;
    RemoteUser2LevelType active_streams;

    AudioInfo() : input_level(0), output_level(0) {}
    AudioInfo(int in, int out) : input_level(in), output_level(out) {}
    AudioInfo(int in, int out, const RemoteUser2LevelType &streams)
        : input_level(in), output_level(out), active_streams(streams)
    {
    }
};

// Only a parameter of engine callbacks; the console leaves it empty.
struct RoomInfo {
    RoomId roomId;
    String topic;
};
typedef std::vector<RoomInfo> RoomInfosType;

} // namespace lyn
} // namespace orvo

#endif
