#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "platform/toolkit.h"

namespace tarnwick {

inline constexpr int UpdateTickLimit = 300;
inline constexpr int UpdateTimerInterval = 1000;  // milliseconds
// The fetch gives up after this long and counts as failed.
inline constexpr int UpdateFetchTimeout = 15000;  // milliseconds
inline constexpr const char* UpdateTimer = "时钟1";
inline constexpr const char* UpdateFilePath = "/UploadFiles/Soft/614.txt";

// Splits at every occurrence of the delimiter. The empty text gives no
// pieces; a delimiter at the very end gives a last, empty piece.
std::vector<std::string> splitText(const std::string& text, const std::string& delimiter);

// Once per run, at the 300th tick of the update timer, asks the maker's web
// site for the newest data date and tells the user when it is later than the
// loaded database's.
class UpdateChecker {
public:
    explicit UpdateChecker(AppContext& ctx) : ctx_(ctx) {}

    void onTick(Window& window);
    // Starts the fetch and returns at once; the answer is judged on the GUI
    // thread when it comes, and dropped when the window is gone by then.
    void checkNow(Window& window);

private:
    void onAnswer(const std::string& body);

    AppContext& ctx_;
    // Answers that come after this checker is gone find the token expired.
    std::shared_ptr<UpdateChecker*> alive_ = std::make_shared<UpdateChecker*>(this);
};

}  // namespace tarnwick
