#include "app/program.h"

#include "app/lifecycle.h"

namespace tarnwick {

Program::Program(Toolkit& toolkit, OsServices& os, const PacketInterceptorFactory& createInterceptor,
                 const ProgramOptions& options)
    : ctx_{state_, toolkit, os, codec_, options.makerSite}, mainWindow_(ctx_) {
    initAppState(state_, createInterceptor);
    codec_.processPendingEvents = [&toolkit] { toolkit.processPendingEvents(); };
    mainWindow_.blockLog().alsoTo = options.onRow;
}

Program::~Program() {
    // The interceptor goes before the window and the handlers it calls.
    releaseAppState(state_);
}

Window& Program::start() { return mainWindow_.load(); }

void Program::run() {
    Window* window = mainWindow_.window();
    if (window && !window->isClosed()) ctx_.toolkit.runEventLoop(*window);
}

int runProgram(Toolkit& toolkit, OsServices& os, const PacketInterceptorFactory& createInterceptor,
               const ProgramOptions& options) {
    Program program(toolkit, os, createInterceptor, options);
    program.start();
    program.run();
    return 0;
}

}  // namespace tarnwick
