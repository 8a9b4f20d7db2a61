#pragma once

// Outgoing IP packets for the Windows interception tests, built by hand with
// correct checksums: what a program on this machine sends.

#include <cstdint>
#include <string>

#include "tls_builders.h"
#include "platform/packet/tcp_reset.h"

namespace tarnwick::test {

struct Endpoints {
    int family = 4;
    std::string local;   // 4 or 16 bytes
    std::string remote;
    unsigned localPort = 50000;
    unsigned remotePort = 80;
};

inline const std::string LocalV4("\xc0\xa8\x01\x07", 4);   // 192.168.1.7
inline const std::string RemoteV4("\x5d\xb8\xd8\x22", 4);  // 93.184.216.34
inline const std::string LocalV6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07";
inline const std::string RemoteV6 = std::string("\x26\x06\x28\x00", 4) + std::string(11, '\0') + "\x22";

inline Endpoints v4(unsigned localPort, unsigned remotePort = 80) {
    return {4, LocalV4, RemoteV4, localPort, remotePort};
}
inline Endpoints v6(unsigned localPort, unsigned remotePort = 80) {
    return {6, LocalV6, RemoteV6, localPort, remotePort};
}

inline std::uint32_t sumWords(const std::string& bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t hi = static_cast<std::uint8_t>(bytes[i]);
        std::uint32_t lo = i + 1 < bytes.size() ? static_cast<std::uint8_t>(bytes[i + 1]) : 0;
        sum += (hi << 8) | lo;
    }
    return sum;
}

inline void putChecksum(std::string& bytes, std::size_t at, std::uint16_t checksum) {
    bytes[at] = static_cast<char>(checksum >> 8);
    bytes[at + 1] = static_cast<char>(checksum & 0xff);
}

// An IP packet around a transport header and payload, checksums filled in.
inline std::string ipPacket(const Endpoints& e, unsigned protocol, std::string transport, std::size_t checksumAt) {
    const std::string pseudo =
        e.family == 6 ? e.local + e.remote + u16(0) + u16(static_cast<unsigned>(transport.size())) + u16(0) + u16(protocol)
                      : e.local + e.remote + u16(protocol) + u16(static_cast<unsigned>(transport.size()));
    putChecksum(transport, checksumAt, internetChecksum(pseudo + transport));
    if (e.family == 6)
        return u8(0x60) + u8(0) + u16(0) + u16(static_cast<unsigned>(transport.size())) + u8(protocol) + u8(128) +
               e.local + e.remote + transport;
    std::string ip = u8(0x45) + u8(0) + u16(static_cast<unsigned>(20 + transport.size())) + u16(0x2a2a) + u16(0x4000) +
                     u8(128) + u8(protocol) + u16(0) + e.local + e.remote;
    putChecksum(ip, 10, internetChecksum(ip));
    return ip + transport;
}

// A TCP segment with ACK and PSH (and the flags given), its sequence number
// `sequence` and acknowledgement `acknowledgement`.
inline std::string tcpPacket(const Endpoints& e, std::uint32_t sequence, const std::string& payload,
                             std::uint32_t acknowledgement = 0x40000000u, unsigned flags = 0x18) {
    std::string tcp = u16(e.localPort) + u16(e.remotePort) + u16(sequence >> 16) + u16(sequence) +
                      u16(acknowledgement >> 16) + u16(acknowledgement) + u8(5 << 4) + u8(flags) + u16(0xfaf0) +
                      u16(0) + u16(0) + payload;
    return ipPacket(e, 6, tcp, 16);
}

inline std::string udpPacket(const Endpoints& e, const std::string& payload) {
    std::string udp = u16(e.localPort) + u16(e.remotePort) + u16(static_cast<unsigned>(8 + payload.size())) + u16(0) +
                      payload;
    return ipPacket(e, 17, udp, 6);
}

// A QUIC long header with this first byte and version, padded to `size`.
inline std::string quicLongHeader(unsigned first, std::uint32_t version, std::size_t size = 1200) {
    std::string p = u8(first) + u16(version >> 16) + u16(version) + u8(8) + std::string(8, 'd') + u8(0) + u8(0);
    p.resize(size, '\0');
    return p;
}

inline constexpr std::uint32_t QuicVersion2 = 0x6b3343cf;

// The first bytes of a QUIC version 1 Initial datagram, padded to 1200.
inline std::string quicInitial() { return quicLongHeader(0xc3, 1); }

// The reset that must answer a blocked segment sent from `e` with these
// numbers, byte for byte: from the remote end to the local one, RST and ACK,
// its sequence number the blocked segment's acknowledgement and its
// acknowledgement the sequence number after the blocked payload; IPv4 with
// no options, "don't fragment", identification 0 and TTL 64, or IPv6 with
// hop limit 64; checksums filled in here, not by the product's own code.
inline std::string expectedReset(const Endpoints& e, std::uint32_t sequence, std::uint32_t acknowledgement) {
    auto checksum = [](const std::string& bytes) {
        std::uint32_t sum = sumWords(bytes);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return static_cast<std::uint16_t>(~sum & 0xffff);
    };
    std::string tcp = u16(e.remotePort) + u16(e.localPort) + u16(sequence >> 16) + u16(sequence) +
                      u16(acknowledgement >> 16) + u16(acknowledgement) + u8(0x50) + u8(0x14) + u16(0) + u16(0) +
                      u16(0);
    const std::string pseudo = e.family == 6 ? e.remote + e.local + u16(0) + u16(20) + u16(0) + u16(6)
                                             : e.remote + e.local + u16(6) + u16(20);
    putChecksum(tcp, 16, checksum(pseudo + tcp));
    if (e.family == 6) return u8(0x60) + u8(0) + u16(0) + u16(20) + u8(6) + u8(64) + e.remote + e.local + tcp;
    std::string ip = u8(0x45) + u8(0) + u16(40) + u16(0) + u16(0x4000) + u8(64) + u8(6) + u16(0) + e.remote + e.local;
    putChecksum(ip, 10, checksum(ip));
    return ip + tcp;
}

inline std::string getHead(const std::string& host, const std::string& path = "/") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
}

// A TLS record holding a whole ClientHello with this server name.
inline std::string clientHello(const std::string& serverName) {
    return tlsRecord(clientHelloMessage(serverNameExtension(serverName) + extension(0x000a, u16(2) + u16(0x001d))));
}

}  // namespace tarnwick::test
