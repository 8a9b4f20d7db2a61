#include "filter/http_inspect.h"

#include <cstddef>

namespace tarnwick {

namespace {

constexpr char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

// First occurrence of the lowercase marker in the text as if the text were
// lowercased first: only the ASCII letters A to Z fold.
std::size_t findFolded(std::string_view text, std::string_view lowerMarker, std::size_t from) {
    if (lowerMarker.size() > text.size()) return std::string_view::npos;
    const std::size_t last = text.size() - lowerMarker.size();
    for (std::size_t i = from; i <= last; ++i) {
        std::size_t k = 0;
        while (k < lowerMarker.size() && lowerAscii(text[i + k]) == lowerMarker[k]) ++k;
        if (k == lowerMarker.size()) return i;
    }
    return std::string_view::npos;
}

}  // namespace

std::string extractRequestPath(std::string_view packetText) {
    if (packetText.find("GET /") == std::string_view::npos) return {};
    // The first " HTTP" anywhere in the packet ends the target, wherever the
    // "GET /" stood.
    const std::size_t end = packetText.find(" HTTP");
    if (end == std::string_view::npos) return {};
    std::string part(packetText.substr(0, end));
    const std::size_t method = part.find("GET ");
    if (method != std::string::npos) part.erase(method, 4);
    for (char& c : part) c = lowerAscii(c);
    return part;
}

std::string extractHost(std::string_view packetText) {
    // The marker is matched as in the lowercased packet, without making a
    // lowercased copy of the whole packet.
    constexpr std::string_view marker = "host: ";
    const std::size_t at = findFolded(packetText, marker, 0);
    if (at == std::string_view::npos) return {};
    const std::size_t start = at + marker.size();
    const std::size_t next = findFolded(packetText, marker, start);
    const std::string_view segment =
        packetText.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    const std::size_t lineEnd = segment.find("\r\n");
    if (lineEnd == std::string_view::npos) return {};
    return lowered(segment.substr(0, lineEnd));
}

std::string wildcardHost(std::string_view host) {
    const std::size_t dot = host.find('.');
    const std::string_view tail = dot == std::string_view::npos ? host : host.substr(dot + 1);
    std::string out;
    out.reserve(2 + tail.size());
    out.append("*.").append(tail);
    return out;
}

}  // namespace tarnwick
