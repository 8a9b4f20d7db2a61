#pragma once

namespace tarnwick {

// Catches SIGTERM, SIGINT and SIGHUP: each makes a byte readable on the
// descriptor returned (close-on-exec, not blocking), so that the GUI thread
// can end the program the ordinary way. -1 when they could not be caught.
int catchEndSignals();

// Reads away the bytes waiting on that descriptor.
void drainEndSignals(int fd);

}  // namespace tarnwick
