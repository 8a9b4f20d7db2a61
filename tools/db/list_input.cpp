#include "list_input.h"

#include <array>

namespace tarnwick::db {

namespace {

constexpr std::string_view Blanks = " \t\r\n\f\v";

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(Blanks);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(Blanks);
    return text.substr(first, last - first + 1);
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while ((start = text.find_first_not_of(Blanks, start)) != std::string_view::npos) {
        std::size_t end = text.find_first_of(Blanks, start);
        if (end == std::string_view::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end;
    }
    return result;
}

LineResult error(std::string message) {
    LineResult r;
    r.kind = LineResult::Kind::Error;
    r.error = std::move(message);
    return r;
}

bool isLocalName(std::string_view name) {
    constexpr std::array<std::string_view, 8> local = {
        "localhost", "localhost.localdomain", "local", "broadcasthost",
        "ip6-localhost", "ip6-loopback", "0.0.0.0", "127.0.0.1"};
    for (std::string_view l : local)
        if (name == l) return true;
    return false;
}

bool isBlockingAddress(std::string_view word) {
    return word == "0.0.0.0" || word == "127.0.0.1" || word == "::" || word == "::1";
}

// Adds a name, or tells why it cannot be one.
bool addName(LineResult& result, std::string_view name) {
    if (name.find('|') != std::string_view::npos) {
        result = error("the name \"" + std::string(name) + "\" contains \"|\", which separates the site list's entries");
        return false;
    }
    result.entries.push_back(lowercase(name));
    return true;
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

LineResult parseSiteLine(std::string_view raw) {
    if (raw.find('\0') != std::string_view::npos) return error("the line contains a zero byte");
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == '!') return {};

    LineResult result;
    result.kind = LineResult::Kind::Entries;

    if (line.substr(0, 2) == "||") {
        const std::string_view name = line.substr(2, line.size() - 2 - (line.back() == '^' ? 1 : 0));
        if (line.back() != '^' || name.empty() || name.find_first_of("/*^$|: \t") != std::string_view::npos)
            return error("only the Adblock domain rule \"||name^\" is understood here");
        if (!addName(result, "*." + std::string(name))) return result;
        return result;
    }

    std::vector<std::string_view> parts = words(line);
    // A "#" opens a comment for the rest of the line.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].front() == '#') {
            parts.resize(i);
            break;
        }
    }
    if (parts.size() >= 2 && isBlockingAddress(parts[0])) {
        for (std::size_t i = 1; i < parts.size(); ++i) {
            if (isLocalName(lowercase(parts[i]))) continue;
            if (!addName(result, parts[i])) return result;
        }
        if (result.entries.empty()) result.kind = LineResult::Kind::Skip;
        return result;
    }
    if (parts.size() == 1 && isBlockingAddress(parts[0])) return error("a hosts-file address without a name");
    if (parts.size() != 1) return error("not a site entry: expected one name, a hosts-file line or \"||name^\"");
    addName(result, parts[0]);
    return result;
}

LineResult parsePatternLine(std::string_view raw) {
    if (raw.find('\0') != std::string_view::npos) return error("the line contains a zero byte");
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == '!') return {};
    if (line.find('$') != std::string_view::npos)
        return error("the pattern \"" + std::string(line) + "\" contains \"$\", which separates the patterns");
    LineResult result;
    result.kind = LineResult::Kind::Entries;
    result.entries.push_back(lowercase(line));
    return result;
}

}  // namespace tarnwick::db
