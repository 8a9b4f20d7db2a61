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
    // The marker is matched as in the lowercased packet, without making a
    // lowercased copy of the whole packet.
    constexpr std::string_view marker = "host: ";
    const std::size_t at = findFolded(packetText, marker, 0);
    if (at == std::string_view::npos) return false;
    const std::size_t start = at + marker.size();
    // The value runs to the first CR LF, unless the next "host: " comes first
    // and ends the segment without one. The marker holds no CR, so it cannot
    // straddle the CR LF.
    const std::size_t lineEnd = packetText.find("\r\n", start);
    if (lineEnd == std::string_view::npos) return false;
    const std::string_view value = packetText.substr(start, lineEnd - start);
    if (findFolded(value, marker, 0) != std::string_view::npos) return false;
    appendLowered(out, value);
    return !out.empty();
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

}  // namespace tarnwick
