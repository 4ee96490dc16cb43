#ifndef STANDIN_NET_NET_H
#define STANDIN_NET_NET_H

// The network mode of the stand-in: rooms on a Janus server, reached over a
// WebSocket. Plain C++ for the engine's core and rooms; GLib stays inside
// engine/net. Callbacks given here run on the signalling thread; callers
// move them to the engine thread themselves.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace standin {
namespace net {

// Janus room and publisher ids are JSON numbers, so every id must fit a
// double exactly. A room or user id that is a decimal number from 1 to
// 2^52 - 1 without leading zeros is used as it is; any other text is
// hashed (64-bit FNV-1a of its bytes) into [2^52, 2^53), so the two kinds
// never meet and every engine derives the same number.
uint64_t janusNumber(const std::string &id);

// Whether a user id can be carried as it is for others to see: UTF-8 of at
// most 128 bytes, without '#', control characters, bidirectional controls
// or line separators, and not "loopback". Others see any other id as its
// number in decimal.
bool plainUserId(const std::string &id);

// Text a member or the server wrote, fit for one line of the log: control
// characters, bidirectional controls and line separators as visible
// escapes ("\n", "\u202E"), bytes that are not UTF-8 as "\xFF", and cut
// after `maxBytes` with a count of what was cut.
std::string printable(const std::string &text, size_t maxBytes = 256);

// Opens the engine's session; `done(code)` comes once, within a bound.
// `lost` is called whenever the session ends without close(); a room joined
// after that opens a new one with the same site and keys (kept in memory
// until close(), or until the first open fails, never written anywhere).
void open(const std::string &site, const std::string &accessKey, const std::string &secretKey,
          const std::function<void(int)> &done, const std::function<void()> &lost);
// Ends the session (destroyed on the server, socket closed) and forgets the
// keys; waits a bounded time. Not on the signalling thread, not under the
// engine lock.
void close();
bool sessionReady();
int keepalivesAcknowledged();

// Another member's stream as the room announces it.
struct StreamInfo {
    std::string id;     // "<owner>#<suffix>": stable for the member and stream
    std::string owner;  // the member's id, as memberJoined gave it: the one the server's id
                        // for the stream's publisher bears out
    std::string suffix; // "cam1", "screen1" or "mic1"
    std::string name;
    int width = 0; // as published
    int height = 0;
    int fps = 0;
    std::string codec; // video: as the server lists it ("vp8", "h264"), or empty
};

// One WebRTC connection as the signalling sees it: descriptions and
// candidates in, its own out through PeerCallbacks. The rooms make them
// (from media) and hand them in through a PeerMaker.
class Peer
{
public:
    virtual ~Peer() = default;
    // The other side's description; an offer is answered through the callbacks.
    virtual void setRemoteDescription(const std::string &type, const std::string &sdp) = 0;
    virtual void addRemoteCandidate(int mline, const std::string &candidate) = 0;
    virtual void setBitrate(int bitsPerSecond) = 0;
};

// Called on any thread; the signalling moves them to its own.
struct PeerCallbacks {
    std::function<void(const std::string &type, const std::string &sdp)> description;
    std::function<void(int mline, const std::string &candidate)> candidate;
    std::function<void(const std::string &why)> failed;
};

// Makes the connection of one stream, its ICE gathering on `iceAddress`
// only (see README); null, with the reason, if it cannot.
using PeerMaker = std::function<std::shared_ptr<Peer>(
    const std::string &iceAddress, const PeerCallbacks &callbacks, std::string *why)>;

// One room on the server: the VideoRoom handle of one join, and one more
// handle for each stream published or received.
class RoomLink
{
public:
    struct Events {
        std::function<void(int result)> joined;
        // Members by their own user id where it is carried and checked (see
        // README), else by the server's number for them.
        std::function<void(const std::string &userId, const std::string &name)> memberJoined;
        std::function<void(const std::string &userId)> memberLeft;
        std::function<void()> closed;  // the room was destroyed on the server
        std::function<void()> lost;    // the session or handle is gone
        std::function<void()> removed; // the server removed us (kicked)
        std::function<void(const StreamInfo &stream)> streamPublished;
        std::function<void(const std::string &streamId)> streamUnpublished;
    };

    // Attaches, creates the room when it does not exist, and joins it.
    static std::shared_ptr<RoomLink> join(const std::string &roomId, const std::string &userId,
                                          const std::string &displayName, Events events);
    // Leaves the room and detaches; no event follows. Any thread.
    void leave();
    // Asks the server to destroy the room (for tests: every member, this
    // one included, then hears that it was closed). Any thread.
    void destroyOnServer();

    // Publishes one of our streams (`suffix` as in StreamInfo) as a
    // publisher of its own; `done(code)` once, when its media connection
    // with the server is up (0) or cannot be (the server refused, the
    // connection could not be made or did not come up within a bound).
    // `info` gives its name and size (owner and id are filled in here).
    void publish(const StreamInfo &info, int bitrate, const PeerMaker &maker,
                 const std::function<void(int)> &done);
    void unpublish(const std::string &suffix);
    // The encoder target of a published stream, bits per second.
    void setBitrate(const std::string &suffix, int bitsPerSecond);
    // Receives another member's stream on a connection `maker` makes,
    // which is dropped when the subscription ends; `done(code)` once, as
    // for publish (an offer that is no session description, or that no
    // answer can be made for, fails it).
    void subscribe(const std::string &streamId, const PeerMaker &maker,
                   const std::function<void(int)> &done);
    void unsubscribe(const std::string &streamId);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace net
} // namespace standin

#endif
