/*
 * Builds the window program and runs its main window. The ServiceWindow supplies the main window's
 * start and the handlers of its controls, while the settings and the update checker work on
 * strings and a counter that WindowProgram owns.
 */
#include "window/window_program.h"

namespace tarnwick {

namespace {

// Copies only the service's fields and points dataDate at the program's own member.
ServiceWindow::Options serviceOptions(const WindowProgramOptions& options, std::string* dataDate) {
    ServiceWindow::Options o;
    o.makerSite = options.makerSite;
    o.open = options.open;
    o.claimWindow = options.claimWindow;
    o.dataDate = dataDate;
    return o;
}

}  // namespace

// Members start in declaration order, so service_ exists before changes() is called for windows_
// and before mainWindow_ captures it.
WindowProgram::WindowProgram(Toolkit& toolkit, OsServices& os, const WindowProgramOptions& options)
    : service_(toolkit, os, serviceOptions(options, &dataDate_)),
      settings_(toolkit, os, SettingsState{unusedText_, unusedText_, updateFlag_}),
      updates_(toolkit, os, options.makerSite, UpdateCheckState{updateTicks_, dataDate_}),
      windows_{toolkit, os, options.makerSite, nullptr, service_.changes()},
      mainWindow_(windows_, settings_, updates_,
                  [this](Window& window, BlockLogSink& blockLog) { service_.start(window, blockLog); }) {
    // onRow receives each row the block log shows.
    mainWindow_.blockLog().alsoTo = options.onRow;
}

int runWindowProgram(Toolkit& toolkit, OsServices& os, const WindowProgramOptions& options) {
    WindowProgram program(toolkit, os, options);
    return runMainWindow(toolkit, program.mainWindow(), options.onEndRequests);
}

}  // namespace tarnwick
