/*
 * Parses date-time texts into a DateTime and gives EarliestDateTime for anything malformed. The
 * text is trimmed and split at its first space into a date and a time. The date is read as three
 * dash-separated numbers checked against the calendar, the time as two or three colon-separated
 * ones, and the year is clamped last.
 */
#include "settings/date_time.h"

#include <optional>
#include <vector>

namespace tarnwick {
namespace {

// A run of 1 to 9 decimal digits.
std::optional<int> readNumber(std::string_view s) {
    // Nine digits at most keep the value under 1,000,000,000, inside int; an empty field, as in
    // "2020--01", fails.
    if (s.empty() || s.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::vector<std::string_view> splitAt(std::string_view s, char delimiter) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(delimiter, start);
        // A text without the delimiter gives one part, and a trailing delimiter gives an empty
        // last part: "1-2-" gives three parts, the last empty.
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// 1900 is not a leap year, 2000 is.
bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The caller has already checked that m is 1 to 12, so the index is in range.
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

DateTime parseDateTime(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);

    std::string_view datePart = text;
    std::string_view timePart;
    // Only a space separates date from time, so a tab there makes the date field fail; further
    // spaces before the time are skipped.
    if (const auto blank = text.find(' '); blank != std::string_view::npos) {
        datePart = text.substr(0, blank);
        timePart = text.substr(blank + 1);
        while (!timePart.empty() && timePart.front() == ' ') timePart.remove_prefix(1);
        if (timePart.empty()) return EarliestDateTime;
    }

    const auto dateFields = splitAt(datePart, '-');
    if (dateFields.size() != 3) return EarliestDateTime;
    const auto year = readNumber(dateFields[0]);
    const auto month = readNumber(dateFields[1]);
    const auto day = readNumber(dateFields[2]);
    if (!year || !month || !day) return EarliestDateTime;
    if (*month < 1 || *month > 12 || *day < 1) return EarliestDateTime;
    // Leap days are judged on the year as written, before it is clamped.
    if (*day > daysInMonth(*year, *month)) return EarliestDateTime;

    DateTime result{*year, *month, *day, 0, 0, 0};
    if (!timePart.empty()) {
        const auto timeFields = splitAt(timePart, ':');
        if (timeFields.size() < 2 || timeFields.size() > 3) return EarliestDateTime;
        const auto hour = readNumber(timeFields[0]);
        const auto minute = readNumber(timeFields[1]);
        const auto second = timeFields.size() == 3 ? readNumber(timeFields[2]) : std::optional<int>(0);
        if (!hour || !minute || !second) return EarliestDateTime;
        if (*hour > 23 || *minute > 59 || *second > 59) return EarliestDateTime;
        result.hour = *hour;
        result.minute = *minute;
        result.second = *second;
    }
    // Clamping comes after every check: "12345-06-07 10:00" gives LatestDateTime, time included,
    // and "50-01-01" gives EarliestDateTime.
    if (result.year < EarliestDateTime.year) return EarliestDateTime;
    if (result.year > LatestDateTime.year) return LatestDateTime;
    return result;
}

}  // namespace tarnwick
