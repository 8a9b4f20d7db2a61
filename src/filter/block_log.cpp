#include "filter/block_log.h"

#include <algorithm>

namespace tarnwick {

namespace {

// The length of the well-formed UTF-8 character at `at`, or 0 when the
// byte there starts none.
std::size_t utf8Length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;   // the range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong form
        if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong form
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
    return length;
}

// One character of a text as a row shows it.
struct ShownUnit {
    std::size_t length = 0;  // bytes of the text it stands for
    char shown[8] = {};      // at most two escapes
    std::size_t shownLength = 0;
    const char* from = nullptr;  // the text's own bytes when shown as they are

    std::string_view view() const { return from ? std::string_view(from, length) : std::string_view(shown, shownLength); }
};

void appendEscape(ShownUnit& unit, unsigned char byte) {
    constexpr char Hex[] = "0123456789abcdef";
    char* out = unit.shown + unit.shownLength;
    out[0] = '\\';
    out[1] = 'x';
    out[2] = Hex[byte >> 4];
    out[3] = Hex[byte & 0x0F];
    unit.shownLength += 4;
}

ShownUnit unitAt(std::string_view text, std::size_t at) {
    ShownUnit unit;
    const std::size_t length = utf8Length(text, at);
    const auto lead = static_cast<unsigned char>(text[at]);
    const bool control = length == 0 || (length == 1 && (lead < 0x20 || lead == 0x7F)) ||
                         (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F);
    if (!control) {
        unit.length = length;
        unit.from = text.data() + at;
        return unit;
    }
    unit.length = length == 0 ? 1 : length;
    for (std::size_t k = 0; k < unit.length; ++k) appendEscape(unit, static_cast<unsigned char>(text[at + k]));
    return unit;
}

}  // namespace

std::string shownText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const ShownUnit unit = unitAt(text, at);
        out.append(unit.view());
        at += unit.length;
    }
    return out;
}

std::string rowContent(std::string_view subject, std::string_view label, std::size_t maxBytes) {
    const std::size_t room = label.size() < maxBytes ? maxBytes - label.size() : 0;
    std::string out;
    out.reserve(std::min(subject.size(), room) + label.size());
    // The length of the longest shown prefix that still leaves room for the
    // cut mark.
    std::size_t cut = 0;
    bool whole = true;
    for (std::size_t at = 0; at < subject.size();) {
        const ShownUnit unit = unitAt(subject, at);
        const std::string_view shown = unit.view();
        if (out.size() + shown.size() > room) {
            whole = false;
            break;
        }
        out.append(shown);
        if (out.size() + RowCutMark.size() <= room) cut = out.size();
        at += unit.length;
    }
    if (!whole) {
        out.resize(cut);
        out.append(RowCutMark);
    }
    out.append(label);
    return out;
}

std::string rowLine(const BlockLogRow& row) {
    // The rows show control bytes escaped already; a tab or line break in a
    // cell would still become a space.
    std::string line;
    for (const std::string* cell : {&row.time, &row.caller, &row.content, &row.status}) {
        if (!line.empty()) line += '\t';
        for (char c : *cell) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    return line;
}

}  // namespace tarnwick
