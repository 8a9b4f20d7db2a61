#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filter/block_log.h"
#include "platform/toolkit.h"
#include "settings/settings.h"
#include "settings/update_checker.h"
#include "ui/window_context.h"

namespace tarnwick {

inline constexpr const char* BlockLogControl = "超级列表框1";
inline constexpr const char* StatusBarControl = "状态条1";

// The menu of a log row. Allow and block name the row's host (shown with
// control characters escaped and cut to MenuHostBytes); for a row that an
// ad file pattern decided they say that the whole site is meant.
std::string allowSiteItem(std::string_view host, bool byPath);
std::string blockSiteItem(std::string_view host, bool byPath);
inline constexpr const char* CopyRowItem = "复制此行";
inline constexpr std::size_t MenuHostBytes = 64;

// What each row of the log is about, beside its four columns: the host and
// whether the row went by the request's path. Kept compactly, as the rows
// are: the log grows for the life of the window, and its rows name the same
// few hosts again and again.
class RowHosts {
public:
    void append(std::string_view host, bool byPath);
    std::size_t size() const { return rows_.size(); }
    // Empty for a row it does not have.
    std::string_view host(std::size_t row) const;
    bool byPath(std::size_t row) const;
    // Bytes held, for measuring.
    std::size_t bytesUsed() const;

    // Hosts are shared between rows while fewer than this many distinct
    // ones have been seen; beyond, each new one is kept once per row.
    static constexpr std::size_t SharedHostsLimit = 16384;

private:
    std::string bytes_;
    // Per row: offset into bytes_ << 24 | length, and the top bit for byPath.
    std::vector<std::uint64_t> rows_;
    std::unordered_map<std::string, std::uint64_t> shared_;
};

// The log rows go to the report list of the main window and, when set, to
// one more receiver. The host of each row is kept by its row number.
class WindowBlockLog : public BlockLogSink {
public:
    void appendRow(const BlockLogRow& row) override;
    const RowHosts& hosts() const { return hosts_; }

    Window* window = nullptr;
    std::function<void(const BlockLogRow&)> alsoTo;

private:
    RowHosts hosts_;
};

// What the main window's created event runs, handed in by the program: the
// startup, given the window and the log that intercepted packets go to. It
// may close the window.
using MainWindowStartup = std::function<void(Window& window, BlockLogSink& blockLog)>;

// The program's start window: the block log, the settings, the links, the
// status bar and the notification-area behaviour. Owns its window once it is
// loaded.
class MainWindow {
public:
    MainWindow(WindowContext& ctx, Settings& settings, UpdateChecker& updates, MainWindowStartup startup)
        : ctx_(ctx), settings_(settings), updates_(updates), startup_(std::move(startup)) {}

    // Loads the window hidden; its created event runs the startup.
    // Returns the window, which may already be closed when the startup ended.
    Window& load();
    Window* window() { return window_.get(); }

    FormEvents events();

    void layout(Window& window);
    void onMoved(Window& window);
    void onTrayIconEvent(Window& window, int kind);
    void openRulesWindow(Window& window);
    void openMakerPage(const std::string& page);
    // The menu of a log row: allow or block the row's site (one change of
    // both lists), or copy the row as one tab-separated line.
    void onLogRowMenu(Window& window, const RowContextEvent& event);

    Settings& settings() { return settings_; }
    UpdateChecker& updates() { return updates_; }
    WindowBlockLog& blockLog() { return blockLog_; }

private:
    WindowContext& ctx_;
    Settings& settings_;
    UpdateChecker& updates_;
    MainWindowStartup startup_;
    WindowBlockLog blockLog_;
    // The links open no rules window while the startup runs (it loads the
    // lists that the window edits) or while one is open already (a click
    // can arrive while it loads, before it is modal).
    bool startupRunning_ = false;
    bool rulesWindowOpen_ = false;
    // A row's menu is open or its change of the lists runs: no second one,
    // and no rules window, until it has ended.
    bool rowMenuBusy_ = false;
    // Last, so that the window goes before the handlers' objects.
    std::unique_ptr<Window> window_;
};

}  // namespace tarnwick
