#pragma once

// Hand-built TLS handshake bytes and IP packets for the interception tests.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnwick::test {

inline std::string u8(unsigned v) { return std::string(1, static_cast<char>(v & 0xff)); }
inline std::string u16(unsigned v) { return u8(v >> 8) + u8(v); }
inline std::string u24(unsigned v) { return u8(v >> 16) + u16(v); }

inline std::string extension(unsigned type, const std::string& data) {
    return u16(type) + u16(static_cast<unsigned>(data.size())) + data;
}

inline std::string serverNameExtension(const std::string& name) {
    std::string entry = u8(0) + u16(static_cast<unsigned>(name.size())) + name;
    return extension(0, u16(static_cast<unsigned>(entry.size())) + entry);
}

// A ClientHello handshake message (type, length, body).
inline std::string clientHelloMessage(const std::string& extensions) {
    std::string body = u16(0x0303) + std::string(32, 'r') + u8(0) + u16(2) + u16(0x1301) + u8(1) + u8(0);
    body += u16(static_cast<unsigned>(extensions.size())) + extensions;
    return u8(1) + u24(static_cast<unsigned>(body.size())) + body;
}

inline std::string tlsRecord(const std::string& fragment) {
    return u8(0x16) + u16(0x0301) + u16(static_cast<unsigned>(fragment.size())) + fragment;
}

inline std::string readFixture(const std::string& name) {
    std::ifstream in(std::string(TARNWICK_TEST_DATA_DIR) + "/fixtures/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace tarnwick::test
