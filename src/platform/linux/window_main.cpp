// The window of the filtering service on Linux, run by each desktop user:
// the Qt window toolkit and the Linux operating-system services, the
// service reached over its Unix socket, handed to the window program's
// portable entry. It intercepts nothing and needs no privilege.

#include <QApplication>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/linux/end_signals.h"
#include "platform/linux/linux_os_services.h"
#include "platform/linux/window_start.h"
#include "platform/linux/service/service_client.h"
#include "platform/linux/service/window_lock.h"
#include "platform/qt/qt_descriptor_watch.h"
#include "platform/qt/qt_toolkit.h"
#include "app/program.h"
#include "window/window_program.h"

int main(int argc, char** argv) {
    tarnwick::StartEnvironment start;
    if (!tarnwick::prepareWindowStart(start)) return 1;
    // On a Wayland desktop the window goes through XWayland: a Wayland
    // client can neither centre its window nor learn that it was minimised,
    // and the main window needs both. A platform named in the environment
    // (a test's offscreen one) is kept.
    const char* x = ::getenv("DISPLAY");
    if (!::getenv("QT_QPA_PLATFORM") && x && *x) ::setenv("QT_QPA_PLATFORM", "xcb", 1);

    // Any argument keeps the window hidden; Qt takes no options from the
    // command line.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("tarnwick"), nullptr};
    QApplication app(qtArgc, qtArgv);

    tarnwick::QtToolkit toolkit;
    tarnwick::QtDescriptorWatch descriptors;
    tarnwick::LinuxOsServicesOptions osOptions;
    osOptions.arguments = arguments;
    osOptions.environment = start.block.data();
    osOptions.postToGuiThread = [&toolkit](std::function<void()> fn) { toolkit.postToGuiThread(std::move(fn)); };
    tarnwick::LinuxOsServices os(std::move(osOptions));

    tarnwick::WindowLock lock;
    tarnwick::WindowProgramOptions options;
    options.onRow = tarnwick::printLogRow;
    options.claimWindow = [&lock] {
        lock = tarnwick::claimWindowLock(::getenv("XDG_RUNTIME_DIR"), ::getenv("XDG_SESSION_ID"), ::geteuid());
        return lock.claim != tarnwick::WindowClaim::HeldElsewhere;
    };
    options.open = [&descriptors](tarnwick::SessionEvents events) {
        tarnwick::ServiceClientOutcome outcome =
            tarnwick::openServiceSession(tarnwick::ServiceSocketPlace{}.path(), descriptors, std::move(events));
        tarnwick::ServiceOpening opening;
        opening.session = std::move(outcome.session);
        opening.reach = outcome.fault == tarnwick::ConnectFault::None           ? tarnwick::ServiceReach::Reached
                        : outcome.fault == tarnwick::ConnectFault::NotPermitted ? tarnwick::ServiceReach::NotPermitted
                                                                                : tarnwick::ServiceReach::NotRunning;
        return opening;
    };
    const int endSignals = tarnwick::catchEndSignals();
    options.onEndRequests = [&toolkit, endSignals](std::function<void()> end) {
        if (endSignals < 0) return;
        toolkit.watchReadable(endSignals, [endSignals, end] {
            tarnwick::drainEndSignals(endSignals);
            end();
            QCoreApplication::exit(0);
        });
    };
    const int exitCode = tarnwick::runWindowProgram(toolkit, os, options);
    if (endSignals >= 0) toolkit.unwatchReadable(endSignals);
    return exitCode;
}
