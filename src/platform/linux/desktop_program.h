#pragma once

// What both Linux programs with a window (the service's window, the
// one-process program) build before their own parts, in one place: the
// start prepared (window_start.h), the Qt application, the Qt toolkit, the
// Linux operating-system services, and the end signals.

#include <functional>

#include "platform/linux/linux_os_services.h"
#include "platform/qt/qt_toolkit.h"

namespace tarnwick {

struct DesktopProgramOptions {
    // On a Wayland desktop (a display named in DISPLAY too), the window goes
    // through XWayland unless the environment names a platform.
    bool throughXWayland = false;
};

// Hands the program's `end` function on (ProgramOptions::onEndRequests).
using EndRequestHook = std::function<void(std::function<void()> end)>;

// The program's own part: builds what only it has over the toolkit and the
// services and runs it; returns the exit code.
using DesktopProgramBody = std::function<int(QtToolkit& toolkit, LinuxOsServices& os, EndRequestHook onEndRequests)>;

// Prepares the start, then makes the Qt application (which takes no options
// from the command line), the toolkit and the services (with the arguments
// and the environment as started; any argument keeps the window hidden) and
// runs `body`. SIGTERM, SIGINT and SIGHUP, through the hook, end the
// program the ordinary way and every event loop after. Returns the body's
// exit code, or 1 when the start was refused.
int runDesktopProgram(int argc, char** argv, const DesktopProgramOptions& options, const DesktopProgramBody& body);

}  // namespace tarnwick
