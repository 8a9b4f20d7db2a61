#include "settings/update_checker.h"

#include "settings/date_time.h"

namespace tarnwick {

std::vector<std::string> splitText(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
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
        pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
}

void UpdateChecker::onTick(Window& window) {
    ++ctx_.state.updateTickCount;
    if (ctx_.state.updateTickCount < UpdateTickLimit) return;
    window.setTimerInterval(UpdateTimer, 0);
    ctx_.state.updateTickCount = 0;
    checkNow(window);
}

void UpdateChecker::checkNow(Window& window) {
    std::weak_ptr<UpdateChecker*> alive = alive_;
    Window* windowSeen = &window;
    ctx_.os.httpGet(ctx_.makerSite + UpdateFilePath, UpdateFetchTimeout,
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
    if (parts.size() <= 2) return;
    if (parseDateTime(parts[0]) > parseDateTime(ctx_.state.dataDateText))
        ctx_.toolkit.messageBox(parts[1], MakerTitle);
}

}  // namespace tarnwick
