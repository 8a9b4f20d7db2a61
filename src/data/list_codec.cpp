#include "data/list_codec.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <random>

namespace tarnwick {

namespace {

// The substitutes (ListCodec::DigitSubstitutes) need no quoting in a shell
// or a CSV field; "~" stands for 0 and so never opens a form (its first
// character is a digit from 1 to 9, which keeps "~/" from reading as a home
// directory); "|" is left out because the site list separates its entries
// with it.
constexpr std::string_view DigitSubstitutes = ListCodec::DigitSubstitutes;
static_assert(DigitSubstitutes.size() == 10);

// 0..9 for a digit or its substitute, -1 for anything else.
constexpr std::array<std::int8_t, 256> makeDigitValues() {
    std::array<std::int8_t, 256> values{};
    for (auto& v : values) v = -1;
    for (int d = 0; d < 10; ++d) {
        values[static_cast<unsigned char>('0' + d)] = static_cast<std::int8_t>(d);
        values[static_cast<unsigned char>(DigitSubstitutes[static_cast<std::size_t>(d)])] = static_cast<std::int8_t>(d);
    }
    return values;
}
constexpr std::array<std::int8_t, 256> DigitValues = makeDigitValues();

void appendNumber(std::string& out, int n) {
    if (n < 0) {
        out.push_back('-');
        n = -n;
    }
    char digits[4];
    int count = 0;
    do {
        digits[count++] = DigitSubstitutes[static_cast<std::size_t>(n % 10)];
        n /= 10;
    } while (n > 0);
    while (count > 0) out.push_back(digits[--count]);
}

// Reads one part of a piece, up to the next "@" or "$", and leaves p there.
// The part is a decimal number, "-" allowed in front, read modulo 256: only
// the low eight bits of a sum are kept, so the remainder is all that matters,
// and digit runs of any length read without overflow. A part that is not
// such a number (empty, a stray character) reads as 0.
std::uint8_t readPartMod256(const char*& p, const char* end) {
    bool negative = false;
    if (p != end && *p == '-') {
        negative = true;
        ++p;
    }
    unsigned value = 0;
    bool number = p != end && *p != '@' && *p != '$';
    for (; p != end && *p != '@' && *p != '$'; ++p) {
        const int d = DigitValues[static_cast<unsigned char>(*p)];
        if (d < 0) {
            number = false;
            continue;
        }
        value = (value * 10 + static_cast<unsigned>(d)) & 0xFFu;
    }
    if (!number) return 0;
    return static_cast<std::uint8_t>(negative ? (256u - value) & 0xFFu : value);
}

}  // namespace

std::string ListCodec::encode(std::string_view text) const {
    std::mt19937 generator(static_cast<std::mt19937::result_type>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> draw(1, 9);
    std::string out;
    out.reserve(text.size() * 7);
    for (unsigned char byte : text) {
        if (processPendingEvents) processPendingEvents();
        // Bytes from 0x80 up stand for 128 to 255.
        const int code = byte;
        const int r = draw(generator);
        out.push_back(DigitSubstitutes[static_cast<std::size_t>(r)]);
        out.push_back('@');
        appendNumber(out, code - r);
        out.push_back('$');
    }
    return out;
}

std::string ListCodec::decode(std::string_view scrambled) const {
    // One byte at most per piece: the "$" count bounds the output, so the
    // text is decoded into a buffer of its final size.
    std::string out;
    out.reserve(static_cast<std::size_t>(std::count(scrambled.begin(), scrambled.end(), '$')) + 1);
    const char* p = scrambled.data();
    const char* const end = p + scrambled.size();
    // One piece per "$", read in a single pass; the text after the last "$"
    // is a piece only when it is not empty.
    while (p < end) {
        if (processPendingEvents) processPendingEvents();
        const std::uint8_t a = readPartMod256(p, end);
        if (p == end || *p != '@') break;  // no "@" in the piece
        ++p;
        const std::uint8_t b = readPartMod256(p, end);
        if (p != end && *p == '@') break;  // a second "@"
        const auto byte = static_cast<unsigned char>((a + b) & 0xFF);
        if (byte != 0) out.push_back(static_cast<char>(byte));
        if (p != end) ++p;  // the "$"
    }
    return out;
}

}  // namespace tarnwick
