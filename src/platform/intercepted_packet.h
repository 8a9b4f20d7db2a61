#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// What the interception component hands over with each packet.
class InterceptedPacket {
public:
    virtual ~InterceptedPacket() = default;
    // The packet's data as text (up to its first zero byte). Valid while the
    // packet object lives.
    virtual std::string_view packetText() const = 0;
    // True when the text is a host name asked for without a request (a DNS
    // question's name), which the host rules alone judge (classifyHost).
    virtual bool namesHostOnly() const { return false; }
};

class InterceptedConnection {
public:
    virtual ~InterceptedConnection() = default;
    // The text shown as the caller. Asked only when a row is written.
    virtual std::string callerText() const = 0;
};

}  // namespace tarnwick
