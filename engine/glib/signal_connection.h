#ifndef STANDIN_GLIB_SIGNAL_CONNECTION_H
#define STANDIN_GLIB_SIGNAL_CONNECTION_H

// One handler connected to one GObject signal, disconnected when the owner
// goes or connects anew. It keeps no reference on the object: an object gone
// first has taken its handlers with it, and disconnecting then does nothing.

#include <glib-object.h>

namespace standin {
namespace glib {

class SignalConnection
{
public:
    SignalConnection() noexcept = default;
    // The object's "signal" calls `handler` with `data`; `destroy`, if given,
    // frees `data` once the handler is disconnected (or the object gone).
    SignalConnection(gpointer object, const char *signal, GCallback handler, gpointer data,
                     GClosureNotify destroy = nullptr, GConnectFlags flags = GConnectFlags(0))
    {
        connect(object, signal, handler, data, destroy, flags);
    }
    SignalConnection(SignalConnection &&other) noexcept { take(other); }
    SignalConnection &operator=(SignalConnection &&other) noexcept
    {
        if (this != &other) {
            disconnect();
            take(other);
        }
        return *this;
    }
    SignalConnection(const SignalConnection &) = delete;
    SignalConnection &operator=(const SignalConnection &) = delete;
    ~SignalConnection() { disconnect(); }

    // Disconnects what this owner held first.
    bool connect(gpointer object, const char *signal, GCallback handler, gpointer data,
                 GClosureNotify destroy = nullptr, GConnectFlags flags = GConnectFlags(0))
    {
        disconnect();
        id_ = g_signal_connect_data(object, signal, handler, data, destroy, flags);
        if (id_)
            g_weak_ref_set(&object_, object);
        return id_ != 0;
    }

    void disconnect() noexcept
    {
        if (!id_)
            return;
        if (GObject *object = static_cast<GObject *>(g_weak_ref_get(&object_))) {
            if (g_signal_handler_is_connected(object, id_))
                g_signal_handler_disconnect(object, id_);
            g_object_unref(object);
        }
        g_weak_ref_set(&object_, nullptr);
        id_ = 0;
    }

    bool connected() const noexcept { return id_ != 0; }
    gulong id() const noexcept { return id_; }

private:
    void take(SignalConnection &other) noexcept
    {
        GObject *object = static_cast<GObject *>(g_weak_ref_get(&other.object_));
        g_weak_ref_set(&object_, object);
        if (object)
            g_object_unref(object);
        id_ = other.id_;
        g_weak_ref_set(&other.object_, nullptr);
        other.id_ = 0;
    }

    GWeakRef object_{};
    gulong id_ = 0;
};

} // namespace glib
} // namespace standin

#endif
