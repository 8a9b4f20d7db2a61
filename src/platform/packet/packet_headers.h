#pragma once

// Reading the IP and TCP or UDP headers of a queued packet. Pure: every length is
// checked against the bytes at hand.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick {

// The addresses and ports of a TCP connection or UDP flow as seen on an
// outgoing packet: `local` sent it, `remote` is where it goes.
struct FlowKey {
    static constexpr std::uint8_t Tcp = 6;
    static constexpr std::uint8_t Udp = 17;

    std::uint8_t family = 0;  // 4 or 6
    std::uint8_t protocol = Tcp;
    std::array<std::uint8_t, 16> local{};   // IPv4 addresses fill the first four bytes
    std::array<std::uint8_t, 16> remote{};
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;

    bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
    std::size_t operator()(const FlowKey& key) const noexcept;
};

// Flag bits of the TCP header.
inline constexpr std::uint8_t TcpFin = 0x01;
inline constexpr std::uint8_t TcpSyn = 0x02;
inline constexpr std::uint8_t TcpRst = 0x04;
inline constexpr std::uint8_t TcpPsh = 0x08;
inline constexpr std::uint8_t TcpAck = 0x10;

struct TcpSegment {
    FlowKey flow;
    std::uint32_t sequence = 0;
    std::string_view payload;  // points into the packet; the bytes at hand
    // The payload's length in the packet as sent. Larger than
    // payload.size() when only the packet's first bytes were copied.
    std::size_t payloadLength = 0;
    std::uint32_t acknowledgement = 0;  // meaningful when flags hold TcpAck
    std::uint8_t flags = 0;             // the TCP header's flag bits (TcpFin...)

    bool cutShort() const { return payloadLength > payload.size(); }
};

// The TCP segment carried by an IPv4 or IPv6 packet, or nothing when the
// packet is not TCP, is a later fragment, or its headers do not fit.
// IPv6 hop-by-hop, routing, destination-options, fragment and
// authentication headers are stepped over.
//
// `packetLength` is the length of the whole packet when `packet` holds
// only its first bytes; 0 when `packet` is the whole packet. The IP
// header's own length counts where it is set and within that length.
std::optional<TcpSegment> parseTcpSegment(std::string_view packet, std::size_t packetLength = 0);

struct UdpDatagram {
    FlowKey flow;
    std::string_view payload;  // points into the packet; the bytes at hand
    std::size_t payloadLength = 0;  // as sent

    bool cutShort() const { return payloadLength > payload.size(); }
};

// The UDP datagram carried by an IPv4 or IPv6 packet, read as
// parseTcpSegment reads a segment.
std::optional<UdpDatagram> parseUdpDatagram(std::string_view packet, std::size_t packetLength = 0);

}  // namespace tarnwick
