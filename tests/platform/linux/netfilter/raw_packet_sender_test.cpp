// The raw sockets that carry Tarnwick's answers, against the real kernel, in
// a network namespace of the test process's own. Root only; skipped
// otherwise.

#include "platform/linux/netfilter/raw_packet_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

#include "own_network_namespace.h"
#include "platform/linux/netfilter/run_program.h"
#include "platform/packet/dns_answer.h"

namespace tarnwick {
namespace {

struct Family {
    int family;
    const char* asker;
    const char* server;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.asker; }

class RawPacketSenderInNamespace : public testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        std::string why = enterOwnNamespace();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

// A datagram built as from a DNS server reaches the asking socket, from the
// server's address and port, with its checksums accepted.
TEST_P(RawPacketSenderInNamespace, DatagramFromTheServerReachesTheAskingSocket) {
    const Family& f = GetParam();
    int asker = ::socket(f.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(asker, 0);
    sockaddr_storage bound{};
    socklen_t length = 0;
    FlowKey flow;
    flow.protocol = FlowKey::Udp;
    flow.remotePort = 53;
    if (f.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&bound);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, f.asker, &a->sin_addr);
        length = sizeof *a;
        flow.family = 4;
        inet_pton(AF_INET, f.asker, flow.local.data());
        inet_pton(AF_INET, f.server, flow.remote.data());
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, f.asker, &a->sin6_addr);
        length = sizeof *a;
        flow.family = 6;
        inet_pton(AF_INET6, f.asker, flow.local.data());
        inet_pton(AF_INET6, f.server, flow.remote.data());
    }
    ASSERT_EQ(::bind(asker, reinterpret_cast<sockaddr*>(&bound), length), 0) << std::strerror(errno);
    ASSERT_EQ(::getsockname(asker, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    flow.localPort = ntohs(f.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

    RawPacketSender sender;
    std::string reason;
    ASSERT_TRUE(sender.open(&reason)) << reason;
    UdpDatagram datagram{flow, "question", 8};
    ASSERT_TRUE(sender.send(buildDatagramToSender(datagram, "the answer")));

    pollfd wait{asker, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 30000), 1);
    char got[64];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(asker, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    EXPECT_EQ(std::string(got, n > 0 ? n : 0), "the answer");
    char text[INET6_ADDRSTRLEN] = {};
    if (f.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&from);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        EXPECT_EQ(ntohs(a->sin_port), 53);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&from);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        EXPECT_EQ(ntohs(a->sin6_port), 53);
    }
    EXPECT_STREQ(text, f.server);
    ::close(asker);
}

INSTANTIATE_TEST_SUITE_P(Families, RawPacketSenderInNamespace,
                         testing::Values(Family{AF_INET, "127.0.0.1", "127.0.0.53"}, Family{AF_INET6, "::1", "::1"}));

TEST(RawPacketSender, RefusesWhatIsNoIpPacket) {
    RawPacketSender sender;
    EXPECT_FALSE(sender.send(std::string(40, '\0')));  // not open
    if (::geteuid() != 0 || !sender.open()) GTEST_SKIP() << "needs CAP_NET_RAW";
    for (std::string packet : {std::string(), std::string(19, '\x45'), std::string(39, '\x60'), std::string(40, '\x50')})
        EXPECT_FALSE(sender.send(packet)) << packet.size();
}

}  // namespace
}  // namespace tarnwick
