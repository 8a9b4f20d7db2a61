/*
 * Splits text, cuts UTF-8 text to whole characters, and runs the timed update check. onTick counts
 * timer ticks and, at the limit, calls checkNow, which starts an asynchronous fetch of the update
 * file. The fetch's callback hands the body to onAnswer only while the checker's alive_ token and
 * the window still exist. onAnswer splits the body on "@@" and shows a notice when the first
 * piece's date is later than the loaded database's.
 */
#include "settings/update_checker.h"

#include "settings/date_time.h"
#include "settings/maker_site.h"

namespace tarnwick {

std::vector<std::string> splitText(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    // An empty delimiter cannot be searched for, so a non-empty text comes back whole as one
    // piece.
    if (text.empty() || delimiter.empty()) {
        if (!text.empty()) pieces.push_back(text);
        return pieces;
    }
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(delimiter, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        // Example: "a@@b@@" split on "@@" gives "a", "b" and a last, empty piece.
        pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
}

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// How many bytes a sequence with this first byte has.
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

}  // namespace

std::string leadingCharacters(const std::string& text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        const std::size_t length = sequenceLength(static_cast<unsigned char>(text[at]));
        // A sequence stops at the first byte that is not a continuation, so a broken sequence is
        // cut short rather than taking the next character. Example: "a" then C3 A9 with count 2
        // gives all three bytes.
        std::size_t end = at + 1;
        while (end < at + length && end < text.size() && isContinuation(static_cast<unsigned char>(text[end]))) ++end;
        at = end;
    }
    return text.substr(0, at);
}

std::string updateFileAddress(const std::string& makerSite) {
    return "https://" + siteHost(makerSite) + UpdateFilePath;
}

void UpdateChecker::onTick(Window& window) {
    ++state_.updateTickCount;
    // Both the interval and the count go to 0 before the check starts.
    if (state_.updateTickCount < UpdateTickLimit) return;
    window.setTimerInterval(UpdateTimer, 0);
    state_.updateTickCount = 0;
    checkNow(window);
}

void UpdateChecker::checkNow(Window& window) {
    std::weak_ptr<UpdateChecker*> alive = alive_;
    Window* windowSeen = &window;
    os_.httpGet(updateFileAddress(makerSite_), UpdateFetchTimeout,
                    [alive, windowSeen](std::string body) {
                        const auto self = alive.lock();
                        if (!self) return;  // the program has ended
                        if (windowSeen->isClosed()) return;
                        (*self)->onAnswer(body);
                    });
}

void UpdateChecker::onAnswer(const std::string& body) {
    if (body.empty()) return;  // also what a failed fetch gives
    const auto parts = splitText(body, "@@");
    // At least three pieces are needed, so "date@@notice" alone gives two and is ignored.
    if (parts.size() <= 2) return;
    if (parseDateTime(parts[0]) > parseDateTime(state_.dataDateText))
        toolkit_.messageBox(leadingCharacters(parts[1], UpdateNoticeCharacterLimit), MakerTitle);
}

}  // namespace tarnwick
