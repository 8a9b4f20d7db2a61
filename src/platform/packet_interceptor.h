#pragma once

#include <functional>
#include <memory>
#include <string>

#include "filter/decision.h"
#include "platform/intercepted_packet.h"

namespace tarnwick {

// The packet event: called on the GUI thread, one packet at a time; the
// returned decision is applied to the packet.
using PacketEventHandler =
    std::function<Decision(const InterceptedConnection&, const InterceptedPacket&)>;

// The packet interception component. Its network service is installed into
// the operating system's network stack from a provider file and stays
// installed after the process ends.
class PacketInterceptor {
public:
    virtual ~PacketInterceptor() = default;  // destroy
    virtual bool isInstalled() = 0;
    virtual bool install(const std::string& providerFilePath) = 0;
    // Starts interception: from then on every intercepted packet raises the
    // handler, on the GUI thread. False when interception cannot start.
    virtual bool start(PacketEventHandler onPacket) = 0;
};

// create
using PacketInterceptorFactory = std::function<std::unique_ptr<PacketInterceptor>()>;

}  // namespace tarnwick
