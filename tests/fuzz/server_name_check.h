#pragma once

// What the packet text made from a TLS server name must say: a plain host
// name comes out of it as the host, unchanged but for case; any other name
// comes out as the same name in an HTTP request's Host line would (port and
// one trailing dot dropped, blanks trimmed). Either way the text has no path.

#include <string>
#include <string_view>

#include "filter/http_request.h"
#include "fuzz_check.h"
#include "platform/packet/client_hello.h"

namespace tarnwick::fuzz {

inline std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Letters, digits, "-", "_" and dots, not ending in a dot.
inline bool isPlainHostName(std::string_view name) {
    if (name.empty() || name.back() == '.') return false;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        if (!plain) return false;
    }
    return true;
}

inline void checkServerNameText(std::string_view serverName, std::string_view text) {
    FUZZ_CHECK(text == tlsRequestText(serverName));
    const std::string host = extractHost(text);
    if (isPlainHostName(serverName)) FUZZ_CHECK(host == lowered(serverName));
    const std::string http = "GET / HTTP/1.1\r\nHost: " + std::string(serverName) + "\r\n\r\n";
    FUZZ_CHECK(host == extractHost(http));
    FUZZ_CHECK(extractRequestPath(text).empty());
}

// The server name inside a text that tlsRequestText made; empty if the
// text is not of that form.
inline std::string_view serverNameOf(std::string_view text) {
    constexpr std::string_view head = "TLS\r\nHost: ", tail = "\r\n\r\n";
    if (text.size() <= head.size() + tail.size() || text.substr(0, head.size()) != head ||
        text.substr(text.size() - tail.size()) != tail)
        return {};
    return text.substr(head.size(), text.size() - head.size() - tail.size());
}

}  // namespace tarnwick::fuzz
