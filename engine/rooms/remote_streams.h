#ifndef STANDIN_REMOTE_STREAMS_H
#define STANDIN_REMOTE_STREAMS_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/api.h"
#include "media/media.h"
#include "scenario/terms.h"

namespace standin {

class RoomImpl;

// A camera or screen that someone else in the room publishes: a member's
// test picture, or the loopback member's copy of one of our own streams
// (the very same source object).
struct RemoteStream {
    std::string id;
    std::string name;
    std::string owner;
    bool loopback = false;
    std::shared_ptr<VideoSource> source;
    int width = 0;
    int height = 0;
    int fps = 0;
    int bitrate = 0; // members only; the loopback copy runs at our own rate
    // What it is sent as: the loopback copy's is the codec we publish with.
    orvo::lyn::VideoCodec codec = orvo::lyn::codec_default;
    // A member's picture that network conditions have put on a wire: from
    // then on `source` is its codec copy at its bitrate, measured.
    bool overWire = false;
};

// The cameras or the screens others publish in a room, and our
// subscriptions to them and their renders: one bookkeeping for the camera
// and the screen module. What differs is the kind's names and how each
// module tells its listener, which the module supplies.
class RemoteStreams
{
public:
    struct Kind {
        const char *word;                  // "camera", "screen": in the log
        const char *suffix;                // a member's n-th is "<member>#<suffix><n>"
        orvo::lyn::VideoCodec memberCodec; // what members send this kind as
        control::Op subscribeOp;
        control::Op unsubscribeOp;
    };

    RemoteStreams(RoomImpl &room, const Kind &kind) : streamsRoom_(room), kind_(kind) {}
    virtual ~RemoteStreams() {}
    RemoteStreams(const RemoteStreams &) = delete;
    RemoteStreams &operator=(const RemoteStreams &) = delete;

    const Kind &kind() const { return kind_; }
    const RemoteStream *findRemoteLocked(const std::string &deviceId) const;
    // Subscribed, and the publication has not ended.
    bool receivingLocked(const std::string &deviceId) const;
    // What receiving a member's `s` costs: near its bitrate. (The loopback
    // copy is measured: it is what our encoder put out.)
    int receiveRateLocked(const RemoteStream &s);

    // Someone published `s`: it is listed and the listener told.
    void addRemoteLocked(const RemoteStream &s, int delayMs);
    // The publication ended. A subscription ends with it but stays, marked
    // ended, so that an unsubscribe sent on the notification still succeeds.
    // False if there is no such stream.
    bool removeRemoteLocked(const std::string &deviceId, int delayMs);

    // The code of the call is returned, the code its result callback
    // reports is put in *result.
    Result subscribeRemoteLocked(const orvo::DeviceId &deviceId, Result *result);
    // As subscribeRemoteLocked; *ended: the subscription had already ended
    // with its publication. A failure reported in *result leaves it as it was.
    Result unsubscribeRemoteLocked(const orvo::DeviceId &deviceId, bool *ended, Result *result);
    // The modules' attachRender: the checks, then our own stream if it is
    // one (attachOwnLocked), else a subscribed one of someone else.
    Result attachRenderLocked(const orvo::DeviceId &deviceId, orvo::lyn::IVideoRender *render);
    Result detachRenderLocked(orvo::lyn::IVideoRender *render);
    // Everything forgotten, without callbacks.
    void clearRemoteLocked();

    std::vector<RemoteStream> remote;
    std::map<std::string, bool> subscriptions; // id -> the publisher went away

protected:
    // Tells the module's listener that `s` was published.
    virtual void announceRemoteLocked(const RemoteStream &s, int delayMs) = 0;
    // ... or unpublished; `subscriptionEnded`: we were receiving it.
    virtual void retractRemoteLocked(const RemoteStream &s, bool subscriptionEnded,
                                     int delayMs) = 0;
    // Shows our own stream `deviceId` in `render`, the outcome in *result;
    // false if `deviceId` is none of ours.
    virtual bool attachOwnLocked(const orvo::DeviceId &deviceId, orvo::lyn::IVideoRender *render,
                                 Result *result) = 0;

private:
    RoomImpl &streamsRoom_;
    Kind kind_;
};

} // namespace standin

#endif
