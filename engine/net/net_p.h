#ifndef STANDIN_NET_NET_P_H
#define STANDIN_NET_NET_P_H

// What the files of the network mode share behind net.h: the session, the
// streams' displays and the plugin handle of one WebRTC connection.
// Signalling thread only, unless said otherwise.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client.h"
#include "net.h"

namespace standin {
namespace net {

// session.cpp: runs `then` with an open session: the current one, or one
// opened anew with the settings of init when it was lost.
void withSession(const std::function<void(const std::shared_ptr<Client> &, int)> &then);

// stream_display.cpp. Displays carry what the server's records do not (see
// there); the mark between their parts is one no person types.
extern const std::string kStreamMark;
std::string streamDisplay(const StreamInfo &info);
bool parseStreamDisplay(const std::string &display, StreamInfo *info);
// A suffix of ours: letters, digits and ":._-/" ("cam1", "dev:/dev/video0").
bool plainSuffix(const std::string &suffix);

// peer_handle.cpp. One plugin handle carrying one WebRTC connection: a
// publisher of one of our streams, a subscriber to one stream of someone
// else, or the subscriber of every data stream we receive. The connection's callbacks are posted to
// the signalling thread. Its outcome is told once: 0 when the server says the media is up
// ("webrtcup"), otherwise the code of what stood in the way.
struct PeerHandle : std::enable_shared_from_this<PeerHandle> {
    // Set by whoever makes it, before start().
    std::weak_ptr<Client> client;
    uint64_t room = 0;
    uint64_t feed = 0; // ours (publisher) or the one received (subscriber)
    std::string display;
    std::string logName; // "publisher cam1", "subscriber <stream id>"
    bool publisher = true;
    PeerMaker maker;
    int bitrate = 0;
    std::function<void(int)> outcome; // cleared once told

    uint64_t handle = 0;
    bool ended = false;                // closed, failed or lost: nothing more is done
    bool descriptionSent = false;      // our offer (or answer) has gone to the server
    bool remoteDescriptionSet = false; // the server's answer (or offer) is set
    bool mediaUp = false;              // the server says the media is up
    // Our candidates gathered before our description went: sent right after it.
    std::vector<std::pair<int, std::string>> candidatesToSend;
    std::shared_ptr<Peer> peer;
    std::string iceAddress;
    glib::AttachedSource connectDeadline;
    // The subscriber of data carries every member's data stream on one
    // connection: Janus relays them all on its one data m-line, each on a
    // channel named by its publisher's id, and adds or drops one without a
    // new offer. The streams it carries (stream id, feed), and the outcomes
    // of those added while its media is not up yet.
    bool carriesData = false;
    bool joinSent = false;
    std::vector<std::pair<std::string, uint64_t>> carried;
    std::vector<std::function<void(int)>> waitingOutcomes;

    void start();
    // The subscriber of data: one more stream to carry; `told` once, as
    // an outcome.
    void carry(const std::string &streamId, uint64_t stream, const std::function<void(int)> &told);
    // The subscriber of data: one stream less; false once it carries none.
    bool drop(const std::string &streamId);
    // Detaches and drops the connection; an outcome not yet told is a failure.
    void close();
    void setBitrate(int bitsPerSecond);

private:
    void tell(int code);
    void fail(int code, const std::string &why);
    void makePeer();
    void onEvent(const Json *msg);
    void sendCandidate(int mline, const std::string &candidate);
    // Our connection's description, to the server.
    void sendDescription(const std::string &type, const std::string &sdp);
    // The server's answer to a join or a publish: its description, or why not.
    void onServerDescription(const Json *reply, int code);
};

} // namespace net
} // namespace standin

#endif
