#pragma once

#include <string>

#include "platform/os_services.h"
#include "platform/toolkit.h"

namespace tarnwick {

inline constexpr const char* ConfigSection = "quenmira";
inline constexpr const char* AutostartKey = "auto";
inline constexpr const char* UpdateKey = "update";
inline constexpr const char* RunValueName = "Tarnwick";
inline constexpr const char* AutostartCheckBox = "选择框1";
inline constexpr const char* UpdateCheckBox = "选择框2";
// Shown (title "Orvandel") when ticking 选择框1 writes no start-with-the-system
// value because others than the administrators can change the program.
inline constexpr const char* AutostartNotProtectedMessage =
    "程序所在的文件夹不是只有管理员才能修改，为了安全，没有设置开机自动启动（设置已保存）。"
    "请把程序安装到只有管理员才能修改的文件夹后再勾选此项。";

// The command line the system starts the program with: the quoted program
// path, then " /c", which keeps the main window hidden.
// appDir: the program's directory followed by one separator.
std::string autostartCommand(const std::string& appDir, OsServices& os);

// What the settings read and keep of the program's state.
struct SettingsState {
    const std::string& appDir;      // the program's directory followed by one separator
    const std::string& configPath;  // Config.ini
    std::string& updateFlag;        // the update setting as text; "0" is off
};

// The two settings in Config.ini and the start-with-the-system value. Keeps
// nothing of its own beyond the program's state it is handed. A value is off only when it
// is exactly "0". Failures are not reported, with one exception: a tick of
// 选择框1 whose value the platform refused for an unprotected program says so
// (the setting is saved all the same). At start that refusal stays silent,
// like every other failure there.
class Settings {
public:
    Settings(Toolkit& toolkit, OsServices& os, SettingsState state) : toolkit_(toolkit), os_(os), state_(state) {}

    void applyAutostartAtStart(Window& window);
    void applyUpdateAtStart(Window& window);
    // Click handlers: the box has already taken its new state.
    void onAutostartClicked(Window& window);
    void onUpdateClicked(Window& window);

private:
    Toolkit& toolkit_;
    OsServices& os_;
    SettingsState state_;
};

}  // namespace tarnwick
