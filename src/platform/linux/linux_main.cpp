// The desktop program on Linux: the Qt window toolkit, the Linux operating
// system services and the packet interception component, handed to the
// program's portable entry.

#include <memory>
#include <string>

#include "app/program.h"
#include "platform/linux/desktop_program.h"

#if TARNWICK_NETFILTER_INTERCEPTION
#include "platform/linux/netfilter/netfilter_interceptor.h"
#else
#include "platform/memory/memory_interceptor.h"
#endif

int main(int argc, char** argv) {
    return tarnwick::runDesktopProgram(
        argc, argv, {},
        [](tarnwick::QtToolkit& toolkit, tarnwick::LinuxOsServices& os, tarnwick::EndRequestHook onEndRequests) {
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
            // The end signals end the program the ordinary way, so that its
            // clean-up runs (the interception component lets go of its
            // queue; its rules stay installed and let traffic through while
            // no reader is bound).
            options.onEndRequests = std::move(onEndRequests);
            return tarnwick::runProgram(toolkit, os, createInterceptor, options);
        });
}
