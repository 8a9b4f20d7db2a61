#pragma once

// The window program of the Linux service: the main window, its log, its
// links, the notification-area icon and the update check, as the program has
// them, with the lists, the settings, the rows and the data date of the
// service. Runs as the desktop user; intercepts nothing.

#include <cstdint>
#include <functional>
#include <string>

#include "app/program.h"
#include "platform/os_services.h"
#include "platform/toolkit.h"
#include "settings/settings.h"
#include "settings/update_checker.h"
#include "ui/main_window.h"
#include "ui/window_context.h"
#include "window/service_window.h"

namespace tarnwick {

// The program's options (onRow receives each row the window shows), and
// the way to the service.
struct WindowProgramOptions : ProgramOptions {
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

    MainWindow& mainWindow() { return mainWindow_; }
    ServiceWindow& service() { return service_; }

private:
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

// The window program's portable entry: runs its main window as every program
// does (runMainWindow); returns the exit code, 0.
int runWindowProgram(Toolkit& toolkit, OsServices& os, const WindowProgramOptions& options);

}  // namespace tarnwick
