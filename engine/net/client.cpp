/*
 * Keeps one session with a Janus server over a WebSocket. Opening goes from the connection through
 * "info" and "create" to the keep-alive timer, and finishOpen() ends it whichever way it goes.
 * Requests wait in pending_ under their transaction until handleMessage(), a timer or the loss of
 * the session answers them; events without a waiting request go by handle to watches_. The members
 * are not locked, so calls, timers and socket signals must share one thread, and the client must
 * be owned by a shared_ptr because its callbacks hold weak ones.
 */
#include "client.h"

#include <algorithm>
#include <cmath>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/log.h"
#include "net.h"

namespace standin {
namespace net {

// The loop that runs the client's timers. It is made at the first call, and C++ lets just one
// thread do so if several come at once.
glib::LoopThread &signalling()
{
    // Never destroyed: the thread may still run while the process exits.
    static glib::LoopThread *loop = new glib::LoopThread;
    return *loop;
}

namespace {

// libsoup opens a WebSocket from the http(s) form of its address.
std::string httpForm(const std::string &url)
{
    if (url.compare(0, 5, "ws://") == 0)
        return "http://" + url.substr(5);
    if (url.compare(0, 6, "wss://") == 0)
        return "https://" + url.substr(6);
    return url;
}

// The local address the route to the URL's host leaves from: a UDP socket
// connected there sends nothing but knows its source address.
std::string localAddressTowards(const std::string &url)
{
    glib::Owned<GUri> uri(g_uri_parse(httpForm(url).c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri)
        return std::string();
    const std::string host = g_uri_get_host(uri.get()) ? g_uri_get_host(uri.get()) : "";
    // GLib gives -1 when the address names no port. 80 then does for https as well, because
    // nothing is sent and the port serves only to complete the address.
    const int port = g_uri_get_port(uri.get()) > 0 ? g_uri_get_port(uri.get()) : 80;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    // Looks for IPv4 alone. A host without such an address gives an empty string, as do the other
    // failures here.
    if (host.empty() ||
        getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return std::string();
    std::string address;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting a UDP socket makes the kernel pick a route and bind a source address, which
    // getsockname then reads.
    if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        char text[INET_ADDRSTRLEN] = {0};
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0 &&
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
            address = text;
    }
    if (fd >= 0)
        ::close(fd);
    freeaddrinfo(found);
    return address;
}

// The flags are a set of bits, so reasons can add up: an unknown issuer and an expired date give
// "its issuer is not trusted, it has expired". With no bit set the handshake failed for another
// reason, and the text says just that.
std::string describeCertificateErrors(GTlsCertificateFlags flags)
{
    static const struct {
        GTlsCertificateFlags flag;
        const char *what;
    } kinds[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "its issuer is not trusted"},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "it is for another name"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "it is not valid yet"},
        {G_TLS_CERTIFICATE_EXPIRED, "it has expired"},
        {G_TLS_CERTIFICATE_REVOKED, "it was revoked"},
        {G_TLS_CERTIFICATE_INSECURE, "its algorithm is insecure"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "it cannot be checked"},
    };
    std::string out;
    for (const auto &k : kinds) {
        if (flags & k.flag)
            out += (out.empty() ? "" : ", ") + std::string(k.what);
    }
    return out.empty() ? "the TLS handshake failed" : out;
}

} // namespace

Client::Client(Settings settings) : settings_(std::move(settings)) {}

// Waiting requests are dropped here without their replies being called; only their timers are
// stopped. A connection still being made is cancelled, and connected() then finds its weak pointer
// expired.
Client::~Client()
{
    openTimer_.reset();
    keepaliveTimer_.reset();
    closeTimer_.reset();
    for (auto &kv : pending_)
        kv.second.timer.reset();
    if (cancellable_)
        g_cancellable_cancel(cancellable_.get());
    dropSocket();
}

// The handlers go first: they carry a bare pointer to this client, and closing with them attached
// could report a loss that the client itself brought about. The close is sent only from the open
// state, since a connection that is already closing must not be closed again.
void Client::dropSocket()
{
    if (!socket_)
        return;
    messageHandler_.disconnect();
    closedHandler_.disconnect();
    errorHandler_.disconnect();
    if (soup_websocket_connection_get_state(socket_.get()) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_close(socket_.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    socket_.reset();
}

// Starts the opening and returns. The result comes through done, which finishOpen() calls once;
// for an address libsoup cannot parse that happens before this function returns.
void Client::open(std::function<void(int)> done)
{
    openDone_ = std::move(done);
    glib::Owned<SoupMessage> msg(
        soup_message_new(SOUP_METHOD_GET, httpForm(settings_.url).c_str()));
    if (!msg) {
        finishOpen(kErrInvalidSite);
        return;
    }
    // Straight to the server, without asking the desktop for a proxy: that
    // question can wait on a session bus, and a room server is reached
    // directly. The session's own timeout bounds a peer that accepts and
    // then says nothing.
    session_.reset(soup_session_new_with_options("timeout",
                                                 guint((settings_.connectTimeoutMs + 999) / 1000),
                                                 "proxy-resolver", nullptr, nullptr));
    cancellable_.reset(g_cancellable_new());
    std::weak_ptr<Client> weak = weak_from_this();
    // The session's timeout above is in whole seconds, rounded up: 2500 ms give 3 s, and 400 ms
    // give 1 s instead of 0. This timer keeps the limit to the millisecond and covers the whole
    // opening, "info" and "create" included, because finishOpen() is what stops it.
    openTimer_ = signalling().addTimer(settings_.connectTimeoutMs, [weak] {
        if (auto self = weak.lock()) {
            self->openTimer_.reset(); // safe from its own call
            logLine("network: the server did not answer within %d ms",
                    self->settings_.connectTimeoutMs);
            self->finishOpen(kErrServerTimeout);
        }
        return false;
    });
    // A wss:// server's certificate is checked as libsoup checks it; what was
    // wrong with a refused one is kept for the log.
    // The message's own: it goes with the message once the connection is made.
    g_signal_connect_data(
        msg.get(), "accept-certificate", G_CALLBACK(acceptCertificate),
        new std::weak_ptr<Client>(weak),
        [](gpointer p, GClosure *) { delete static_cast<std::weak_ptr<Client> *>(p); },
        GConnectFlags(0));
    char *protocols[] = {const_cast<char *>("janus-protocol"), nullptr};
    // The weak pointer on the heap passes to connected(), which deletes it. GIO calls that
    // function after a cancel too, so it is not leaked.
    soup_session_websocket_connect_async(session_.get(), msg.get(), nullptr, protocols,
                                         G_PRIORITY_DEFAULT, cancellable_.get(), connected,
                                         new std::weak_ptr<Client>(weak));
}

void Client::connected(GObject *source, GAsyncResult *result, gpointer data)
{
    // Owned from the first line, so each return below frees it. The finish call comes before the
    // check of the client because it hands over the connection, which must be taken and let go
    // even when nobody wants it.
    std::unique_ptr<std::weak_ptr<Client>> weak(static_cast<std::weak_ptr<Client> *>(data));
    glib::Owned<GError> error;
    glib::Owned<SoupWebsocketConnection> conn(
        soup_session_websocket_connect_finish(SOUP_SESSION(source), result, error.out()));
    // An empty openDone_ means the opening is already over, by the time limit or by close(). A
    // connection that arrives after that is dropped.
    auto self = weak->lock();
    if (!self || !self->openDone_)
        return;
    if (!conn) {
        const std::string why = error ? printable(error->message) : "unknown error";
        int code = kErrServerUnreachable;
        // The order matters. A time limit is told first; then come certificate faults, known by
        // the flags acceptCertificate() kept or by a TLS error. G_TLS_ERROR_UNAVAILABLE is kept
        // out of those because it means there is no TLS support here, and it stays "unreachable".
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            code = kErrServerTimeout;
        } else if (self->certificateErrors_ || (error && error->domain == G_TLS_ERROR &&
                                                error->code != G_TLS_ERROR_UNAVAILABLE)) {
            code = kErrServerCertificate;
            logLine("network: the server's certificate was refused: %s",
                    describeCertificateErrors(self->certificateErrors_).c_str());
        } else if (error && g_error_matches(error.get(), G_TLS_ERROR, G_TLS_ERROR_UNAVAILABLE)) {
            logLine("network: wss:// needs GLib's TLS support (the glib-networking package)");
        }
        logLine("network: cannot connect: %s", why.c_str());
        self->finishOpen(code);
        return;
    }
    self->socket_ = std::move(conn);
    SoupWebsocketConnection *socket = self->socket_.get();
    self->localAddress_ = localAddressTowards(self->settings_.url);
    // libsoup refuses a larger frame from its header, before reading it.
    soup_websocket_connection_set_max_incoming_payload_size(socket, kMaxFrameBytes);
    // Connected before the first request is sent, so its reply has somewhere to go. The bare
    // pointers hold as long as dropSocket() disconnects them before the client is gone.
    self->messageHandler_.connect(socket, "message", G_CALLBACK(received), self.get());
    self->closedHandler_.connect(socket, "closed", G_CALLBACK(closedSignal), self.get());
    self->errorHandler_.connect(socket, "error", G_CALLBACK(errorSignal), self.get());
    std::weak_ptr<Client> w = *weak;
    // "info" comes before "create" because its reply names the session timeout, from which the
    // keep-alive interval is worked out.
    self->send("info", Json::object(), 0, [w](const Json *reply, int code) {
        auto me = w.lock();
        if (!me)
            return;
        if (code) {
            me->finishOpen(code);
            return;
        }
        // A keep-alive every third of the session timeout, and at least
        // every 15 s: two can be lost before the server gives up. A timeout
        // beyond a year (2^63 - 1, say) is none the server means.
        int64_t timeout = 0;
        me->keepaliveMs_ = 15000;
        // A timeout of 60 s gives 20000 ms, cut to 15000; 30 s gives 10000; 1 s gives 333, raised
        // to 500. The upper bound also keeps timeout * 1000 far inside 64 bits.
        if (memberInteger(reply, "session-timeout", 1, int64_t(366) * 86400, &timeout))
            me->keepaliveMs_ =
                int(std::max<int64_t>(500, std::min<int64_t>(15000, timeout * 1000 / 3)));
        me->createSession();
    });
}

void Client::createSession()
{
    std::weak_ptr<Client> weak = weak_from_this();
    send("create", Json::object(), 0, [weak](const Json *reply, int code) {
        auto self = weak.lock();
        if (!self)
            return;
        if (code) {
            self->finishOpen(code);
            return;
        }
        const uint64_t id = memberId(memberObject(reply, "data"), "id");
        if (!id) {
            logLine("network: the server created no session");
            self->finishOpen(kErrInitRefused);
            return;
        }
        // Set before the keep-alive starts, since send() adds the session's id to a request only
        // once it is known.
        self->sessionId_ = id;
        self->startKeepalive();
        logLine("network: session open, keep-alive every %d ms", self->keepaliveMs_);
        self->finishOpen(kOk);
    });
}

// The one end of an opening, good or bad. openDone_ is moved out first, because failPending()
// calls the replies of "info" and "create", which come back here with their error and must find
// nothing left to do. done is called last, when the state is settled, as it may call the client
// again.
void Client::finishOpen(int code)
{
    openTimer_.reset();
    if (!openDone_)
        return;
    auto done = std::move(openDone_);
    openDone_ = nullptr;
    if (code != kOk) {
        if (cancellable_)
            g_cancellable_cancel(cancellable_.get());
        failPending(code);
        dropSocket();
        lost_ = true;
    }
    done(code);
}

void Client::startKeepalive()
{
    std::weak_ptr<Client> weak = weak_from_this();
    keepaliveTimer_ = signalling().addTimer(keepaliveMs_, [weak] {
        // The timer repeats while it returns true. Once the session is lost or closing the beat is
        // skipped, and the timer waits to be reset by loseSession(), close() or the destructor.
        auto self = weak.lock();
        if (!self || self->lost_ || self->closing_)
            return true; // the owner cancels it
        self->send("keepalive", Json::object(), 0, [weak](const Json *, int code) {
            auto me = weak.lock();
            if (!me)
                return;
            if (code == kOk) {
                ++me->keepalivesAcked_;
                return;
            }
            if (me->closing_)
                return;
            // No answer in time and a refusal both mean the session is gone. kErrServerLost is
            // left alone: it comes when the session has already been given up, for one from the
            // failPending() inside loseSession().
            if (code == kErrServerTimeout) {
                logLine("network: the server stopped answering");
                me->loseSession(kErrServerLost);
            } else if (code != kErrServerLost) {
                logLine("network: the server no longer knows the session");
                me->loseSession(kErrServerLost);
            }
        });
        return true;
    });
}

// Adds the transaction, the ids and the keys to the body and sends it. Without a connection the
// reply is called before send() returns, so a caller must be ready for that. A null reply leaves
// nothing in pending_, and the server's answer then finds no waiting request.
void Client::send(const char *verb, Json body, uint64_t handle, Reply reply)
{
    if (!socket_ || lost_) {
        if (reply)
            reply(nullptr, kErrServerLost);
        return;
    }
    const std::string tx = "t" + std::to_string(nextTransaction_++);
    body["janus"] = verb;
    body["transaction"] = tx;
    if (sessionId_)
        body["session_id"] = sessionId_;
    if (handle)
        body["handle_id"] = handle;
    if (!settings_.token.empty())
        body["token"] = settings_.token;
    if (!settings_.apiSecret.empty())
        body["apisecret"] = settings_.apiSecret;
    if (reply) {
        Pending p;
        p.reply = std::move(reply);
        p.verb = verb;
        // For these verbs the server's "ack" is the whole answer. For others, such as "message",
        // it says only that the request was taken, and the result follows.
        p.ackFinal = std::string(verb) == "keepalive" || std::string(verb) == "detach" ||
                     std::string(verb) == "trickle";
        std::weak_ptr<Client> weak = weak_from_this();
        // The timer keeps the transaction and not a pointer to the entry, because the entry may
        // have been answered and erased by then.
        p.timer = signalling().addTimer(settings_.requestTimeoutMs, [weak, tx] {
            auto self = weak.lock();
            if (!self)
                return false;
            const auto it = self->pending_.find(tx);
            if (it == self->pending_.end())
                return false;
            // Taken out of the map before the reply is called, since the reply may send again and
            // so change pending_.
            Pending expired = std::move(it->second);
            self->pending_.erase(it);
            expired.reply(nullptr, kErrServerTimeout);
            return false;
        });
        pending_[tx] = std::move(p);
    }
    sendObject(body);
}

void Client::message(uint64_t handle, Json body, Reply reply)
{
    Json msg = Json::object();
    msg["body"] = std::move(body);
    send("message", std::move(msg), handle, std::move(reply));
}

void Client::message(uint64_t handle, Json body, const std::string &type, const std::string &sdp,
                     Reply reply)
{
    Json msg = Json::object();
    msg["body"] = std::move(body);
    msg["jsep"] = {{"type", type}, {"sdp", sdp}};
    send("message", std::move(msg), handle, std::move(reply));
}

// done gets the handle's id with kOk, or 0 with an error. A reply without a usable id counts as
// refused, because 0 stands for "no handle" in send().
void Client::attach(const char *plugin, const std::function<void(uint64_t, int)> &done)
{
    send("attach", Json{{"plugin", plugin}}, 0, [done](const Json *reply, int code) {
        if (code) {
            done(0, code);
            return;
        }
        const uint64_t id = memberId(memberObject(reply, "data"), "id");
        if (!id)
            logLine("network: the server attached no usable handle");
        done(id, id ? kOk : kErrJoinRefused);
    });
}

void Client::detach(uint64_t handle)
{
    // Forgotten first, so events still on their way from this handle reach nobody, even when the
    // server can no longer be told.
    unwatch(handle);
    if (ready())
        send("detach", Json::object(), handle, nullptr);
}

// A second watch on the same handle replaces the first, without calling its lost.
void Client::watch(uint64_t handle, Event event, std::function<void()> lost)
{
    watches_[handle] = Watch{std::move(event), std::move(lost)};
}

void Client::unwatch(uint64_t handle)
{
    watches_.erase(handle);
}

void Client::sendObject(const Json &msg)
{
    soup_websocket_connection_send_text(socket_.get(), serialise(msg).c_str());
}

void Client::received(SoupWebsocketConnection *, gint type, GBytes *bytes, gpointer data)
{
    Client *self = static_cast<Client *>(data);
    if (type != SOUP_WEBSOCKET_DATA_TEXT)
        return;
    gsize size = 0;
    const char *text = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    // The raw text is measured before it is parsed: a message small enough for the frame limit can
    // still hold deep nesting or very many values, and the tree for it would be built first. Only
    // the first drop is logged, so a server that repeats them does not fill the log.
    if (!withinJsonBounds(text, size, kMaxDepth, kMaxValues)) {
        if (self->dropped_++ == 0)
            logLine("network: a message from the server (%zu bytes) nests deeper than %d or holds "
                    "more than %zu values; dropped unread (and any more such, untold)",
                    size_t(size), kMaxDepth, kMaxValues);
        return;
    }
    const Json msg = parseObject(text, size);
    if (msg.is_object()) {
        // A handler may drop the last owner of the client.
        auto keep = self->shared_from_this();
        self->handleMessage(msg);
    }
}

// Sorts a message in three steps: an answer to a waiting request by its transaction, then the end
// of the session, then an event by its sender. An event that carries a waiting transaction goes to
// that reply and not to the handle's watch.
void Client::handleMessage(const Json &message)
{
    const Json *msg = &message;
    const std::string verb = memberString(msg, "janus");
    const std::string tx = memberString(msg, "transaction");
    const auto it = tx.empty() ? pending_.end() : pending_.find(tx);
    if (it != pending_.end()) {
        // The entry and its timer stay, so the time limit covers the real answer as well.
        if (verb == "ack" && !it->second.ackFinal)
            return; // the answer follows as an event
        Pending p = std::move(it->second);
        pending_.erase(it);
        p.timer.reset();
        std::string reason;
        const int janusCode = janusErrorCode(msg, &reason);
        if (verb == "error") {
            logLine("network: the server refused %s: %d %s", p.verb.c_str(), janusCode,
                    printable(reason).c_str());
            // Refused while the session is made: the keys. Later (a handle,
            // a room's request, even for want of authorisation): the join.
            const bool opening = p.verb == "info" || p.verb == "create";
            p.reply(msg, opening ? kErrInitRefused : kErrJoinRefused);
            return;
        }
        // kOk says only that Janus itself did not refuse. What a plugin answers inside the message
        // is for the caller to read.
        p.reply(msg, kOk);
        return;
    }
    if (verb == "timeout") {
        logLine("network: the server timed the session out");
        loseSession(kErrServerLost);
        return;
    }
    const uint64_t sender = memberId(msg, "sender");
    const auto w = watches_.find(sender);
    if (sender && w != watches_.end()) {
        const Event event = w->second.event; // the handler may unwatch
        event(msg);
    }
}

void Client::closedSignal(SoupWebsocketConnection *, gpointer data)
{
    Client *self = static_cast<Client *>(data);
    auto keep = self->shared_from_this();
    // The same signal means three things: the close that close() asked for, a failed opening, or a
    // lost session. closing_ is looked at first, so a wanted close is not reported as a loss.
    if (self->closing_) {
        self->closeTimer_.reset();
        if (self->closeDone_) {
            auto done = std::move(self->closeDone_);
            self->closeDone_ = nullptr;
            done();
        }
        return;
    }
    if (self->openDone_) {
        logLine("network: the server closed the connection while it was opened");
        self->finishOpen(kErrServerUnreachable);
        return;
    }
    logLine("network: the server closed the connection");
    self->loseSession(kErrServerLost);
}

// Only logs. The state changes in closedSignal(), so the failure is not handled twice.
void Client::errorSignal(SoupWebsocketConnection *, GError *error, gpointer)
{
    // A frame over the bound, or a protocol fault: the connection closes next.
    logLine("network: the connection to the server failed: %s",
            error ? printable(error->message).c_str() : "unknown error");
}

gboolean Client::acceptCertificate(SoupMessage *, GTlsCertificate *, GTlsCertificateFlags errors,
                                   gpointer data)
{
    if (auto self = static_cast<std::weak_ptr<Client> *>(data)->lock())
        self->certificateErrors_ = errors;
    // FALSE leaves the certificate refused. The flags are kept for connected(), which turns them
    // into the error code and the log line.
    return FALSE;
}

// The map is emptied into a local one first, because a reply may send a new request, which would
// change pending_ in the middle of the loop.
void Client::failPending(int code)
{
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto &kv : pending) {
        kv.second.timer.reset();
        kv.second.reply(nullptr, code);
    }
}

// Runs once, guarded by lost_. That flag is set before the callbacks, so a request sent from one
// of them fails at once instead of waiting. Waiting requests hear first, then the watched handles,
// then the owner through onLost. The watches are moved out because a lost callback may call
// unwatch().
void Client::loseSession(int code)
{
    if (lost_)
        return;
    lost_ = true;
    keepaliveTimer_.reset();
    failPending(code);
    auto watches = std::move(watches_);
    watches_.clear();
    for (auto &kv : watches) {
        if (kv.second.lost)
            kv.second.lost();
    }
    if (onLost)
        onLost();
}

void Client::close(std::function<void()> done)
{
    // Set first, so that neither the coming "closed" signal nor a failing keep-alive is taken for
    // a lost session. The watches are cleared without their lost being called, since this end is
    // wanted.
    closing_ = true;
    keepaliveTimer_.reset();
    watches_.clear();
    // Cancelling the opening also drops the socket, so the check below finds none and done is
    // called before close() returns.
    if (openDone_)
        finishOpen(kErrInitCancelled);
    if (!socket_ ||
        soup_websocket_connection_get_state(socket_.get()) != SOUP_WEBSOCKET_STATE_OPEN) {
        failPending(kErrServerLost);
        done();
        return;
    }
    closeDone_ = std::move(done);
    std::weak_ptr<Client> weak = weak_from_this();
    // A server that does not close within the bound is left behind.
    closeTimer_ = signalling().addTimer(2000, [weak] {
        auto self = weak.lock();
        if (!self)
            return false;
        self->closeTimer_.reset();
        // The timer and closedSignal() both move closeDone_ out before calling it, so whichever
        // comes first calls it and the other finds it empty.
        if (self->closeDone_) {
            auto d = std::move(self->closeDone_);
            self->closeDone_ = nullptr;
            d();
        }
        return false;
    });
    // The result of "destroy" does not matter: answered, refused or timed out, the socket is
    // closed if it is still open. closedSignal() then calls done.
    auto shut = [weak](const Json *, int) {
        auto self = weak.lock();
        if (self && self->socket_ &&
            soup_websocket_connection_get_state(self->socket_.get()) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_close(self->socket_.get(), SOUP_WEBSOCKET_CLOSE_NORMAL,
                                            nullptr);
    };
    if (sessionId_ && !lost_)
        send("destroy", Json::object(), 0, shut);
    else
        shut(nullptr, kOk);
}

} // namespace net
} // namespace standin
