/*
 * Carries application messages over a connection's WebRTC data channels. openChannel makes the
 * channel that sendData writes to; watchChannel attaches the receiving handlers to it and to
 * channels the remote end opens, so both kinds end in the same data callback. A message given to
 * sendData before the channel opens waits in `unsent`, and channelOpened sends what waited.
 * `channel`, `channelOpen` and `unsent` are shared between threads under the Impl's mutex, which
 * is released before anything is sent.
 */
#include "webrtc_peer_p.h"

#include "runtime.h"

namespace standin {
namespace media {

namespace {

// A channel's messages reach the callbacks with its label, read once: a
// server relaying several members' channels on one connection names each
// by its sender.
struct WatchedChannel {
    WeakImpl impl;
    std::string label;
};

// GLib runs this when the signal handler it was registered with goes away, so each connection
// needs a WatchedChannel of its own.
void deleteWatched(gpointer data, GClosure *)
{
    delete static_cast<WatchedChannel *>(data);
}

// Runs with a weak reference only, so a message that comes after the connection is gone is
// dropped. The callbacks are copied by current() before the call.
void onChannelMessage(GstWebRTCDataChannel *, gchar *text, gpointer data)
{
    const auto *watched = static_cast<const WatchedChannel *>(data);
    auto self = watched->impl.lock();
    if (!self || !text)
        return;
    const WebRtcPeer::Callbacks c = self->current();
    if (c.data)
        c.data(watched->label, text);
}

// Binary messages, which carry any bytes (a NUL among them) at their length.
void onChannelData(GstWebRTCDataChannel *, GBytes *bytes, gpointer data)
{
    const auto *watched = static_cast<const WatchedChannel *>(data);
    auto self = watched->impl.lock();
    if (!self || !bytes)
        return;
    gsize size = 0;
    const auto *p = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    const WebRtcPeer::Callbacks c = self->current();
    // GLib gives a null pointer for empty bytes, and a std::string must not be built from null, so
    // an empty binary message arrives as an empty string.
    if (c.data)
        c.data(watched->label, std::string(p ? p : "", p ? size : 0));
}

// Sends one message whole: as text when it is UTF-8 without a NUL (what any
// other member's client reads), else as binary, which keeps every byte.
bool sendOnChannel(GstWebRTCDataChannel *c, const std::string &message, std::string *why)
{
    glib::Owned<GError> error;
    bool sent;
    // The text call takes a NUL-terminated string and would cut the message at an embedded NUL.
    // The three bytes 'a', NUL, 'b' therefore go as binary, while "abc" goes as text.
    if (message.find('\0') == std::string::npos &&
        g_utf8_validate(message.data(), gssize(message.size()), nullptr)) {
        sent = gst_webrtc_data_channel_send_string_full(c, message.c_str(), error.out());
    } else {
        glib::Owned<GBytes> bytes(g_bytes_new(message.data(), message.size()));
        sent = gst_webrtc_data_channel_send_data_full(c, bytes.get(), error.out());
    }
    // A refusal need not come with a GError, hence the fixed wording as a fallback.
    if (!sent && why)
        *why = error ? error->message : "the data channel did not take it";
    return sent;
}

void onChannelOpen(GstWebRTCDataChannel *, gpointer data)
{
    if (auto self = lockWeak(data))
        self->channelOpened();
}

} // namespace

// A channel opened by the other end is only listened to. It is not stored in `channel`, so
// sendData keeps using the one made by openChannel.
void onDataChannel(GstElement *, GstWebRTCDataChannel *channel, gpointer data)
{
    if (auto self = lockWeak(data))
        self->watchChannel(channel);
}

// Both signals are connected because a sender may use either form. Each gets its own heap copy of
// the label and weak pointer, since deleteWatched frees one per connection. The Impl must already
// be owned by a shared_ptr, or shared_from_this throws.
void WebRtcPeer::Impl::watchChannel(GstWebRTCDataChannel *c)
{
    glib::String label;
    g_object_get(c, "label", label.out(), nullptr);
    const std::string name = glib::text(label);
    g_signal_connect_data(c, "on-message-string", G_CALLBACK(onChannelMessage),
                          new WatchedChannel{shared_from_this(), name}, deleteWatched,
                          GConnectFlags(0));
    g_signal_connect_data(c, "on-message-data", G_CALLBACK(onChannelData),
                          new WatchedChannel{shared_from_this(), name}, deleteWatched,
                          GConnectFlags(0));
}

uint64_t WebRtcPeer::Impl::maxMessageSize()
{
    // What the other end can take, once the association says; until then
    // what every end takes (64 KiB, RFC 8841's default).
    uint64_t limit = 65536;
    glib::Owned<GObject> sctp;
    // GLib only warns when asked for a property the class lacks, so both lookups check first. A
    // missing transport, a missing property or a value of 0 all leave the default in place.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(webrtc), "sctp-transport"))
        g_object_get(webrtc, "sctp-transport", sctp.out(), nullptr);
    if (sctp) {
        guint64 m = 0;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(sctp.get()), "max-message-size"))
            g_object_get(sctp.get(), "max-message-size", &m, nullptr);
        if (m > 0)
            limit = m;
    }
    return limit;
}

// If no channel can be made, `channel` stays unset and sendData answers "no data channel".
void WebRtcPeer::Impl::openChannel()
{
    glib::Owned<GstWebRTCDataChannel> c;
    g_signal_emit_by_name(webrtc, "create-data-channel", "data", nullptr, c.out());
    if (!c) {
        Runtime::instance().log("media: no data channel could be made");
        return;
    }
    watchChannel(c.get());
    g_signal_connect_data(c.get(), "on-open", G_CALLBACK(onChannelOpen),
                          newWeak(shared_from_this()), deleteWeak, GConnectFlags(0));
    std::lock_guard<std::mutex> lock(mutex);
    channel = std::move(c);
}

void WebRtcPeer::Impl::channelOpened()
{
    std::vector<std::string> waiting;
    glib::Owned<GstWebRTCDataChannel> c;
    {
        // The waiting list is swapped out and a reference to the channel taken under the lock, so
        // the sends below run without holding it and the channel cannot be freed under them.
        std::lock_guard<std::mutex> lock(mutex);
        channelOpen = true;
        waiting.swap(unsent);
        c = glib::Owned<GstWebRTCDataChannel>::ref(channel.get());
    }
    for (const std::string &m : waiting) {
        std::string why;
        // sendData already returned true for these messages, so a refusal now can only be logged.
        if (c && !sendOnChannel(c.get(), m, &why))
            Runtime::instance().log("media: a data message of %zu bytes that waited for the "
                                    "channel was refused: %s",
                                    m.size(), why.c_str());
    }
}

// True means the message was accepted, not that it was delivered: before the channel opens it is
// merely queued. On false, `why` says the reason if the caller passed one. With the default limit
// of 65536, a message of 65536 bytes passes and one of 65537 is refused, whether or not the
// channel is open.
bool WebRtcPeer::sendData(const std::string &message, std::string *why)
{
    const uint64_t limit = impl_->maxMessageSize();
    if (message.size() > limit) {
        if (why)
            *why = "larger than the " + std::to_string(limit) + " bytes the channel carries";
        return false;
    }
    glib::Owned<GstWebRTCDataChannel> c;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->channel) {
            if (why)
                *why = "no data channel";
            return false;
        }
        if (!impl_->channelOpen) {
            // A few wait for the channel to open; more are refused, not kept.
            if (impl_->unsent.size() >= 64) {
                if (why)
                    *why = "64 messages already wait for the channel to open";
                return false;
            }
            impl_->unsent.push_back(message);
            return true;
        }
        // An own reference keeps the channel alive once the lock is released for the send.
        c = glib::Owned<GstWebRTCDataChannel>::ref(impl_->channel.get());
    }
    return sendOnChannel(c.get(), message, why);
}

} // namespace media
} // namespace standin
