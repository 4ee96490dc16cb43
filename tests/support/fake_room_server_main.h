#ifndef FAKE_ROOM_SERVER_MAIN_H
#define FAKE_ROOM_SERVER_MAIN_H

// The fake room server itself, run as a child process of the test (see
// fake_room_server.h): enough of Janus's WebSocket API for one engine (a
// session, its handles, one VideoRoom room) on GLib, libsoup and json-glib,
// and the ways it misbehaves on demand. Included by the one test executable
// that is started again as the server.

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

#include <glib-unix.h>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include "control/standin_control.h"

namespace enginetest {
namespace fakeroom {

// A JSON string literal of `s` (UTF-8 passes as it is).
inline std::string quoted(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

inline std::string number(uint64_t v)
{
    return std::to_string(v);
}

inline uint64_t janusId(const std::string &id)
{
    return standin::control::janusNumber(id);
}

// Displays as the engines write them (see the README): "<nickname><mark>
// <user id>" for a member, "<mark><owner><mark><suffix><mark><size><mark>
// <name>" for the publisher of one of its streams.
const char kMark[] = "\u2063";

inline std::string memberDisplay(const std::string &nickname, const std::string &userId)
{
    return nickname + kMark + userId;
}

inline std::string streamDisplay(const std::string &owner, const std::string &suffix,
                                 const std::string &name)
{
    return std::string(kMark) + owner + kMark + suffix + kMark + "320x240x30" + kMark + name;
}

// A publisher's offer made into an answer that takes every stream but
// offers no candidate: the descriptions agree, the media never comes up.
inline std::string mirroredAnswer(const std::string &offer)
{
    std::istringstream in(offer);
    std::string line, out;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, 12, "a=candidate:") == 0 || line == "a=end-of-candidates")
            continue;
        if (line == "a=setup:actpass")
            line = "a=setup:active";
        else if (line == "a=sendonly")
            line = "a=recvonly";
        else if (line.compare(0, 12, "a=ice-ufrag:") == 0)
            line = "a=ice-ufrag:fake";
        else if (line.compare(0, 10, "a=ice-pwd:") == 0)
            line = "a=ice-pwd:fakefakefakefakefakefake";
        out += line + "\r\n";
    }
    return out;
}

class Server
{
public:
    explicit Server(const std::string &behaviour)
    {
        std::string word;
        for (char c : behaviour + ",") {
            if (c == ',') {
                if (!word.empty())
                    words_.insert(word);
                word.clear();
            } else {
                word += c;
            }
        }
    }

    // Listens on `address` (any free port), with TLS when `cert` and `key`
    // (PEM files) are given; prints "port <n>". False if it cannot.
    bool listen(const std::string &address, const std::string &cert, const std::string &key)
    {
        GError *error = nullptr;
        server_ = soup_server_new(nullptr, nullptr);
        SoupServerListenOptions options = SoupServerListenOptions(0);
        if (!cert.empty()) {
            GTlsCertificate *c =
                g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &error);
            if (!c) {
                std::fprintf(stderr, "fake server: certificate: %s\n", error->message);
                return false;
            }
            soup_server_set_tls_certificate(server_, c);
            g_object_unref(c);
            options = SOUP_SERVER_LISTEN_HTTPS;
        }
        char *protocols[] = {const_cast<char *>("janus-protocol"), nullptr};
        soup_server_add_websocket_handler(server_, nullptr, nullptr, protocols, connected, this,
                                          nullptr);
        GInetAddress *inet = g_inet_address_new_from_string(address.c_str());
        GSocketAddress *where = g_inet_socket_address_new(inet, 0);
        g_object_unref(inet);
        const bool ok = soup_server_listen(server_, where, options, &error);
        g_object_unref(where);
        if (!ok) {
            std::fprintf(stderr, "fake server: %s\n", error->message);
            return false;
        }
        GSList *uris = soup_server_get_uris(server_);
        const int port = uris ? g_uri_get_port(static_cast<GUri *>(uris->data)) : 0;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        say("port " + std::to_string(port));
        return port > 0;
    }

    // A command of the test, a line of its stdin.
    void command(const std::string &line)
    {
        if (line == "members")
            announceMembers();
        else if (line == "leave bob")
            bobLeaves();
        else if (line == "kick")
            toPresence(R"({"videoroom":"event","room":)" + number(room_) +
                       R"(,"leaving":"ok","reason":"kicked"})");
        else if (line == "deep")
            sendDeep();
        else if (line.compare(0, 5, "huge ") == 0)
            sendHuge(size_t(std::stoul(line.substr(5))) << 20);
        else if (line == "close" && conn_)
            soup_websocket_connection_close(conn_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        say("done " + line);
    }

    static void say(const std::string &line)
    {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

private:
    bool has(const char *word) const { return words_.count(word) > 0; }

    static void connected(SoupServer *, SoupServerMessage *, const char *,
                          SoupWebsocketConnection *conn, gpointer data)
    {
        auto *self = static_cast<Server *>(data);
        if (self->conn_)
            g_object_unref(self->conn_);
        self->conn_ = G_TYPE_CHECK_INSTANCE_CAST(g_object_ref(conn), SOUP_TYPE_WEBSOCKET_CONNECTION,
                                                 SoupWebsocketConnection);
        // Offers with every candidate are larger than libsoup's default bound.
        soup_websocket_connection_set_max_incoming_payload_size(conn, 1 << 20);
        g_signal_connect(conn, "message", G_CALLBACK(received), self);
        say("connected");
    }

    static void received(SoupWebsocketConnection *, gint type, GBytes *bytes, gpointer data)
    {
        auto *self = static_cast<Server *>(data);
        if (type != SOUP_WEBSOCKET_DATA_TEXT)
            return;
        gsize size = 0;
        const char *text = static_cast<const char *>(g_bytes_get_data(bytes, &size));
        JsonParser *parser = json_parser_new();
        if (json_parser_load_from_data(parser, text, gssize(size), nullptr) &&
            JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser)))
            self->handle(json_node_get_object(json_parser_get_root(parser)));
        g_object_unref(parser);
    }

    static std::string str(JsonObject *o, const char *name)
    {
        if (!o || !json_object_has_member(o, name))
            return std::string();
        JsonNode *n = json_object_get_member(o, name);
        return JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_STRING
                   ? json_node_get_string(n)
                   : std::string();
    }
    static uint64_t num(JsonObject *o, const char *name)
    {
        if (!o || !json_object_has_member(o, name))
            return 0;
        JsonNode *n = json_object_get_member(o, name);
        return JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_INT64
                   ? uint64_t(json_node_get_int(n))
                   : 0;
    }
    static JsonObject *obj(JsonObject *o, const char *name)
    {
        if (!o || !json_object_has_member(o, name))
            return nullptr;
        JsonNode *n = json_object_get_member(o, name);
        return JSON_NODE_HOLDS_OBJECT(n) ? json_node_get_object(n) : nullptr;
    }

    void send(const std::string &text)
    {
        if (conn_ && soup_websocket_connection_get_state(conn_) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_send_text(conn_, text.c_str());
    }
    void success(const std::string &tx, const std::string &rest)
    {
        send(R"({"janus":"success","session_id":)" + number(session_) + R"(,"transaction":)" +
             quoted(tx) + rest + "}");
    }
    void ack(const std::string &tx)
    {
        send(R"({"janus":"ack","session_id":)" + number(session_) + R"(,"transaction":)" +
             quoted(tx) + "}");
    }
    void refuse(const std::string &tx, int code, const std::string &reason)
    {
        send(R"({"janus":"error","session_id":)" + number(session_) + R"(,"transaction":)" +
             quoted(tx) + R"(,"error":{"code":)" + std::to_string(code) + R"(,"reason":)" +
             quoted(reason) + "}}");
    }
    // A VideoRoom event on `handle`, answering `tx` if not empty.
    void event(uint64_t handle, const std::string &tx, const std::string &data,
               const std::string &jsep = std::string())
    {
        std::string text = R"({"janus":"event","session_id":)" + number(session_) +
                           R"(,"sender":)" + number(handle);
        if (!tx.empty())
            text += R"(,"transaction":)" + quoted(tx);
        text += R"(,"plugindata":{"plugin":"janus.plugin.videoroom","data":)" + data + "}";
        if (!jsep.empty())
            text += R"(,"jsep":)" + jsep;
        send(text + "}");
    }
    void toPresence(const std::string &data)
    {
        if (presence_)
            event(presence_, std::string(), data);
    }
    static std::string jsep(const char *type, const std::string &sdp)
    {
        return std::string(R"({"type":")") + type + R"(","sdp":)" + quoted(sdp) + "}";
    }

    void sendDeep()
    {
        const size_t depth = 100000;
        send(R"({"janus":"event","nested":)" + std::string(depth, '[') + std::string(depth, ']') +
             "}");
    }

    void sendHuge(size_t bytes)
    {
        // One frame of valid JSON, all of it one string.
        std::string text = R"({"janus":"event","sender":1,"pad":")";
        text.append(bytes, 'x');
        text += "\"}";
        send(text);
    }

    // Bob, a member whose user id its display carries and its id bears out,
    // with his camera; Carol, whose user id is a number, with hers; a
    // publisher claiming Bob's second camera under an id of its own; and a
    // member claiming the user id "alice" under an id that is not hers.
    void announceMembers()
    {
        const std::string r = number(room_);
        toPresence(R"({"videoroom":"event","room":)" + r + R"(,"joining":{"id":)" +
                   number(janusId("bob")) + R"(,"display":)" +
                   quoted(memberDisplay("Bob 鲍勃", "bob")) + "}}");
        toPresence(R"({"videoroom":"event","room":)" + r + R"(,"joining":{"id":)" +
                   number(janusId("1002")) + R"(,"display":)" +
                   quoted(memberDisplay("Carol", "1002")) + "}}");
        toPresence(R"({"videoroom":"event","room":)" + r + R"(,"joining":{"id":)" +
                   number(janusId("mallory")) + R"(,"display":)" +
                   quoted(memberDisplay("Eve\nroom 1: joined\u202Egnp.exe", "alice")) + "}}");
        const std::string video =
            R"(,"streams":[{"type":"video","mindex":0,"mid":"0","codec":"vp8"}]})";
        toPresence(R"({"videoroom":"event","room":)" + r + R"(,"publishers":[{"id":)" +
                   number(janusId("bob#cam1")) + R"(,"display":)" +
                   quoted(streamDisplay("bob", "cam1", "Test pattern camera A")) + video +
                   R"(,{"id":)" + number(janusId("1002#cam1")) + R"(,"display":)" +
                   quoted(streamDisplay("1002", "cam1", "Test pattern camera A")) + video +
                   R"(,{"id":)" + number(janusId("mallory#cam1")) + R"(,"display":)" +
                   quoted(streamDisplay("bob", "cam2", "Test pattern camera B")) + video + "]}");
    }

    void bobLeaves()
    {
        const std::string r = number(room_);
        toPresence(R"({"videoroom":"event","room":)" + r + R"(,"unpublished":)" +
                   number(janusId("bob#cam1")) + "}");
        toPresence(R"({"videoroom":"event","room":)" + r + R"(,"leaving":)" +
                   number(janusId("bob")) + "}");
    }

    void handle(JsonObject *msg)
    {
        const std::string verb = str(msg, "janus");
        const std::string tx = str(msg, "transaction");
        const uint64_t handle = num(msg, "handle_id");
        if (verb == "info") {
            if (has("deep-first"))
                sendDeep();
            const std::string timeout = has("huge-timeout") ? "9223372036854775807" : "60";
            send(R"({"janus":"server_info","transaction":)" + quoted(tx) +
                 R"(,"name":"fake","session-timeout":)" + timeout + "}");
        } else if (verb == "create") {
            success(tx, has("float-session") ? R"(,"data":{"id":1e300})"
                                             : R"(,"data":{"id":)" + number(session_) + "}");
        } else if (verb == "keepalive") {
            say("keepalive");
            ack(tx);
        } else if (verb == "attach") {
            if (has("refuse-attach")) {
                refuse(tx, 403, "Unauthorized request (wrong or missing secret/token)");
                return;
            }
            success(tx, has("float-handle") ? R"(,"data":{"id":1e300})"
                                            : R"(,"data":{"id":)" + number(++handles_) + "}");
        } else if (verb == "detach" || verb == "destroy") {
            success(tx, "");
        } else if (verb == "trickle") {
            ack(tx);
        } else if (verb == "message") {
            request(tx, handle, obj(msg, "body"), obj(msg, "jsep"));
        }
    }

    void request(const std::string &tx, uint64_t handle, JsonObject *body, JsonObject *jsepIn)
    {
        const std::string what = str(body, "request");
        say("request " + what + (what == "join" ? " " + str(body, "ptype") : std::string()));
        const std::string videoroom = R"(,"plugindata":{"plugin":"janus.plugin.videoroom","data":)";
        if (what == "exists") {
            room_ = num(body, "room");
            success(tx, videoroom + R"({"videoroom":"success","room":)" + number(room_) +
                            R"(,"exists":true}})");
        } else if (what == "join" && str(body, "ptype") == "publisher") {
            if (has("refuse-join")) {
                refuse(tx, 403, "Unauthorized request (wrong or missing secret/token)");
                return;
            }
            ack(tx);
            presence_ = handle;
            event(handle, tx,
                  R"({"videoroom":"joined","room":)" + number(room_) + R"(,"id":)" +
                      number(num(body, "id")) + R"(,"attendees":[],"publishers":[]})");
        } else if (what == "join") {
            ack(tx);
            std::string offer = "this is not a session description";
            if (has("unanswerable-offer"))
                offer = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 "
                        "UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\n";
            event(handle, tx, R"({"videoroom":"attached","room":)" + number(room_) + "}",
                  jsep("offer", offer));
        } else if (what == "joinandconfigure") {
            ack(tx);
            event(handle, tx,
                  R"({"videoroom":"joined","room":)" + number(room_) + R"(,"id":)" +
                      number(num(body, "id")) + R"(,"publishers":[]})",
                  jsep("answer", mirroredAnswer(str(jsepIn, "sdp"))));
        } else if (what == "leave") {
            ack(tx);
            event(handle, tx,
                  R"({"videoroom":"event","room":)" + number(room_) + R"(,"leaving":"ok"})");
        } else {
            ack(tx);
            event(handle, tx,
                  R"({"videoroom":"event","room":)" + number(room_) + R"(,"configured":"ok"})");
        }
    }

    std::set<std::string> words_;
    SoupServer *server_ = nullptr;
    SoupWebsocketConnection *conn_ = nullptr;
    const uint64_t session_ = 4242;
    uint64_t handles_ = 100;
    uint64_t presence_ = 0;
    uint64_t room_ = 0;
};

// The child's main: serves until its stdin closes.
inline int run(const std::string &behaviour, const std::string &address, const std::string &cert,
               const std::string &key)
{
    Server server(behaviour);
    if (!server.listen(address, cert, key))
        return 1;
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    struct Input {
        Server *server;
        GMainLoop *loop;
        std::string line;
    } input{&server, loop, std::string()};
    g_unix_fd_add(
        0, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
            auto *in = static_cast<Input *>(data);
            char c;
            if (::read(fd, &c, 1) != 1) {
                g_main_loop_quit(in->loop);
                return G_SOURCE_REMOVE;
            }
            if (c != '\n') {
                in->line += c;
            } else {
                in->server->command(in->line);
                in->line.clear();
            }
            return G_SOURCE_CONTINUE;
        },
        &input);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}

} // namespace fakeroom
} // namespace enginetest

#endif
