#pragma once

#include <cstdint>

namespace tarnwick {

// Packets of sockets carrying this mark are Tarnwick's own (the update
// request); the interception rules let them through without queueing them.
inline constexpr std::uint32_t OwnTrafficMark = 0x7477;

}  // namespace tarnwick
