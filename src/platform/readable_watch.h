#pragma once

// Being told when a descriptor (or handle) can be read: all that a packet
// backend needs of an event loop. A window toolkit gives it
// (Toolkit::watchReadable); so does a service's loop without one.

#include <cstdint>
#include <functional>

namespace tarnwick {

class ReadableWatch {
public:
    virtual ~ReadableWatch() = default;
    // Calls onReadable on the loop's thread whenever the handle can be read,
    // until unwatchReadable.
    virtual void watchReadable(std::intptr_t handle, std::function<void()> onReadable) = 0;
    virtual void unwatchReadable(std::intptr_t handle) = 0;
};

}  // namespace tarnwick
