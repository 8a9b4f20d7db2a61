#pragma once

// The QUIC Initial fixtures (written by fixtures/make_quic_initials.py) and
// hex helpers.

#include <array>
#include <cstdint>
#include <string>

#include "tls_builders.h"

namespace tarnwick::test {

// The length of the ClientHello that quic_two_packets_1.bin and
// quic_two_packets_2.bin carry: its first 1000 bytes in the first packet.
inline constexpr std::size_t TwoPacketHelloBytes = 1323;

inline std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

template <std::size_t N>
std::string toHex(const std::array<std::uint8_t, N>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace tarnwick::test
