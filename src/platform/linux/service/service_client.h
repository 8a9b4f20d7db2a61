#pragma once

// A window's session with the service over its Unix socket, served by an
// event loop's descriptor watches. Nothing here waits: the connect, the
// hello and every operation go as far as the socket takes them, and the
// rest when the loop says it can.

#include <memory>
#include <string>

#include "platform/linux/service/descriptor_loop.h"
#include "platform/linux/service/service_socket.h"
#include "service/service_session.h"

namespace tarnwick {

struct ServiceClientOutcome {
    std::unique_ptr<ServiceSession> session;  // connected; the hello is on its way
    ConnectFault fault = ConnectFault::None;
};

// Connects to the socket at `path` and starts a session on it. The loop
// must outlive the session (its connection leaves the loop when it goes).
ServiceClientOutcome openServiceSession(const std::string& path, DescriptorWatch& watch, SessionEvents events);

}  // namespace tarnwick
