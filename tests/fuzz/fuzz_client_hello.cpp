// The first bytes a TLS client sends, as any program may send them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filter/http_request.h"
#include "fuzz_check.h"
#include "platform/packet/client_hello.h"

using namespace tarnwick;

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Letters, digits, "-", "_" and dots, not ending in a dot.
bool isPlainHostName(std::string_view name) {
    if (name.empty() || name.back() == '.') return false;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        if (!plain) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    const ClientHelloInfo info = parseClientHello(stream);
    if (info.status != ClientHelloStatus::Complete) {
        FUZZ_CHECK(info.serverName.empty());
        return 0;
    }

    // The name goes into a header: a plain host name comes out of the packet
    // text as the host, unchanged but for case; any other name comes out as
    // the same name in an HTTP request's Host line would (port and one
    // trailing dot dropped, blanks trimmed).
    if (!info.serverName.empty()) {
        const std::string text = tlsRequestText(info.serverName);
        if (isPlainHostName(info.serverName))
            FUZZ_CHECK(extractHost(text) == lowered(info.serverName));
        const std::string http = "GET / HTTP/1.1\r\nHost: " + info.serverName + "\r\n\r\n";
        FUZZ_CHECK(extractHost(text) == extractHost(http));
        FUZZ_CHECK(extractRequestPath(text).empty());
    }

    // A hello that arrives in pieces is never judged malformed on the way:
    // every shorter stream asks for more bytes (probed at a few cut points).
    for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{9}, size / 2, size - 1}) {
        if (cut >= size) continue;
        const ClientHelloInfo part = parseClientHello(stream.substr(0, cut));
        FUZZ_CHECK(part.status != ClientHelloStatus::NotClientHello);
    }
    return 0;
}
