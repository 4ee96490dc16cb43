#ifndef LISTENERREGISTRATION_H
#define LISTENERREGISTRATION_H

#include <utility>

#include "lyn_types.h"

// What a binding's hook answers when it holds no room object or module (the
// console's own code, also shown when a room object cannot be obtained): no
// engine call is made then.
constexpr Result kNoRoomObject = 1008;

// Owns one registration of a listener with an engine object (a room or a
// media module): attaching unregisters the previous one first, resetting
// and destruction unregister, so a binding can never leave a listener
// behind on an object it no longer tracks. The engine object itself stays
// the engine's.
template <typename Target, typename Listener> class ListenerRegistration
{
public:
    ListenerRegistration() = default;
    ~ListenerRegistration() { reset(); }

    ListenerRegistration(const ListenerRegistration &) = delete;
    ListenerRegistration &operator=(const ListenerRegistration &) = delete;
    ListenerRegistration(ListenerRegistration &&other) noexcept
        : target_(std::exchange(other.target_, nullptr))
    {
    }
    ListenerRegistration &operator=(ListenerRegistration &&other) noexcept
    {
        if (this != &other) {
            reset();
            target_ = std::exchange(other.target_, nullptr);
        }
        return *this;
    }

    // Registers `listener` with `target` (nothing for a null target).
    void attach(Target *target, Listener *listener)
    {
        reset();
        if (!target)
            return;
        target_ = target;
        target_->setListener(listener);
    }
    // Unregisters; the target is forgotten even before the call returns, so
    // nothing reached from inside it sees a half-detached binding.
    void reset()
    {
        if (Target *target = std::exchange(target_, nullptr))
            target->setListener(nullptr);
    }

    Target *get() const { return target_; }
    Target *operator->() const { return target_; }
    explicit operator bool() const { return target_ != nullptr; }

private:
    Target *target_ = nullptr;
};

#endif
