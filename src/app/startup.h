#pragma once

#include <string>

#include "app/app_context.h"
#include "filter/block_log.h"
#include "platform/toolkit.h"
#include "settings/settings.h"

namespace tarnwick {

inline constexpr const char* AlreadyRunningMessage = "软件已经运行，不要重复运行本软件！";
inline constexpr const char* InstallFailedMessage = "网络服务安装失败，请检查程序的完整性。！";
inline constexpr const char* StartFailedMessage = "软件打开失败，请检查程序的完整性。";
inline constexpr const char* TrayTooltip = "广告屏蔽器正在运行中";
inline constexpr const char* StatusTextPrefix = "当前软件版本V1.2 数据更新时间:";
inline constexpr const char* ProviderFileName = "ESPI11.dll";
inline constexpr const char* DatabaseFileName = "quenmira.db";

// The main window's created event: decides visibility, refuses a second
// instance, applies the settings, loads the data, starts interception (its
// packets go to `blockLog`) and sets up the window. Ends by closing the
// window when it refuses or fails.
void runStartup(AppContext& ctx, Window& mainWindow, Settings& settings, BlockLogSink& blockLog);

// Tells the user, opens the maker's help page and closes the main window.
void failStartup(AppContext& ctx, Window& mainWindow, const std::string& message);

}  // namespace tarnwick
