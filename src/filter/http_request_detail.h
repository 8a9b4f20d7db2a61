#pragma once

// The extraction steps writing into a buffer that the caller keeps, so the
// classifier can reuse its buffers from packet to packet.

#include <string>
#include <string_view>

namespace tarnwick::detail {

// Replace `out` with the result; true when it is not empty.
bool extractRequestPathInto(std::string_view packetText, std::string& out);
bool extractHostInto(std::string_view packetText, std::string& out);

// Replaces `out` with the decoded text and gives true when the text holds an
// escape of an unreserved character; otherwise leaves `out` alone and gives
// false (the text itself is then its decoded form).
bool decodeUnreservedInto(std::string_view text, std::string& out);

}  // namespace tarnwick::detail
