// The update file's body from the web, judged by the real update check over
// the in-memory platform, and the text-to-date-time conversion it uses.
//
// Input: the database's date text, "\n", then the body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "fuzz_check.h"
#include "platform/memory/memory_os_services.h"
#include "platform/memory/memory_toolkit.h"
#include "settings/date_time.h"
#include "settings/update_checker.h"

using namespace tarnwick;

namespace {

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

void checkDateTime(const DateTime& t) {
    FUZZ_CHECK(t >= EarliestDateTime && t <= LatestDateTime);
    FUZZ_CHECK(t.month >= 1 && t.month <= 12);
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int last = t.month == 2 && isLeapYear(t.year) ? 29 : days[t.month - 1];
    FUZZ_CHECK(t.day >= 1 && t.day <= last);
    FUZZ_CHECK(t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string dateText(input.substr(0, newline));
    const std::string body(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));

    checkDateTime(parseDateTime(dateText));
    checkDateTime(parseDateTime(body));

    AppState state;
    state.dataDateText = dateText;
    MemoryToolkit toolkit;
    MemoryOsServices os;
    UpdateChecker checker(toolkit, os, "http://maker.test", UpdateCheckState{state.updateTickCount, state.dataDateText});
    std::unique_ptr<Window> window = toolkit.loadWindow(FormSpec{}, FormEvents{});
    checker.checkNow(*window);
    FUZZ_CHECK(os.deliverHttp(body));

    // At most one notice, and its text is the body's second part, whole or
    // cut after its first UpdateNoticeCharacterLimit characters.
    FUZZ_CHECK(toolkit.messages.size() <= 1);
    if (!toolkit.messages.empty()) {
        const std::string& shown = toolkit.messages[0].text;
        const std::size_t first = body.find("@@");
        FUZZ_CHECK(first != std::string::npos);
        const std::size_t second = body.find("@@", first + 2);
        FUZZ_CHECK(second != std::string::npos);
        const std::string part = body.substr(first + 2, second - first - 2);
        FUZZ_CHECK(part.compare(0, shown.size(), shown) == 0);
        FUZZ_CHECK(shown == leadingCharacters(part, UpdateNoticeCharacterLimit));
        FUZZ_CHECK(shown.size() == part.size() || leadingCharacters(part, UpdateNoticeCharacterLimit + 1) != shown);
        FUZZ_CHECK(parseDateTime(body.substr(0, first)) > parseDateTime(dateText));
    }
    return 0;
}
