// The desktop program on Linux: the Qt window toolkit, the Linux operating
// system services and the packet interception component, handed to the
// program's portable entry.

#include <QApplication>

#include <unistd.h>

#include <string>
#include <vector>

#include "app/program.h"
#include "platform/linux/end_signals.h"
#include "platform/linux/linux_os_services.h"
#include "platform/linux/window_start.h"
#include "platform/qt/qt_toolkit.h"

#if TARNWICK_NETFILTER_INTERCEPTION
#include "platform/linux/netfilter/netfilter_interceptor.h"
#else
#include "platform/memory/memory_interceptor.h"
#endif

int main(int argc, char** argv) {
    tarnwick::StartEnvironment start;
    if (!tarnwick::prepareWindowStart(start)) return 1;

    // Every argument counts (-style, -platform and the like too): any
    // argument keeps the window hidden.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Qt takes no options from the command line (-platformpluginpath and the
    // like): started through pkexec, the arguments are the desktop user's,
    // and the program runs as root.
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("tarnwick"), nullptr};
    QApplication app(qtArgc, qtArgv);

    tarnwick::QtToolkit toolkit;
    tarnwick::LinuxOsServicesOptions osOptions;
    osOptions.arguments = arguments;
    osOptions.environment = start.block.data();
    osOptions.postToGuiThread = [&toolkit](std::function<void()> fn) { toolkit.postToGuiThread(std::move(fn)); };
    tarnwick::LinuxOsServices os(std::move(osOptions));

#if TARNWICK_NETFILTER_INTERCEPTION
    const std::string programDirectory = os.programDirectory();
    const tarnwick::PacketInterceptorFactory createInterceptor = [&toolkit, programDirectory] {
        return tarnwick::createNetfilterInterceptor(toolkit, programDirectory);
    };
#else
    auto script = std::make_shared<tarnwick::MemoryInterceptorScript>();
    const tarnwick::PacketInterceptorFactory createInterceptor = tarnwick::memoryInterceptorFactory(script);
#endif

    tarnwick::ProgramOptions options;
    options.onRow = tarnwick::printLogRow;
    // SIGTERM, SIGINT and SIGHUP end the program the ordinary way, so that
    // its clean-up runs (the interception component lets go of its queue;
    // its rules stay installed and let traffic through while no reader is
    // bound).
    const int endSignals = tarnwick::catchEndSignals();
    options.onEndRequests = [&toolkit, endSignals](std::function<void()> end) {
        if (endSignals < 0) return;
        toolkit.watchReadable(endSignals, [endSignals, end] {
            tarnwick::drainEndSignals(endSignals);
            end();
            // Ends the loops of open dialogs too (a message box waiting for
            // OK), and every loop after them returns at once.
            QCoreApplication::exit(0);
        });
    };
    const int exitCode = tarnwick::runProgram(toolkit, os, createInterceptor, options);
    if (endSignals >= 0) toolkit.unwatchReadable(endSignals);
    return exitCode;
}
