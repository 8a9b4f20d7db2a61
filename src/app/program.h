#pragma once

#include <functional>
#include <string>

#include "app/app_context.h"
#include "app/app_state.h"
#include "data/list_codec.h"
#include "filter/block_log.h"
#include "platform/os_services.h"
#include "platform/packet_interceptor.h"
#include "platform/toolkit.h"
#include "ui/main_window.h"

namespace tarnwick {

struct ProgramOptions {
    // Also receives each log row.
    std::function<void(const BlockLogRow&)> onRow;
    // The maker's web site (scheme and host); the build's setting unless
    // replaced.
    std::string makerSite = defaultMakerSite();
};

// The whole program over a platform: state, interceptor, main window. The
// state is released on every way out, the interceptor destroyed first.
class Program {
public:
    Program(Toolkit& toolkit, OsServices& os, const PacketInterceptorFactory& createInterceptor,
            const ProgramOptions& options = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Loads the main window, whose created event runs the startup sequence.
    Window& start();
    // Runs the event loop until the main window has been closed.
    void run();

    AppState& state() { return state_; }
    AppContext& context() { return ctx_; }
    MainWindow& mainWindow() { return mainWindow_; }

private:
    AppState state_;
    ListCodec codec_;
    AppContext ctx_;
    MainWindow mainWindow_;
};

// The process entry: returns the exit code, 0.
int runProgram(Toolkit& toolkit, OsServices& os, const PacketInterceptorFactory& createInterceptor,
               const ProgramOptions& options = {});

}  // namespace tarnwick
