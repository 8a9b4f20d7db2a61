#pragma once

// Hand-built DNS messages for the tests.

#include <initializer_list>
#include <string>

#include "tls_builders.h"

namespace tarnwick::test {

// A name on the wire: each label after its length, then the root label.
inline std::string dnsName(std::initializer_list<std::string> labels) {
    std::string out;
    for (const std::string& label : labels) out += u8(static_cast<unsigned>(label.size())) + label;
    return out + u8(0);
}

inline std::string dnsPointer(unsigned offset) { return u16(0xc000 | offset); }

inline std::string dnsHeader(unsigned id, unsigned flags, unsigned questions, unsigned answers = 0,
                             unsigned authority = 0, unsigned additional = 0) {
    return u16(id) + u16(flags) + u16(questions) + u16(answers) + u16(authority) + u16(additional);
}

inline std::string dnsQuestion(const std::string& wireName, unsigned type = 1, unsigned dnsClass = 1) {
    return wireName + u16(type) + u16(dnsClass);
}

// An OPT record: the sender's UDP payload size, its flags (DO...) and options.
inline std::string optRecord(unsigned payloadSize = 1232, unsigned flags = 0, const std::string& options = "") {
    return u8(0) + u16(41) + u16(payloadSize) + u8(0) + u8(0) + u16(flags) +
           u16(static_cast<unsigned>(options.size())) + options;
}

inline std::string u32(unsigned v) { return u16(v >> 16) + u16(v); }

}  // namespace tarnwick::test
