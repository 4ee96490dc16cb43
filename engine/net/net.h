#ifndef STANDIN_NET_NET_H
#define STANDIN_NET_NET_H

// The network mode of the stand-in: rooms on a Janus server, reached over a
// WebSocket. Plain C++ for the engine's core and rooms; GLib stays inside
// engine/net. Callbacks given here run on the signalling thread; callers
// move them to the engine thread themselves.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace standin {
namespace net {

// Janus room and publisher ids are JSON numbers, so every id must fit a
// double exactly. A room or user id that is a decimal number from 1 to
// 2^52 - 1 without leading zeros is used as it is; any other text is
// hashed (64-bit FNV-1a of its bytes) into [2^52, 2^53), so the two kinds
// never meet and every engine derives the same number.
uint64_t janusNumber(const std::string &id);

// Opens the engine's session; `done(code)` comes once, within a bound.
// `lost` is called if the session ends later without close().
void open(const std::string &site, const std::string &accessKey, const std::string &secretKey,
          const std::function<void(int)> &done, const std::function<void()> &lost);
// Ends the session (destroyed on the server, socket closed); waits a
// bounded time. Not on the signalling thread, not under the engine lock.
void close();
bool sessionReady();
int keepalivesAcknowledged();

// One room on the server: the VideoRoom handle of one join.
class RoomLink
{
public:
    struct Events {
        std::function<void(int result)> joined;
        std::function<void(const std::string &userId, const std::string &name)> memberJoined;
        std::function<void(const std::string &userId, int reason)> memberLeft;
        std::function<void()> closed; // the room was destroyed on the server
        std::function<void()> lost;   // the session or handle is gone
    };

    // Attaches, creates the room when it does not exist, and joins it.
    static std::shared_ptr<RoomLink> join(const std::string &roomId, const std::string &userId,
                                          const std::string &displayName, Events events);
    // Leaves the room and detaches; no event follows. Any thread.
    void leave();
    // Asks the server to destroy the room (for tests: every member, this
    // one included, then hears that it was closed). Any thread.
    void destroyOnServer();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace net
} // namespace standin

#endif
