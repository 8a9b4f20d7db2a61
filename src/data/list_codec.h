#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick {

// Turns a text into the scrambled form the program's files hold, and back.
// Each byte becomes a group "r@(c-r)$" (r drawn from 1..9), and every digit
// is then replaced through a fixed substitution table.
class ListCodec {
public:
    std::string encode(std::string_view text) const;
    // Damaged input gives the bytes decoded before the damage.
    std::string decode(std::string_view scrambled) const;

    // The substitute of each digit 0 to 9, in digit order. Every file the
    // program has written depends on it: never change it.
    static constexpr std::string_view DigitSubstitutes = "~%+./:=]^_";

    // Called once per byte while encoding and once per piece while decoding;
    // the application dispatches waiting GUI events here. May be empty.
    std::function<void()> processPendingEvents;
};

}  // namespace tarnwick
