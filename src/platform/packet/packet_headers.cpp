#include "platform/packet/packet_headers.h"

#include <algorithm>
#include <cstring>

namespace tarnwick {

namespace {

constexpr std::uint8_t TcpProtocol = FlowKey::Tcp;
constexpr std::uint8_t UdpProtocol = FlowKey::Udp;
constexpr int MaxIpv6ExtensionHeaders = 8;

std::uint8_t byteAt(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

std::uint16_t be16(std::string_view b, std::size_t i) {
    return static_cast<std::uint16_t>((byteAt(b, i) << 8) | byteAt(b, i + 1));
}

std::uint32_t be32(std::string_view b, std::size_t i) {
    return (static_cast<std::uint32_t>(be16(b, i)) << 16) | be16(b, i + 2);
}

void copyAddress(std::array<std::uint8_t, 16>& out, std::string_view b, std::size_t at, std::size_t n) {
    std::memcpy(out.data(), b.data() + at, n);
}

// `transport` is what is at hand of the bytes that follow the IP headers;
// `transportLength` their length in the packet as sent.
std::optional<TcpSegment> parseTcp(TcpSegment segment, std::string_view transport, std::size_t transportLength) {
    if (transport.size() < 20) return std::nullopt;
    std::size_t headerBytes = (byteAt(transport, 12) >> 4) * 4u;
    if (headerBytes < 20 || headerBytes > transport.size()) return std::nullopt;
    segment.flow.localPort = be16(transport, 0);
    segment.flow.remotePort = be16(transport, 2);
    segment.sequence = be32(transport, 4);
    segment.acknowledgement = be32(transport, 8);
    segment.flags = byteAt(transport, 13);
    segment.payload = transport.substr(headerBytes);
    segment.payloadLength = transportLength - headerBytes;
    return segment;
}

// The length of the packet as sent: the copy's own length unless a longer
// one is known.
std::size_t wholeLength(std::string_view p, std::size_t packetLength) {
    return packetLength > p.size() ? packetLength : p.size();
}

// The addresses of a packet of the wanted transport protocol and what
// follows its IP headers: the bytes at hand and their length as sent.
struct Transport {
    FlowKey flow;
    std::string_view atHand;
    std::size_t length = 0;
};

std::optional<Transport> parseIpv4(std::string_view p, std::size_t packetLength, std::uint8_t protocol) {
    if (p.size() < 20) return std::nullopt;
    std::size_t headerBytes = (byteAt(p, 0) & 0x0f) * 4u;
    if (headerBytes < 20 || headerBytes > p.size()) return std::nullopt;
    std::size_t whole = wholeLength(p, packetLength);
    std::size_t total = be16(p, 2);
    // A zero total length is a large offloaded packet; a total beyond the
    // packet is read as far as the packet goes.
    if (total == 0 || total > whole) total = whole;
    if (total < headerBytes) return std::nullopt;
    if ((be16(p, 6) & 0x1fff) != 0) return std::nullopt;  // later fragment: no transport header
    if (byteAt(p, 9) != protocol) return std::nullopt;

    Transport out;
    out.flow.family = 4;
    copyAddress(out.flow.local, p, 12, 4);
    copyAddress(out.flow.remote, p, 16, 4);
    std::size_t atHand = std::min(total, p.size());
    out.atHand = p.substr(headerBytes, atHand - headerBytes);
    out.length = total - headerBytes;
    return out;
}

std::optional<Transport> parseIpv6(std::string_view p, std::size_t packetLength, std::uint8_t protocol) {
    if (p.size() < 40) return std::nullopt;
    std::size_t whole = wholeLength(p, packetLength);
    std::size_t end = 40 + be16(p, 4);
    // A zero payload length is a jumbogram; either way read no further than
    // the packet goes.
    if (end == 40 || end > whole) end = whole;
    std::size_t atHand = std::min(end, p.size());
    std::uint8_t next = byteAt(p, 6);
    std::size_t pos = 40;
    for (int i = 0; i < MaxIpv6ExtensionHeaders && next != protocol; ++i) {
        if (pos + 8 > atHand) return std::nullopt;
        std::size_t length = 0;
        switch (next) {
            case 0:   // hop-by-hop options
            case 43:  // routing
            case 60:  // destination options
                length = (byteAt(p, pos + 1) + 1u) * 8u;
                break;
            case 44:  // fragment
                if ((be16(p, pos + 2) & 0xfff8) != 0) return std::nullopt;
                length = 8;
                break;
            case 51:  // authentication
                length = (byteAt(p, pos + 1) + 2u) * 4u;
                break;
            default:
                return std::nullopt;
        }
        next = byteAt(p, pos);
        pos += length;
        if (pos > atHand) return std::nullopt;
    }
    if (next != protocol) return std::nullopt;

    Transport out;
    out.flow.family = 6;
    copyAddress(out.flow.local, p, 8, 16);
    copyAddress(out.flow.remote, p, 24, 16);
    out.atHand = p.substr(pos, atHand - pos);
    out.length = end - pos;
    return out;
}

std::optional<Transport> parseIp(std::string_view packet, std::size_t packetLength, std::uint8_t protocol) {
    if (packet.empty()) return std::nullopt;
    switch (byteAt(packet, 0) >> 4) {
        case 4: return parseIpv4(packet, packetLength, protocol);
        case 6: return parseIpv6(packet, packetLength, protocol);
        default: return std::nullopt;
    }
}

}  // namespace

std::size_t FlowKeyHash::operator()(const FlowKey& key) const noexcept {
    // FNV-1a over the fields.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    mix(key.family);
    mix(key.protocol);
    for (auto b : key.local) mix(b);
    for (auto b : key.remote) mix(b);
    mix(static_cast<std::uint8_t>(key.localPort >> 8));
    mix(static_cast<std::uint8_t>(key.localPort));
    mix(static_cast<std::uint8_t>(key.remotePort >> 8));
    mix(static_cast<std::uint8_t>(key.remotePort));
    return static_cast<std::size_t>(h);
}

std::optional<TcpSegment> parseTcpSegment(std::string_view packet, std::size_t packetLength) {
    std::optional<Transport> ip = parseIp(packet, packetLength, TcpProtocol);
    if (!ip) return std::nullopt;
    TcpSegment segment;
    segment.flow = ip->flow;
    return parseTcp(segment, ip->atHand, ip->length);
}

std::optional<UdpDatagram> parseUdpDatagram(std::string_view packet, std::size_t packetLength) {
    std::optional<Transport> ip = parseIp(packet, packetLength, UdpProtocol);
    if (!ip || ip->atHand.size() < 8) return std::nullopt;
    std::size_t length = be16(ip->atHand, 4);
    if (length < 8) return std::nullopt;
    // A length beyond the packet is read as far as the packet goes.
    length = std::min(length, ip->length);
    UdpDatagram datagram;
    datagram.flow = ip->flow;
    datagram.flow.protocol = UdpProtocol;
    datagram.flow.localPort = be16(ip->atHand, 0);
    datagram.flow.remotePort = be16(ip->atHand, 2);
    datagram.payload = ip->atHand.substr(8, std::min(length, ip->atHand.size()) - 8);
    datagram.payloadLength = length - 8;
    return datagram;
}

}  // namespace tarnwick
