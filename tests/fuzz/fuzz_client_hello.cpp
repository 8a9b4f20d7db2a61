// The first bytes a TLS client sends, as any program may send them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/packet/client_hello.h"
#include "server_name_check.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    const ClientHelloInfo info = parseClientHello(stream);
    if (info.status != ClientHelloStatus::Complete) {
        FUZZ_CHECK(info.serverName.empty());
        return 0;
    }

    // The name goes into a header, and comes out of it as a host would.
    if (!info.serverName.empty()) fuzz::checkServerNameText(info.serverName, tlsRequestText(info.serverName));

    // A hello that arrives in pieces is never judged malformed on the way:
    // every shorter stream asks for more bytes (probed at a few cut points).
    for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{9}, size / 2, size - 1}) {
        if (cut >= size) continue;
        const ClientHelloInfo part = parseClientHello(stream.substr(0, cut));
        FUZZ_CHECK(part.status != ClientHelloStatus::NotClientHello);
    }
    return 0;
}
