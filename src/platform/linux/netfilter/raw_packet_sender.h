#pragma once

// Sends whole IP packets built by Tarnwick (the answer to a blocked DNS
// question) through raw sockets, one for IPv4 and one for IPv6, with their
// headers as built. Needs CAP_NET_RAW; the packets carry Tarnwick's own
// traffic mark, so the interception rules never queue them.

#include <string>
#include <string_view>

namespace tarnwick {

class RawPacketSender {
public:
    RawPacketSender() = default;
    ~RawPacketSender();
    RawPacketSender(const RawPacketSender&) = delete;
    RawPacketSender& operator=(const RawPacketSender&) = delete;

    // Opens both sockets. False, with a reason, when either cannot be opened
    // (no CAP_NET_RAW) or marked (no CAP_NET_ADMIN).
    bool open(std::string* reason = nullptr);
    bool isOpen() const { return ipv4_ >= 0 && ipv6_ >= 0; }

    // Sends one IPv4 or IPv6 packet to the destination its header names.
    // False when it is neither, is shorter than its header, or the kernel
    // refuses it.
    bool send(std::string_view packet);

    void close();

private:
    int ipv4_ = -1;
    int ipv6_ = -1;
};

}  // namespace tarnwick
