#pragma once

// Reading the server name out of the first bytes a TLS client sends. Pure
// functions: no state, no input or output.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

enum class ClientHelloStatus {
    NotClientHello,  // not a TLS handshake record holding a ClientHello, or malformed
    Incomplete,      // a ClientHello has begun; more bytes of the stream are needed
    Complete,        // the whole ClientHello was read
};

struct ClientHelloInfo {
    ClientHelloStatus status = ClientHelloStatus::NotClientHello;
    // The host name of the server_name extension; empty when the hello has
    // none or when the name holds bytes no host name can hold.
    std::string serverName;
};

// A ClientHello larger than this is treated as malformed.
inline constexpr std::size_t MaxClientHelloBytes = 64 * 1024;

// `stream` is the TCP byte stream of a connection from its first byte on.
// The handshake message may be split over several TLS records and the
// records over several segments.
ClientHelloInfo parseClientHello(std::string_view stream);

// `handshake` is the handshake byte stream itself, without TLS records, from
// its first byte on (a QUIC connection carries it in CRYPTO frames).
ClientHelloInfo parseClientHelloMessage(std::string_view handshake);

// The packet text that stands for a ClientHello: a request whose host header
// is the server name and which has no request line, hence no path. Empty when
// there is no server name.
std::string tlsRequestText(std::string_view serverName);

// The TCP payload as text: its bytes up to the first zero byte.
std::string_view payloadText(std::string_view payload);

}  // namespace tarnwick
