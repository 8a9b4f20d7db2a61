#pragma once

#include <compare>
#include <string_view>

namespace tarnwick {

// A calendar date-time within 100-01-01 00:00:00 to 9999-12-31 23:59:59.
struct DateTime {
    int year = 100;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;

    auto operator<=>(const DateTime&) const = default;
};

inline constexpr DateTime EarliestDateTime{100, 1, 1, 0, 0, 0};
inline constexpr DateTime LatestDateTime{9999, 12, 31, 23, 59, 59};

// Reads "Y-M-D" or "Y-M-D H:M" or "Y-M-D H:M:S" (blanks around the whole
// text are ignored). A year outside 100 to 9999 is taken as the nearer end of
// the range. A text that does not read as a date-time (a missing or extra
// field, a non-digit, month 13, 30 February, 24 o'clock) gives the earliest
// date-time, so it is never later than a real date.
DateTime parseDateTime(std::string_view text);

}  // namespace tarnwick
