#include "platform/linux/service/service_client.h"

#include <utility>

namespace tarnwick {

ServiceClientOutcome openServiceSession(const std::string& path, DescriptorWatch& watch, SessionEvents events) {
    ConnectOutcome connected = connectToService(path);
    if (connected.fault != ConnectFault::None) return {nullptr, connected.fault};
    auto connection = std::make_unique<SocketConnection>(std::move(connected.fd), watch);
    SocketConnection& socket = *connection;
    ServiceClientOutcome outcome;
    outcome.session = std::make_unique<ServiceSession>(std::move(connection), std::move(events));
    // The loop calls these only from its next round on, when the session
    // stands; the connection goes with the session and leaves the loop.
    ServiceSession* session = outcome.session.get();
    socket.setHandlers([session] { session->onReadable(); }, [session] { session->onWritable(); });
    return outcome;
}

}  // namespace tarnwick
