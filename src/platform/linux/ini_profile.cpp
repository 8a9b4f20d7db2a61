#include "platform/linux/ini_profile.h"

#include <vector>

namespace tarnwick {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// One line of the file, its terminator not counted.
struct Line {
    std::size_t begin = 0;
    std::size_t end = 0;   // end of the content
    std::size_t next = 0;  // start of the following line
};

std::vector<Line> splitLines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t newline = text.find('\n', at);
        Line line;
        line.begin = at;
        line.next = newline == std::string_view::npos ? text.size() : newline + 1;
        line.end = newline == std::string_view::npos ? text.size() : newline;
        if (line.end > line.begin && text[line.end - 1] == '\r') --line.end;
        lines.push_back(line);
        at = line.next;
    }
    return lines;
}

// "[name]" gives name; anything else is not a section header.
std::optional<std::string_view> sectionName(std::string_view content) {
    content = trim(content);
    if (content.size() < 2 || content.front() != '[') return std::nullopt;
    const std::size_t close = content.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return trim(content.substr(1, close - 1));
}

struct KeyLine {
    std::string_view key;
    std::string_view value;
};

std::optional<KeyLine> keyLine(std::string_view content) {
    const std::string_view trimmed = trim(content);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '[') return std::nullopt;
    const std::size_t equals = trimmed.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    return KeyLine{trim(trimmed.substr(0, equals)), trim(trimmed.substr(equals + 1))};
}

std::string unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

// Where a section's lines lie: its header line and the line after its last.
struct SectionSpan {
    std::size_t header = 0;
    std::size_t endLine = 0;
};

std::optional<SectionSpan> findSection(std::string_view text, const std::vector<Line>& lines,
                                       std::string_view section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto name = sectionName(text.substr(lines[i].begin, lines[i].end - lines[i].begin));
        if (!name || !sameName(*name, section)) continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !sectionName(text.substr(lines[end].begin, lines[end].end - lines[end].begin)))
            ++end;
        return SectionSpan{i, end};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> findIniItem(std::string_view fileText, std::string_view section, std::string_view key) {
    section = trim(section);
    key = trim(key);
    const std::vector<Line> lines = splitLines(fileText);
    const auto span = findSection(fileText, lines, section);
    if (!span) return std::nullopt;
    for (std::size_t i = span->header + 1; i < span->endLine; ++i) {
        const auto item = keyLine(fileText.substr(lines[i].begin, lines[i].end - lines[i].begin));
        if (item && sameName(item->key, key)) return unquote(item->value);
    }
    return std::nullopt;
}

std::optional<std::string> withIniItem(std::string_view fileText, std::string_view section, std::string_view key,
                                       std::string_view value) {
    section = trim(section);
    key = trim(key);
    if (hasLineBreak(section) || section.find(']') != std::string_view::npos || key.empty() || hasLineBreak(key) ||
        key.find('=') != std::string_view::npos || key.front() == ';' || key.front() == '[' || hasLineBreak(value))
        return std::nullopt;

    const std::string_view newline = fileText.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const std::vector<Line> lines = splitLines(fileText);
    const auto span = findSection(fileText, lines, section);

    std::string result;
    if (!span) {
        result.assign(fileText);
        if (!result.empty() && result.back() != '\n') result += newline;
        result.append("[").append(section).append("]").append(newline);
        result.append(key).append("=").append(value).append(newline);
        return result;
    }

    for (std::size_t i = span->header + 1; i < span->endLine; ++i) {
        const std::string_view content = fileText.substr(lines[i].begin, lines[i].end - lines[i].begin);
        const auto item = keyLine(content);
        if (!item || !sameName(item->key, key)) continue;
        // The line keeps its own spelling of the key and its line break.
        result.assign(fileText.substr(0, lines[i].begin));
        result.append(item->key).append("=").append(value);
        result.append(fileText.substr(lines[i].end));
        return result;
    }

    // After the section's last line that is not blank.
    std::size_t after = span->header;
    for (std::size_t i = span->header + 1; i < span->endLine; ++i)
        if (!trim(fileText.substr(lines[i].begin, lines[i].end - lines[i].begin)).empty()) after = i;
    const Line& last = lines[after];
    result.assign(fileText.substr(0, last.next));
    // The file's last line had no line break (a lone CR at its end is none).
    if (fileText[last.next - 1] != '\n') result += newline;
    result.append(key).append("=").append(value).append(newline);
    result.append(fileText.substr(last.next));
    return result;
}

}  // namespace tarnwick
