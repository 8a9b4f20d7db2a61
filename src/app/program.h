#pragma once

#include <functional>
#include <string>

#include "app/app_context.h"
#include "app/app_state.h"
#include "data/list_codec.h"
#include "filter/block_log.h"
#include "platform/os_services.h"
#include "platform/packet_interceptor.h"
#include "platform/toolkit.h"
#include "settings/maker_site.h"
#include "settings/settings.h"
#include "settings/update_checker.h"
#include "ui/main_window.h"
#include "ui/window_context.h"

namespace tarnwick {

// What a platform's entry chooses beside its backends.
struct ProgramOptions {
    // Also receives each log row.
    std::function<void(const BlockLogRow&)> onRow;
    // The maker's web site (scheme and host); the build's setting unless
    // replaced.
    std::string makerSite = defaultMakerSite();
    // Called once, before the main window loads, with the function that
    // ends the program the ordinary way: it closes the main window (asked
    // while the startup runs, once the startup has ended), so the event loop
    // ends and the state is released. The platform calls it when it is
    // asked from outside to end (a signal).
    std::function<void(std::function<void()> end)> onEndRequests;
};

// How every program with a main window runs it (this program, and the window
// of the Linux service): hands `onEndRequests` (when set) the function that
// ends the program the ordinary way, loads the main window, whose created
// event runs the program's startup, and runs the event loop until the window
// has closed. An end asked while the startup ran closes the window once it
// has loaded. Returns the exit code, 0.
int runMainWindow(Toolkit& toolkit, MainWindow& mainWindow,
                  const std::function<void(std::function<void()> end)>& onEndRequests);

// Runs the event loop until the main window has closed; returns at once when
// it is not open.
void runUntilClosed(Toolkit& toolkit, MainWindow& mainWindow);

// The whole program over a platform: state, interceptor, settings, update
// check and main window, whose created event runs the startup. The state is
// released on every way out, the interceptor destroyed first.
class Program {
public:
    Program(Toolkit& toolkit, OsServices& os, const PacketInterceptorFactory& createInterceptor,
            const ProgramOptions& options = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Loads the main window, whose created event runs the startup sequence.
    Window& start();
    // Runs the event loop until the main window has been closed.
    void run();

    AppState& state() { return state_; }
    AppContext& context() { return ctx_; }
    MainWindow& mainWindow() { return mainWindow_; }

private:
    AppState state_;
    ListCodec codec_;
    AppContext ctx_;
    Settings settings_;
    UpdateChecker updates_;
    WindowContext windows_;
    MainWindow mainWindow_;
};

// The process entry, portable: the platform's entry builds the window
// toolkit, the operating-system services and the interception component's
// factory and hands them in. Runs the program until its main window has
// closed; returns the exit code, 0.
int runProgram(Toolkit& toolkit, OsServices& os, const PacketInterceptorFactory& createInterceptor,
               const ProgramOptions& options = {});

// One log row as one line on standard output (rowLine), flushed at once.
void printLogRow(const BlockLogRow& row);

}  // namespace tarnwick
