// The desktop program: the Qt window toolkit, the Linux operating system
// services and the packet interception component, handed to the program.

#include <QApplication>
#include <QStringList>

#include <cstdio>
#include <string>
#include <vector>

#include "app/program.h"
#include "platform/linux/linux_os_services.h"
#include "platform/qt/qt_toolkit.h"

#if TARNWICK_NETFILTER_INTERCEPTION
#include "platform/linux/netfilter/netfilter_interceptor.h"
#else
#include "platform/memory/memory_interceptor.h"
#endif

namespace {

// One log row as one line on standard output; tabs and line breaks inside a
// cell (the content comes from the network) become spaces.
void printRow(const tarnwick::BlockLogRow& row) {
    std::string line;
    for (const std::string* cell : {&row.time, &row.caller, &row.content, &row.status}) {
        if (!line.empty()) line += '\t';
        for (char c : *cell) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);

    // Qt has taken its own options (-platform and the like) out already.
    std::vector<std::string> arguments;
    const QStringList all = QCoreApplication::arguments();
    for (qsizetype i = 1; i < all.size(); ++i) arguments.push_back(all[i].toLocal8Bit().toStdString());

    tarnwick::QtToolkit toolkit;
    tarnwick::LinuxOsServicesOptions osOptions;
    osOptions.arguments = arguments;
    osOptions.postToGuiThread = [&toolkit](std::function<void()> fn) { toolkit.postToGuiThread(std::move(fn)); };
    tarnwick::LinuxOsServices os(std::move(osOptions));

#if TARNWICK_NETFILTER_INTERCEPTION
    const std::string programDirectory = os.programDirectory();
    tarnwick::PacketInterceptorFactory createInterceptor = [&toolkit, programDirectory] {
        return tarnwick::createNetfilterInterceptor(toolkit, programDirectory);
    };
#else
    auto script = std::make_shared<tarnwick::MemoryInterceptorScript>();
    tarnwick::PacketInterceptorFactory createInterceptor = tarnwick::memoryInterceptorFactory(script);
#endif

    tarnwick::ProgramOptions options;
    options.onRow = printRow;
    return tarnwick::runProgram(toolkit, os, createInterceptor, options);
}
