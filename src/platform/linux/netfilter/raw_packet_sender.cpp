#include "platform/linux/netfilter/raw_packet_sender.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/own_traffic_mark.h"

namespace tarnwick {

namespace {

int openRaw(int family, std::string* reason) {
    // IPPROTO_RAW: the packet's own IP header goes out as it is.
    int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_RAW);
    if (fd < 0) {
        if (reason) *reason = std::string("no raw socket: ") + std::strerror(errno);
        return -1;
    }
    const int mark = static_cast<int>(OwnTrafficMark);
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        if (reason) *reason = std::string("cannot mark the raw socket: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

RawPacketSender::~RawPacketSender() { close(); }

bool RawPacketSender::open(std::string* reason) {
    close();
    ipv4_ = openRaw(AF_INET, reason);
    if (ipv4_ >= 0) ipv6_ = openRaw(AF_INET6, reason);
    if (isOpen()) return true;
    close();
    return false;
}

bool RawPacketSender::send(std::string_view packet) {
    if (packet.empty()) return false;
    const auto version = static_cast<std::uint8_t>(packet[0]) >> 4;
    sockaddr_storage to{};
    socklen_t toLength = 0;
    int fd = -1;
    if (version == 4 && packet.size() >= 20) {
        auto* address = reinterpret_cast<sockaddr_in*>(&to);
        address->sin_family = AF_INET;
        std::memcpy(&address->sin_addr, packet.data() + 16, 4);
        toLength = sizeof(sockaddr_in);
        fd = ipv4_;
    } else if (version == 6 && packet.size() >= 40) {
        // The port must stay 0: a raw IPv6 socket takes it for the protocol.
        auto* address = reinterpret_cast<sockaddr_in6*>(&to);
        address->sin6_family = AF_INET6;
        std::memcpy(&address->sin6_addr, packet.data() + 24, 16);
        toLength = sizeof(sockaddr_in6);
        fd = ipv6_;
    }
    if (fd < 0) return false;
    ssize_t sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), toLength);
    return sent == static_cast<ssize_t>(packet.size());
}

void RawPacketSender::close() {
    if (ipv4_ >= 0) ::close(ipv4_);
    if (ipv6_ >= 0) ::close(ipv6_);
    ipv4_ = ipv6_ = -1;
}

}  // namespace tarnwick
