#pragma once

// The filter of the second, narrow handle that follows one connection: its
// outgoing TCP segments that carry payload, by both addresses and ports.

#include <string>

#include "platform/packet/packet_headers.h"

namespace tarnwick {

std::string connectionFilter(const FlowKey& flow);

}  // namespace tarnwick
