#include "platform/memory/memory_interceptor.h"

#include <string_view>

#include "filter/classify.h"

namespace tarnwick {
namespace {

class TextPacket : public InterceptedPacket {
public:
    explicit TextPacket(std::string text) : text_(std::move(text)) {}
    std::string_view packetText() const override { return text_; }

private:
    std::string text_;
};

class NamedConnection : public InterceptedConnection {
public:
    explicit NamedConnection(std::string caller) : caller_(std::move(caller)) {}
    std::string callerText() const override { return caller_; }

private:
    std::string caller_;
};

}  // namespace

std::optional<Decision> MemoryInterceptorScript::raise(const std::string& packetText, const std::string& caller) {
    if (!handler) return std::nullopt;
    // A copy: the handler may destroy the interceptor while it runs.
    const PacketEventHandler onPacket = handler;
    return onPacket(NamedConnection(caller), TextPacket(packetText));
}

MemoryInterceptor::MemoryInterceptor(std::shared_ptr<MemoryInterceptorScript> script) : script_(std::move(script)) {
    ++script_->created;
    script_->log->add("createInterceptor");
}

MemoryInterceptor::~MemoryInterceptor() {
    ++script_->destroyed;
    script_->handler = nullptr;
    script_->log->add("destroyInterceptor");
}

bool MemoryInterceptor::isInstalled() {
    script_->log->add("isInstalled");
    return script_->installed;
}

bool MemoryInterceptor::install(const std::string& providerFilePath) {
    script_->log->add("install " + providerFilePath);
    if (!script_->installSucceeds) return false;
    script_->installed = true;
    return true;
}

bool MemoryInterceptor::start(PacketEventHandler onPacket) {
    script_->log->add("start");
    if (!script_->startSucceeds) return false;
    script_->handler = std::move(onPacket);
    if (script_->onStarted) script_->onStarted();
    return true;
}

PacketInterceptorFactory memoryInterceptorFactory(std::shared_ptr<MemoryInterceptorScript> script) {
    return [script]() -> std::unique_ptr<PacketInterceptor> { return std::make_unique<MemoryInterceptor>(script); };
}

}  // namespace tarnwick
