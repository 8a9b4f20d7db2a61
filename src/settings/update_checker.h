#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_services.h"
#include "platform/toolkit.h"

namespace tarnwick {

inline constexpr int UpdateTickLimit = 300;
inline constexpr int UpdateTimerInterval = 1000;  // milliseconds
// The fetch gives up after this long and counts as failed.
inline constexpr int UpdateFetchTimeout = 15000;  // milliseconds
inline constexpr const char* UpdateTimer = "时钟1";
inline constexpr const char* UpdateFilePath = "/UploadFiles/Soft/614.txt";
// The notice shows at most this many characters of the announcement.
inline constexpr std::size_t UpdateNoticeCharacterLimit = 2000;

// Splits at every occurrence of the delimiter. The empty text gives no
// pieces; a delimiter at the very end gives a last, empty piece.
std::vector<std::string> splitText(const std::string& text, const std::string& delimiter);

// The first `count` characters of a UTF-8 text, never a part of one. A first
// byte of a sequence takes with it the continuation bytes that follow it, up
// to the length it announces; any other byte counts as one character.
std::string leadingCharacters(const std::string& text, std::size_t count);

// The update file's address: always https, on the host (and port) of the
// maker's web site whatever its scheme.
std::string updateFileAddress(const std::string& makerSite);

// Once per run, at the 300th tick of the update timer, asks the maker's web
// site for the newest data date and tells the user when it is later than the
// loaded database's.
// What the check reads and keeps of the program's state.
struct UpdateCheckState {
    std::int32_t& updateTickCount;     // ticks counted towards the check
    const std::string& dataDateText;  // the loaded database's date
};

class UpdateChecker {
public:
    // makerSite: scheme and host of the maker's web site.
    UpdateChecker(Toolkit& toolkit, OsServices& os, std::string makerSite, UpdateCheckState state)
        : toolkit_(toolkit), os_(os), makerSite_(std::move(makerSite)), state_(state) {}

    void onTick(Window& window);
    // Starts the fetch and returns at once; the answer is judged on the GUI
    // thread when it comes, and dropped when the window is gone by then.
    void checkNow(Window& window);

private:
    void onAnswer(const std::string& body);

    Toolkit& toolkit_;
    OsServices& os_;
    std::string makerSite_;
    UpdateCheckState state_;
    // Answers that come after this checker is gone find the token expired.
    std::shared_ptr<UpdateChecker*> alive_ = std::make_shared<UpdateChecker*>(this);
};

}  // namespace tarnwick
