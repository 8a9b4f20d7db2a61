#include "window/window_program.h"

namespace tarnwick {

namespace {

ServiceWindow::Options serviceOptions(const WindowProgramOptions& options, std::string* dataDate) {
    ServiceWindow::Options o;
    o.makerSite = options.makerSite;
    o.open = options.open;
    o.claimWindow = options.claimWindow;
    o.dataDate = dataDate;
    return o;
}

}  // namespace

WindowProgram::WindowProgram(Toolkit& toolkit, OsServices& os, const WindowProgramOptions& options)
    : toolkit_(toolkit),
      service_(toolkit, os, serviceOptions(options, &dataDate_)),
      settings_(toolkit, os, SettingsState{unusedText_, unusedText_, updateFlag_}),
      updates_(toolkit, os, options.makerSite, UpdateCheckState{updateTicks_, dataDate_}),
      windows_{toolkit, os, options.makerSite, nullptr, service_.changes()},
      mainWindow_(windows_, settings_, updates_,
                  [this](Window& window, BlockLogSink& blockLog) { service_.start(window, blockLog); }) {
    mainWindow_.blockLog().alsoTo = options.onRow;
}

Window& WindowProgram::start() { return mainWindow_.load(); }

void WindowProgram::run() {
    Window* window = mainWindow_.window();
    if (window && !window->isClosed()) toolkit_.runEventLoop(*window);
}

int runWindowProgram(Toolkit& toolkit, OsServices& os, const WindowProgramOptions& options) {
    WindowProgram program(toolkit, os, options);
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

}  // namespace tarnwick
