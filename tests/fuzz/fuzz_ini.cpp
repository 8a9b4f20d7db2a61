// Config.ini as the user, another program or a crash may have left it.
//
// Input: "section\nkey\nvalue\n" then the file's text. Reading an item never
// fails hard; an item written is read back as written; the other items of
// the file keep their values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/linux/ini_profile.h"

using namespace tarnwick;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// A value as a reader sees it: blanks around it and matching quotes dropped.
std::string asRead(std::string_view value) {
    value = trim(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

bool sameName(std::string_view a, std::string_view b) {
    a = trim(a);
    b = trim(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view takeLine(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view section = takeLine(rest);
    const std::string_view key = takeLine(rest);
    const std::string_view value = takeLine(rest);
    const std::string_view file = rest;

    // The program's own items, whatever the file holds.
    const std::optional<std::string> autoBefore = findIniItem(file, "quenmira", "auto");
    const std::optional<std::string> updateBefore = findIniItem(file, "quenmira", "update");
    (void)findIniItem(file, section, key);

    const std::optional<std::string> written = withIniItem(file, section, key, value);
    if (!written) return 0;
    FUZZ_CHECK(findIniItem(*written, section, key) == asRead(value));
    if (!sameName(section, "quenmira") || !sameName(key, "auto"))
        FUZZ_CHECK(findIniItem(*written, "quenmira", "auto") == autoBefore);
    if (!sameName(section, "quenmira") || !sameName(key, "update"))
        FUZZ_CHECK(findIniItem(*written, "quenmira", "update") == updateBefore);
    return 0;
}
