#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// The lowercased request target of a GET request, or empty.
std::string extractRequestPath(std::string_view packetText);
// The lowercased value of the first host header, or empty.
std::string extractHost(std::string_view packetText);
// "*." followed by what comes after the first dot of the host.
std::string wildcardHost(std::string_view host);

}  // namespace tarnwick
