#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/memory/call_log.h"
#include "platform/packet_interceptor.h"

namespace tarnwick {

// What the test scripts and reads of the in-memory interceptors; shared by
// the factory and every interceptor it creates.
struct MemoryInterceptorScript {
    bool installed = true;       // the network service is already there
    bool installSucceeds = true;
    bool startSucceeds = true;

    SharedCallLog log = std::make_shared<CallLog>();
    int created = 0;
    int destroyed = 0;
    PacketEventHandler handler;  // set by a successful start, cleared on destroy
    // Runs right after a successful start, as packets that are waiting the
    // moment interception begins would.
    std::function<void()> onStarted;

    // Raises one packet event as the component would; nothing without a
    // started, living interceptor.
    std::optional<Decision> raise(const std::string& packetText, const std::string& caller = "browser");
};

class MemoryInterceptor : public PacketInterceptor {
public:
    explicit MemoryInterceptor(std::shared_ptr<MemoryInterceptorScript> script);
    ~MemoryInterceptor() override;
    bool isInstalled() override;
    bool install(const std::string& providerFilePath) override;
    bool start(PacketEventHandler onPacket) override;

private:
    std::shared_ptr<MemoryInterceptorScript> script_;
};

// A factory over one script.
PacketInterceptorFactory memoryInterceptorFactory(std::shared_ptr<MemoryInterceptorScript> script);

}  // namespace tarnwick
