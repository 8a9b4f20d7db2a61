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

void Program::run() { runUntilClosed(ctx_.toolkit, mainWindow_); }

int runMainWindow(Toolkit& toolkit, MainWindow& mainWindow,
                  const std::function<void(std::function<void()> end)>& onEndRequests) {
    bool endAsked = false;
    if (onEndRequests) {
        onEndRequests([&mainWindow, &endAsked] {
            endAsked = true;
            if (Window* window = mainWindow.window()) window->close();
        });
    }
    Window& window = mainWindow.load();
    if (endAsked) window.close();  // asked while the startup ran
    runUntilClosed(toolkit, mainWindow);
    return 0;
}

void runUntilClosed(Toolkit& toolkit, MainWindow& mainWindow) {
    Window* window = mainWindow.window();
    if (window && !window->isClosed()) toolkit.runEventLoop(*window);
}

int runProgram(Toolkit& toolkit, OsServices& os, const PacketInterceptorFactory& createInterceptor,
               const ProgramOptions& options) {
    Program program(toolkit, os, createInterceptor, options);
    return runMainWindow(toolkit, program.mainWindow(), options.onEndRequests);
}

void printLogRow(const BlockLogRow& row) {
    const std::string line = rowLine(row);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tarnwick
