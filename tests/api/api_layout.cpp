// Compiled with nothing but a copy of the engine's public headers on the
// include path. Each record is checked against a mirror written from its
// published field list: same fields, same order, same size, so a library
// built to that list can stand where the stand-in stands.

#include "lyn.h"

#include <cstddef>

// Records with a base class or a virtual destructor are not standard-layout;
// the compiler still lays them out, and that layout is what is compared.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

using namespace orvo;
using namespace orvo::lyn;

namespace mirror {

// Field types such as DeviceId and String have no mirror, so here they resolve to the engine's
// own. What is compared is the arrangement of the fields, not the inside of those types.
struct Device {
    DeviceId id;
    DeviceId realid;
    String name;
    DeviceStatus status;
    int index;
};

// With four-byte uint32 and float the eight fields pack without gaps into 32 bytes, so a field
// added or widened shows in an offset or in the size.
struct CameraCapability {
    uint32 width;
    uint32 height;
    uint32 maxFPS;
    uint32 rotation;
    float catx;
    float caty;
    float catw;
    float cath;
};

struct VideoDeviceOptions {
    uint32 optionset;
};

// CameraCapability is the mirror's here, because a name declared in this namespace hides the
// engine's. It has to be declared earlier: otherwise the name would quietly resolve to the
// engine's record and the comparison would prove less. With four-byte fields the size is 4 + 3 *
// 32 = 100 bytes.
struct PublishVideoOptions {
    uint32 optionset;
    CameraCapability mainStreamCap;
    CameraCapability ass1StreamCap;
    CameraCapability ass2StreamCap;
};

// Inherits instead of repeating Device's fields: a compiler may put a derived field into the tail
// padding of its base, so a flat list could end up with other offsets.
struct VideoDevice : Device {
    int level;
    String description;
    VideoDeviceOptions deviceQualities;
    PublishVideoOptions publishedQualities;
};

struct Camera : VideoDevice {
    CameraType type;
};

struct ScreenWindow : VideoDevice {
    ScreenType type;
};

struct UserStatus {
    uint32 status;
};

struct User {
    UserId userId;
    UserStatus status;
    String userName;
    String userData;
    String userAgent;
    uint32 nodeId;
};

// The virtual functions put a hidden table pointer into the object, which shifts the fields. On a
// common 64-bit ABI it takes bytes 0 to 7, the five ints take 8 to 27, and bytes_received is
// aligned up to 32; the eight int64 fields then end at 96.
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
    // The first virtual function brings the table pointer; further ones do not enlarge the object.
    // The layout checks therefore notice if the record stops being polymorphic, but not how many
    // virtual functions it has.
    virtual ~NetworkStats() {}
    virtual void Clear() {}
};

struct RoomStats : NetworkStats {
    int available_receive_bandwidth;
    int available_send_bandwidth;
    String local_address;
    String remote_address;
    String transport_type;
};

struct MediaStats : NetworkStats {
    String media_type;
    String codec_name;
    int audio_input_level;
    int audio_output_level;
    int frame_width;
    int frame_height;
    int frame_rate;
};

// The type of active_streams is the engine's own on both sides, so its position is compared and
// its make-up is not.
struct AudioInfo {
    int input_level;
    int output_level;
    RemoteUser2LevelType active_streams;
};

} // namespace mirror

// The field sits where the mirror has it, after the field listed before it.
#define AT(T, prev, field)                                                                         \
    static_assert(offsetof(T, field) == offsetof(mirror::T, field), #T "::" #field " moved");      \
    static_assert(offsetof(T, prev) < offsetof(T, field), #T "::" #field " out of order")
// For a field with no earlier one to compare with. A mismatch stops the build with the field's
// name, as in "Device::id moved". The closing semicolon is left to the place of use.
#define FIRST(T, field)                                                                            \
    static_assert(offsetof(T, field) == offsetof(mirror::T, field), #T "::" #field " moved")
// Catches what the offsets cannot: a field appended after the last one moves none of the others,
// but normally makes the record larger.
#define SIZE(T) static_assert(sizeof(T) == sizeof(mirror::T), #T " has fields it should not have")

// Outside the mirror namespace the plain name means the engine's record, found through the using
// directives, and mirror::Device the copy.
FIRST(Device, id);
AT(Device, id, realid);
AT(Device, realid, name);
AT(Device, name, status);
AT(Device, status, index);
SIZE(Device);
// These two have no mirror; their size is held against the engine's Device, which has just been
// compared with its own.
static_assert(sizeof(Microphone) == sizeof(Device) && sizeof(Speaker) == sizeof(Device),
              "Microphone and Speaker add nothing");

FIRST(CameraCapability, width);
AT(CameraCapability, width, height);
AT(CameraCapability, height, maxFPS);
AT(CameraCapability, maxFPS, rotation);
AT(CameraCapability, rotation, catx);
AT(CameraCapability, catx, caty);
AT(CameraCapability, caty, catw);
AT(CameraCapability, catw, cath);
SIZE(CameraCapability);

FIRST(VideoDeviceOptions, optionset);
SIZE(VideoDeviceOptions);

FIRST(PublishVideoOptions, optionset);
AT(PublishVideoOptions, optionset, mainStreamCap);
AT(PublishVideoOptions, mainStreamCap, ass1StreamCap);
AT(PublishVideoOptions, ass1StreamCap, ass2StreamCap);
SIZE(PublishVideoOptions);

// index is the last field inherited from Device, so this ties the record's own fields to the end
// of its base.
AT(VideoDevice, index, level);
AT(VideoDevice, level, description);
AT(VideoDevice, description, deviceQualities);
AT(VideoDevice, deviceQualities, publishedQualities);
SIZE(VideoDevice);

// Camera and ScreenWindow each add one field, which has to follow the last one of VideoDevice.
AT(Camera, publishedQualities, type);
SIZE(Camera);
AT(ScreenWindow, publishedQualities, type);
SIZE(ScreenWindow);

FIRST(UserStatus, status);
SIZE(UserStatus);

FIRST(User, userId);
AT(User, userId, status);
AT(User, status, userName);
AT(User, userName, userData);
AT(User, userData, userAgent);
AT(User, userAgent, nodeId);
SIZE(User);

// Compared with the mirror's offset, not with 0, because the table pointer may come first.
FIRST(NetworkStats, bps_received);
AT(NetworkStats, bps_received, bps_sent);
AT(NetworkStats, bps_sent, lostpercent);
AT(NetworkStats, lostpercent, lostpercent_received);
AT(NetworkStats, lostpercent_received, lostpercent_sent);
AT(NetworkStats, lostpercent_sent, bytes_received);
AT(NetworkStats, bytes_received, bytes_sent);
AT(NetworkStats, bytes_sent, packets_lost);
AT(NetworkStats, packets_lost, packets_lost_received);
AT(NetworkStats, packets_lost_received, packets_lost_sent);
AT(NetworkStats, packets_lost_sent, packets_received);
AT(NetworkStats, packets_received, packets_sent);
AT(NetworkStats, packets_sent, rtt);
SIZE(NetworkStats);

// rtt ends the inherited part, so the record's own fields are checked from there on.
AT(RoomStats, rtt, available_receive_bandwidth);
AT(RoomStats, available_receive_bandwidth, available_send_bandwidth);
AT(RoomStats, available_send_bandwidth, local_address);
AT(RoomStats, local_address, remote_address);
AT(RoomStats, remote_address, transport_type);
SIZE(RoomStats);

AT(MediaStats, rtt, media_type);
AT(MediaStats, media_type, codec_name);
AT(MediaStats, codec_name, audio_input_level);
AT(MediaStats, audio_input_level, audio_output_level);
AT(MediaStats, audio_output_level, frame_width);
AT(MediaStats, frame_width, frame_height);
AT(MediaStats, frame_height, frame_rate);
SIZE(MediaStats);

FIRST(AudioInfo, input_level);
AT(AudioInfo, input_level, output_level);
AT(AudioInfo, output_level, active_streams);
SIZE(AudioInfo);

// Every interface of the headers is reachable from them alone.
void useEveryInterface(ILYNEngine *engine, IRoom *room, IVideoRenderView *view)
{
    (void)engine->isWorking();
    (void)room->isWorking();
    (void)IMAudio::getAudio(room);
    (void)IMVideo::getVideo(room);
    (void)IMScreen::getScreen(room);
    (void)view->StartRender(0);
}
