#include "platform/packet/request_head.h"

namespace tarnwick {

namespace {

constexpr std::size_t LeadingCapitals = 3;

bool isMethodByte(char c, std::size_t at) {
    if (c >= 'A' && c <= 'Z') return true;
    return at >= LeadingCapitals && (c == '-' || c == '_');
}

// A byte no request target holds: control bytes and DEL. Bytes above 0x7f
// are let through for clients that send them unescaped.
bool isControlByte(char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

}  // namespace

RequestHeadInfo parseRequestHead(std::string_view stream) {
    RequestHeadInfo info;
    std::size_t at = 0;
    while (at < stream.size() && stream[at] != ' ') {
        if (at == MaxMethodBytes || !isMethodByte(stream[at], at)) return info;
        ++at;
    }
    if (at == stream.size()) {
        info.status = RequestHeadStatus::Incomplete;
        return info;
    }
    if (at < LeadingCapitals) return info;

    // The rest of the request line, up to its CR LF.
    for (++at; at < stream.size(); ++at) {
        char c = stream[at];
        if (c == '\r') break;
        if (isControlByte(c)) return info;
    }
    if (at + 1 >= stream.size()) {
        info.status = RequestHeadStatus::Incomplete;
        return info;
    }
    if (stream[at + 1] != '\n') return info;

    // The line's own CR LF may be the first half of the blank line.
    std::size_t end = stream.find("\r\n\r\n", at);
    if (end == std::string_view::npos) {
        info.status = RequestHeadStatus::Incomplete;
        return info;
    }
    info.status = RequestHeadStatus::Complete;
    info.length = end + 4;
    return info;
}

}  // namespace tarnwick
