#pragma once

#include <string>

#include "app/app_context.h"
#include "platform/toolkit.h"

namespace tarnwick {

inline constexpr const char* ConfigSection = "quenmira";
inline constexpr const char* AutostartKey = "auto";
inline constexpr const char* UpdateKey = "update";
inline constexpr const char* RunValueName = "Tarnwick";
inline constexpr const char* AutostartCheckBox = "选择框1";
inline constexpr const char* UpdateCheckBox = "选择框2";

// The command line the system starts the program with: the quoted program
// path, then " /c", which keeps the main window hidden.
std::string autostartCommand(const AppState& state, OsServices& os);

// The two settings in Config.ini and the start-with-the-system value. Keeps
// nothing of its own beyond what AppState holds. A value is off only when it
// is exactly "0". No result of the platform is looked at.
class Settings {
public:
    explicit Settings(AppContext& ctx) : ctx_(ctx) {}

    void applyAutostartAtStart(Window& window);
    void applyUpdateAtStart(Window& window);
    // Click handlers: the box has already taken its new state.
    void onAutostartClicked(Window& window);
    void onUpdateClicked(Window& window);

private:
    AppContext& ctx_;
};

}  // namespace tarnwick
