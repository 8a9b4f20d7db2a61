// The window of the filtering service on Linux, run by each desktop user:
// the Qt window toolkit and the Linux operating-system services, the
// service reached over its Unix socket, handed to the window program's
// portable entry. It intercepts nothing and needs no privilege.

#include <stdlib.h>
#include <unistd.h>

#include "platform/linux/desktop_program.h"
#include "platform/linux/service/service_client.h"
#include "platform/linux/service/window_lock.h"
#include "platform/qt/qt_descriptor_watch.h"
#include "app/program.h"
#include "window/window_program.h"

int main(int argc, char** argv) {
    tarnwick::DesktopProgramOptions start;
    // On a Wayland desktop the window goes through XWayland.
    start.throughXWayland = true;
    return tarnwick::runDesktopProgram(
        argc, argv, start,
        [](tarnwick::QtToolkit& toolkit, tarnwick::LinuxOsServices& os, tarnwick::EndRequestHook onEndRequests) {
            tarnwick::QtDescriptorWatch descriptors;
            tarnwick::WindowLock lock;
            tarnwick::WindowProgramOptions options;
            options.onRow = tarnwick::printLogRow;
            options.claimWindow = [&lock] {
                lock = tarnwick::claimWindowLock(::getenv("XDG_RUNTIME_DIR"), ::getenv("XDG_SESSION_ID"),
                                                 ::geteuid());
                return lock.claim != tarnwick::WindowClaim::HeldElsewhere;
            };
            options.open = [&descriptors](tarnwick::SessionEvents events) {
                tarnwick::ServiceClientOutcome outcome = tarnwick::openServiceSession(
                    tarnwick::ServiceSocketPlace{}.path(), descriptors, std::move(events));
                tarnwick::ServiceOpening opening;
                opening.session = std::move(outcome.session);
                opening.reach = outcome.fault == tarnwick::ConnectFault::None ? tarnwick::ServiceReach::Reached
                                : outcome.fault == tarnwick::ConnectFault::NotPermitted
                                    ? tarnwick::ServiceReach::NotPermitted
                                    : tarnwick::ServiceReach::NotRunning;
                return opening;
            };
            options.onEndRequests = std::move(onEndRequests);
            return tarnwick::runWindowProgram(toolkit, os, options);
        });
}
