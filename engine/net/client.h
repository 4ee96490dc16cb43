#ifndef STANDIN_NET_CLIENT_H
#define STANDIN_NET_CLIENT_H

// One Janus session over one WebSocket: requests with their transactions,
// the keep-alive, and the events of each plugin handle. Loop thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <libsoup/soup.h>

#include "glib/loop_thread.h"
#include "glib/owned.h"
#include "glib/signal_connection.h"
#include "json.h"

STANDIN_GLIB_OWNS(SoupSession, g_object_unref)
STANDIN_GLIB_OWNS(SoupMessage, g_object_unref)
STANDIN_GLIB_OWNS(SoupWebsocketConnection, g_object_unref)
STANDIN_GLIB_OWNS(GCancellable, g_object_unref)
STANDIN_GLIB_OWNS(GUri, g_uri_unref)

namespace standin {
namespace net {

// The signalling thread: every GLib, libsoup and JSON object of the network
// mode lives on it, for the life of the process; other threads post to it.
glib::LoopThread &signalling();

class Client : public std::enable_shared_from_this<Client>
{
public:
    // `reply` is the server's answer, or null with `code` saying why none came.
    using Reply = std::function<void(const Json *reply, int code)>;
    using Event = std::function<void(const Json *event)>;

    struct Settings {
        std::string url;
        std::string token;     // Janus's token authentication, from the access key
        std::string apiSecret; // Janus's API secret, from the secret key
        int connectTimeoutMs = 5000;
        int requestTimeoutMs = 5000;
    };

    // What a message from the server may be: larger frames close the
    // connection (Janus's largest answers, a room of thousands of
    // publishers, are a few megabytes), deeper nesting or more values are
    // dropped unparsed (Janus nests five deep; a message of millions of
    // values would hold the signalling thread).
    static constexpr size_t kMaxFrameBytes = size_t(16) << 20;
    static constexpr int kMaxDepth = 32;
    static constexpr size_t kMaxValues = 500000;

    explicit Client(Settings settings);
    ~Client();

    // Connects, asks the server's session timeout and creates a session;
    // `done` is called once with 0 or an engine code.
    void open(std::function<void(int)> done);
    // Destroys the session and closes the socket; `done` when closed (or
    // after a bound). Nothing is called back afterwards.
    void close(std::function<void()> done);
    bool ready() const { return sessionId_ != 0 && !lost_; }

    // A request on the session (`handle` 0) or on one plugin handle.
    // Members "janus" and "transaction" and the keys are filled in here.
    void send(const char *verb, Json body, uint64_t handle, Reply reply);
    // A plugin's message: its answer is the event with the transaction
    // (asynchronous requests) or the success (synchronous ones).
    void message(uint64_t handle, Json body, Reply reply);
    // The same with a session description ("type", "sdp") attached.
    void message(uint64_t handle, Json body, const std::string &type, const std::string &sdp,
                 Reply reply);
    void attach(const char *plugin, const std::function<void(uint64_t handle, int code)> &done);
    void detach(uint64_t handle);

    // Events of a handle without a transaction of ours (other members,
    // hang-ups), and the handle's end when the session goes.
    void watch(uint64_t handle, Event event, std::function<void()> lost);
    void unwatch(uint64_t handle);

    // Called once when an open session is lost: the socket closed, the
    // server timed the session out, or stopped answering its keep-alives.
    std::function<void()> onLost;

    int keepalivesAcknowledged() const { return keepalivesAcked_; }
    // The IPv4 address this machine reaches the server from; empty if unknown.
    const std::string &localAddress() const { return localAddress_; }
    int keepaliveIntervalMs() const { return keepaliveMs_; }

private:
    struct Pending {
        Reply reply;
        std::string verb;
        bool ackFinal = false;
        glib::AttachedSource timer;
    };
    struct Watch {
        Event event;
        std::function<void()> lost;
    };

    static void connected(GObject *source, GAsyncResult *result, gpointer data);
    static void received(SoupWebsocketConnection *conn, gint type, GBytes *bytes, gpointer data);
    static void closedSignal(SoupWebsocketConnection *conn, gpointer data);
    static void errorSignal(SoupWebsocketConnection *conn, GError *error, gpointer data);
    static gboolean acceptCertificate(SoupMessage *msg, GTlsCertificate *certificate,
                                      GTlsCertificateFlags errors, gpointer data);

    void finishOpen(int code);
    // Closes the socket without telling anyone.
    void dropSocket();
    void createSession();
    void startKeepalive();
    void handleMessage(const Json &msg);
    void sendObject(const Json &msg);
    void loseSession(int code);
    void failPending(int code);

    Settings settings_;
    glib::Owned<SoupSession> session_;
    glib::Owned<GCancellable> cancellable_;
    glib::Owned<SoupWebsocketConnection> socket_;
    glib::SignalConnection messageHandler_;
    glib::SignalConnection closedHandler_;
    glib::SignalConnection errorHandler_;
    // What was wrong with a certificate refused while connecting, for the log.
    GTlsCertificateFlags certificateErrors_ = GTlsCertificateFlags(0);
    glib::AttachedSource openTimer_;
    glib::AttachedSource keepaliveTimer_;
    std::function<void(int)> openDone_;
    std::function<void()> closeDone_;
    glib::AttachedSource closeTimer_;
    std::string localAddress_;
    uint64_t sessionId_ = 0;
    bool lost_ = false;
    bool closing_ = false;
    int keepaliveMs_ = 15000;
    int keepalivesAcked_ = 0;
    unsigned long dropped_ = 0; // messages over the bounds
    uint64_t nextTransaction_ = 1;
    std::map<std::string, Pending> pending_; // by transaction
    std::map<uint64_t, Watch> watches_;
};

} // namespace net
} // namespace standin

#endif
