#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app_context.h"
#include "filter/block_log.h"
#include "platform/toolkit.h"
#include "settings/settings.h"
#include "settings/update_checker.h"

namespace tarnwick {

inline constexpr const char* BlockLogControl = "超级列表框1";
inline constexpr const char* StatusBarControl = "状态条1";

// The log rows go to the report list of the main window and, when set, to
// one more receiver.
class WindowBlockLog : public BlockLogSink {
public:
    void appendRow(const BlockLogRow& row) override;

    Window* window = nullptr;
    std::function<void(const BlockLogRow&)> alsoTo;
};

// The program's start window: the block log, the settings, the links, the
// status bar and the notification-area behaviour. Owns its window once it is
// loaded.
class MainWindow {
public:
    explicit MainWindow(AppContext& ctx) : ctx_(ctx), settings_(ctx), updates_(ctx) {}

    // Loads the window hidden; its created event runs the startup sequence.
    // Returns the window, which may already be closed when the startup ended.
    Window& load();
    Window* window() { return window_.get(); }

    FormEvents events();

    void layout(Window& window);
    void onMoved(Window& window);
    void onTrayIconEvent(Window& window, int kind);
    void openRulesWindow(Window& window);
    void openMakerPage(const std::string& page);

    Settings& settings() { return settings_; }
    UpdateChecker& updates() { return updates_; }
    WindowBlockLog& blockLog() { return blockLog_; }

private:
    AppContext& ctx_;
    Settings settings_;
    UpdateChecker updates_;
    WindowBlockLog blockLog_;
    // The links open no rules window while the startup runs (it loads the
    // lists that the window edits) or while one is open already (a click
    // can arrive while it loads, before it is modal).
    bool startupRunning_ = false;
    bool rulesWindowOpen_ = false;
    // Last, so that the window goes before the handlers' objects.
    std::unique_ptr<Window> window_;
};

}  // namespace tarnwick
