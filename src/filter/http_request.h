#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// The lowercased request target of a GET request, or empty.
std::string extractRequestPath(std::string_view packetText);
// The host named by the first header line whose name is "host" (any case):
// lowercased, without the blanks around the value, without a port and
// without one trailing dot; empty when there is none.
std::string extractHost(std::string_view packetText);
// "*." followed by what comes after the first dot of the host.
std::string wildcardHost(std::string_view host);
// The text with every percent-escape of an unreserved character (letter,
// digit, "-", ".", "_", "~") replaced by that character, a letter
// lowercased; every other byte, other escapes included, stays as it is.
std::string decodeUnreserved(std::string_view text);

}  // namespace tarnwick
