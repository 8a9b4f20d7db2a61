#include "app/program.h"

#include <cstdio>

#include "app/lifecycle.h"
#include "app/startup.h"

namespace tarnwick {

Program::Program(Toolkit& toolkit, OsServices& os, const PacketInterceptorFactory& createInterceptor,
                 const ProgramOptions& options)
    : ctx_{state_, toolkit, os, codec_, options.makerSite},
      settings_(toolkit, os, SettingsState{state_.appDir, state_.configPath, state_.updateFlag}),
      updates_(toolkit, os, options.makerSite, UpdateCheckState{state_.updateTickCount, state_.dataDateText}),
      windows_{toolkit, os, options.makerSite, [this] { return customRuleStore(ctx_); }},
      mainWindow_(windows_, settings_, updates_,
                  [this](Window& window, BlockLogSink& blockLog) { runStartup(ctx_, window, settings_, blockLog); }) {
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
    bool endAsked = false;
    if (options.onEndRequests) {
        options.onEndRequests([&program, &endAsked] {
            endAsked = true;
            if (Window* window = program.mainWindow().window()) window->close();
        });
    }
    Window& mainWindow = program.start();
    if (endAsked) mainWindow.close();  // asked while the startup ran
    program.run();
    return 0;
}

void printLogRow(const BlockLogRow& row) {
    // The rows show control bytes escaped already; a tab or line break in a
    // cell would still become a space.
    std::string line;
    for (const std::string* cell : {&row.time, &row.caller, &row.content, &row.status}) {
        if (!line.empty()) line += '\t';
        for (char c : *cell) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tarnwick
