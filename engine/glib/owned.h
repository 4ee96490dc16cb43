#ifndef STANDIN_GLIB_OWNED_H
#define STANDIN_GLIB_OWNED_H

// One reference to a GLib (or GStreamer, libsoup) object, given back when
// the owner goes: the one way the engine holds such an object, in a local,
// a member, a container or a lambda alike. Each type names its release (and,
// where the engine takes extra references, its ref) once, with
// STANDIN_GLIB_OWNS below, next to the code that uses it.

#include <utility>

#include <glib-object.h>
#include <glib.h>

namespace standin {
namespace glib {

// How a type's reference is given back: specialised once per type.
template <typename T> struct Release;

template <typename T> class Owned
{
public:
    Owned() noexcept = default;
    // Takes over a reference the caller holds (a "transfer full" result).
    explicit Owned(T *adopted) noexcept : p_(adopted) {}
    // A reference of its own to an object someone else keeps ("transfer none").
    static Owned ref(T *borrowed) { return Owned(borrowed ? Release<T>::ref(borrowed) : nullptr); }

    Owned(Owned &&other) noexcept : p_(other.release()) {}
    Owned &operator=(Owned &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() { reset(); }

    T *get() const noexcept { return p_; }
    T *operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands the reference on (to a "transfer full" parameter).
    T *release() noexcept { return std::exchange(p_, nullptr); }
    void reset(T *adopted = nullptr) noexcept
    {
        if (T *old = std::exchange(p_, adopted))
            Release<T>::release(old);
    }
    // For an out-parameter that returns a reference (GError **, gchar **).
    T **out() noexcept
    {
        reset();
        return &p_;
    }

private:
    T *p_ = nullptr;
};

// Takes over `p` with its type deduced: auto caps = glib::adopt(gst_caps_new_any()).
template <typename T> Owned<T> adopt(T *p) noexcept
{
    return Owned<T>(p);
}

// A string GLib allocated (g_strdup, g_strdup_printf, gst_caps_to_string...);
// empty text for none.
using String = Owned<char>;
inline const char *text(const String &s)
{
    return s ? s.get() : "";
}

} // namespace glib
} // namespace standin

// Declares how a type's reference is given back (and, with _REF, taken):
// at file scope, once per type, in the part of the engine that uses it.
// The type is a template argument and a pointer's target: it cannot be
// parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define STANDIN_GLIB_OWNS(Type, releaseFn)                                                         \
    namespace standin {                                                                            \
    namespace glib {                                                                               \
    template <> struct Release<Type> {                                                             \
        static void release(Type *p) { releaseFn(p); }                                             \
    };                                                                                             \
    }                                                                                              \
    }
#define STANDIN_GLIB_OWNS_REF(Type, releaseFn, refFn)                                              \
    namespace standin {                                                                            \
    namespace glib {                                                                               \
    template <> struct Release<Type> {                                                             \
        static void release(Type *p) { releaseFn(p); }                                             \
        static Type *ref(Type *p) { return static_cast<Type *>(refFn(p)); }                        \
    };                                                                                             \
    }                                                                                              \
    }
// NOLINTEND(bugprone-macro-parentheses)

STANDIN_GLIB_OWNS(char, g_free)
STANDIN_GLIB_OWNS(GError, g_error_free)
STANDIN_GLIB_OWNS_REF(GBytes, g_bytes_unref, g_bytes_ref)
STANDIN_GLIB_OWNS_REF(GMainContext, g_main_context_unref, g_main_context_ref)
STANDIN_GLIB_OWNS_REF(GMainLoop, g_main_loop_unref, g_main_loop_ref)
STANDIN_GLIB_OWNS_REF(GObject, g_object_unref, g_object_ref)

#endif
