#include "platform/linux/desktop_program.h"

#include <QApplication>

#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/linux/end_signals.h"
#include "platform/linux/window_start.h"

namespace tarnwick {

int runDesktopProgram(int argc, char** argv, const DesktopProgramOptions& options, const DesktopProgramBody& body) {
    StartEnvironment start;
    if (!prepareWindowStart(start)) return 1;
    if (options.throughXWayland) {
        // A Wayland client can neither centre its window nor learn that it
        // was minimised, and the main window needs both. A platform named in
        // the environment (a test's offscreen one) is kept.
        const char* x = ::getenv("DISPLAY");
        if (!::getenv("QT_QPA_PLATFORM") && x && *x) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }

    // Every argument counts (-style, -platform and the like too): any
    // argument keeps the window hidden.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Qt takes no options from the command line (-platformpluginpath and the
    // like): started through pkexec, the arguments are the desktop user's,
    // and the program runs as root.
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("tarnwick"), nullptr};
    QApplication app(qtArgc, qtArgv);

    QtToolkit toolkit;
    LinuxOsServicesOptions osOptions;
    osOptions.arguments = arguments;
    osOptions.environment = start.block.data();
    osOptions.postToGuiThread = [&toolkit](std::function<void()> fn) { toolkit.postToGuiThread(std::move(fn)); };
    LinuxOsServices os(std::move(osOptions));

    // The end signals end the program the ordinary way, so that its
    // clean-up runs.
    const int endSignals = catchEndSignals();
    const EndRequestHook onEndRequests = [&toolkit, endSignals](std::function<void()> end) {
        if (endSignals < 0) return;
        toolkit.watchReadable(endSignals, [endSignals, end] {
            drainEndSignals(endSignals);
            end();
            // Ends the loops of open dialogs too (a message box waiting for
            // OK), and every loop after them returns at once.
            QCoreApplication::exit(0);
        });
    };
    const int exitCode = body(toolkit, os, onEndRequests);
    if (endSignals >= 0) toolkit.unwatchReadable(endSignals);
    return exitCode;
}

}  // namespace tarnwick
