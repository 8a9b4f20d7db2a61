#include "filter/http_request.h"

#include <cstddef>

#include "filter/http_request_detail.h"

namespace tarnwick {

namespace {

constexpr char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void appendLowered(std::string& out, std::string_view text) {
    const std::size_t from = out.size();
    out.append(text);
    for (std::size_t i = from; i < out.size(); ++i) out[i] = lowerAscii(out[i]);
}

constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A header line whose name is "host" in any case, the colon right after it.
bool isHostLine(std::string_view line) {
    return line.size() >= 5 && lowerAscii(line[0]) == 'h' && lowerAscii(line[1]) == 'o' &&
           lowerAscii(line[2]) == 's' && lowerAscii(line[3]) == 't' && line[4] == ':';
}

// The host of a header value: without the blanks around it, without a port
// (whatever follows the first colon, or the closing bracket of an IPv6
// literal) and without one trailing dot.
std::string_view hostOfValue(std::string_view value) {
    while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
    if (!value.empty() && value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close != std::string_view::npos) value = value.substr(0, close + 1);
    } else {
        const std::size_t colon = value.find(':');
        if (colon != std::string_view::npos) value = value.substr(0, colon);
    }
    if (!value.empty() && value.back() == '.') value.remove_suffix(1);
    return value;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The unreserved character that the escape at `at` stands for, or 0 when
// no such escape stands there.
char unreservedEscapeAt(std::string_view text, std::size_t at) {
    if (at + 2 >= text.size() || text[at] != '%') return 0;
    const int high = hexValue(text[at + 1]);
    const int low = hexValue(text[at + 2]);
    if (high < 0 || low < 0) return 0;
    const char c = static_cast<char>(high * 16 + low);
    return isUnreserved(c) ? c : 0;
}

}  // namespace

namespace detail {

bool extractRequestPathInto(std::string_view packetText, std::string& out) {
    out.clear();
    if (packetText.find("GET /") == std::string_view::npos) return false;
    // The first " HTTP" anywhere in the packet ends the target, wherever the
    // "GET /" stood.
    const std::size_t end = packetText.find(" HTTP");
    if (end == std::string_view::npos) return false;
    const std::string_view part = packetText.substr(0, end);
    const std::size_t method = part.find("GET ");
    if (method == std::string_view::npos) {
        appendLowered(out, part);
    } else {
        appendLowered(out, part.substr(0, method));
        appendLowered(out, part.substr(method + 4));
    }
    return !out.empty();
}

bool extractHostInto(std::string_view packetText, std::string& out) {
    out.clear();
    // Lines start at the start of the text and after each CR LF; only a line
    // that a CR LF ends counts. The first host line decides, empty or not.
    std::size_t lineStart = 0;
    for (;;) {
        const std::size_t lineEnd = packetText.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) return false;
        const std::string_view line = packetText.substr(lineStart, lineEnd - lineStart);
        if (isHostLine(line)) {
            appendLowered(out, hostOfValue(line.substr(5)));
            return !out.empty();
        }
        lineStart = lineEnd + 2;
    }
}

bool decodeUnreservedInto(std::string_view text, std::string& out) {
    std::size_t at = text.find('%');
    while (at != std::string_view::npos && unreservedEscapeAt(text, at) == 0) at = text.find('%', at + 1);
    if (at == std::string_view::npos) return false;
    out.assign(text.substr(0, at));
    // One pass: what an escape gives is never read again as part of another.
    while (at < text.size()) {
        const char decoded = unreservedEscapeAt(text, at);
        if (decoded != 0) {
            out.push_back(lowerAscii(decoded));
            at += 3;
        } else {
            out.push_back(text[at]);
            ++at;
        }
    }
    return true;
}

}  // namespace detail

std::string extractRequestPath(std::string_view packetText) {
    std::string out;
    detail::extractRequestPathInto(packetText, out);
    return out;
}

std::string extractHost(std::string_view packetText) {
    std::string out;
    detail::extractHostInto(packetText, out);
    return out;
}

std::string wildcardHost(std::string_view host) {
    const std::size_t dot = host.find('.');
    const std::string_view tail = dot == std::string_view::npos ? host : host.substr(dot + 1);
    std::string out;
    out.reserve(2 + tail.size());
    out.append("*.").append(tail);
    return out;
}

std::string decodeUnreserved(std::string_view text) {
    std::string out;
    if (!detail::decodeUnreservedInto(text, out)) out.assign(text);
    return out;
}

}  // namespace tarnwick
