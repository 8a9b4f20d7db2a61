#pragma once

// The window program of the Linux service: the main window, its log, its
// links, the notification-area icon and the update check, as the program has
// them, with the lists, the settings, the rows and the data date of the
// service. Runs as the desktop user; intercepts nothing.

#include <cstdint>
#include <functional>
#include <string>

#include "filter/block_log.h"
#include "platform/os_services.h"
#include "platform/toolkit.h"
#include "settings/maker_site.h"
#include "settings/settings.h"
#include "settings/update_checker.h"
#include "ui/main_window.h"
#include "ui/window_context.h"
#include "window/service_window.h"

namespace tarnwick {

struct WindowProgramOptions {
    // Also receives each row the window shows.
    std::function<void(const BlockLogRow&)> onRow;
    std::string makerSite = defaultMakerSite();
    // As the program's: the platform calls `end` when it is asked from
    // outside to end (a signal).
    std::function<void(std::function<void()> end)> onEndRequests;
    // The way to the service, and the claim of this desktop session's one
    // window.
    ServiceOpener open;
    WindowClaimer claimWindow;
};

class WindowProgram {
public:
    WindowProgram(Toolkit& toolkit, OsServices& os, const WindowProgramOptions& options);
    WindowProgram(const WindowProgram&) = delete;
    WindowProgram& operator=(const WindowProgram&) = delete;

    Window& start();
    void run();

    MainWindow& mainWindow() { return mainWindow_; }
    ServiceWindow& service() { return service_; }

private:
    Toolkit& toolkit_;
    // What the update check compares and counts; the settings' state is
    // never read (the service keeps the settings).
    std::string dataDate_;
    std::int32_t updateTicks_ = 0;
    std::string unusedText_;
    std::string updateFlag_;
    ServiceWindow service_;
    Settings settings_;
    UpdateChecker updates_;
    WindowContext windows_;
    MainWindow mainWindow_;
};

// The window program's portable entry: runs until its main window has
// closed; returns the exit code, 0.
int runWindowProgram(Toolkit& toolkit, OsServices& os, const WindowProgramOptions& options);

}  // namespace tarnwick
