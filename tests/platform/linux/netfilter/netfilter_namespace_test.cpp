// The rules and the queue against the real kernel. Each test process moves
// into a network namespace of its own, made for it and gone when it ends,
// so nothing here touches the machine's network.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <gtest/gtest.h>

#include "platform/linux/netfilter/netfilter_interceptor.h"
#include "platform/linux/netfilter/netfilter_rules.h"
#include "own_network_namespace.h"
#include "platform/linux/netfilter/run_program.h"
#include "poll_toolkit.h"
#include "tls_builders.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

const std::string ProviderFile = TARNWICK_PROVIDER_FILE;

int tool(const char* name, std::vector<std::string> args) { return runProgram(findSystemTool(name), args); }

// The packets the rules have sent to the queue so far, both families.
long queuedPackets() {
    long total = 0;
    for (const char* command : {"iptables -w -L TARNWICK -v -x -n 2>/dev/null",
                                "ip6tables -w -L TARNWICK -v -x -n 2>/dev/null"}) {
        FILE* out = ::popen(command, "r");
        if (!out) return -1;
        char line[1024];
        while (std::fgets(line, sizeof line, out))
            if (std::strstr(line, "NFQUEUE")) total += std::strtol(line, nullptr, 10);
        ::pclose(out);
    }
    return total;
}

// Packets the kernel holds in the interception queue, waiting for their
// verdict.
long packetsWaiting() {
    std::ifstream table("/proc/net/netfilter/nfnetlink_queue");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        long number = -1, peer = 0, waiting = 0;
        if (fields >> number >> peer >> waiting && number == InterceptionQueueNumber) return waiting;
    }
    return 0;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct Endpoint {
    int family;
    const char* address;
};
void PrintTo(const Endpoint& e, std::ostream* os) { *os << e.address; }

const Endpoint V4{AF_INET, "127.0.0.1"};
const Endpoint V6{AF_INET6, "::1"};

socklen_t makeAddress(const Endpoint& e, std::uint16_t port, sockaddr_storage& out) {
    out = {};
    if (e.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, e.address, &a->sin_addr);
        return sizeof(sockaddr_in);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, e.address, &a->sin6_addr);
    return sizeof(sockaddr_in6);
}

// A listening socket, a client connected to it and the accepted side.
struct Connection {
    Fd listener, client, server;

    static Connection open(const Endpoint& e) {
        Connection c;
        c.listener = Fd(::socket(e.family, SOCK_STREAM, 0));
        sockaddr_storage address;
        socklen_t length = makeAddress(e, 0, address);
        ::bind(c.listener.get(), reinterpret_cast<sockaddr*>(&address), length);
        ::listen(c.listener.get(), 4);
        ::getsockname(c.listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        c.client = Fd(::socket(e.family, SOCK_STREAM, 0));
        int one = 1;
        ::setsockopt(c.client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval wait{3, 0};
        ::setsockopt(c.client.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (::connect(c.client.get(), reinterpret_cast<sockaddr*>(&address), length) == 0)
            c.server = Fd(::accept(c.listener.get(), nullptr, nullptr));
        return c;
    }

    bool send(const std::string& bytes) {
        return ::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // What reached the server so far.
    std::string received() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(server.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

    bool reply(const std::string& bytes) {
        return ::send(server.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // What reached the client so far.
    std::string clientReceived() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(client.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

    // The errno of the client's next read, 0 when it read data or end of file.
    int clientReadError() {
        char c;
        return ::recv(client.get(), &c, 1, 0) < 0 ? errno : 0;
    }
};

// The next sequence number of a socket's send (TCP_SEND_QUEUE) or receive
// (TCP_RECV_QUEUE) side, read in the kernel's repair mode (root).
std::uint32_t queueSequence(int fd, int queue) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR_QUEUE, &queue, sizeof queue);
    std::uint32_t sequence = 0;
    socklen_t length = sizeof sequence;
    ::getsockopt(fd, IPPROTO_TCP, TCP_QUEUE_SEQ, &sequence, &length);
    int offWithoutProbe = -1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &offWithoutProbe, sizeof offWithoutProbe);
    return sequence;
}

std::uint32_t sumOf(const std::string& bytes, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        sum += static_cast<std::uint8_t>(bytes[i]) << 8;
        if (i + 1 < bytes.size()) sum += static_cast<std::uint8_t>(bytes[i + 1]);
    }
    return sum;
}

std::string bigEndian(std::uint32_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

// Sends again, through a raw socket, a copy of what the connected client
// sent at `sequence`: what a TCP stack whose timer fires while the first
// copy waits in the queue sends. (This kernel sends no copy of a segment
// while the first is still held in the machine.)
bool sendCopy(const Endpoint& e, int client, std::uint32_t sequence, std::uint32_t acknowledgement,
              const std::string& payload) {
    sockaddr_storage local{}, remote{};
    socklen_t length = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof remote;
    ::getpeername(client, reinterpret_cast<sockaddr*>(&remote), &length);
    const bool v4 = e.family == AF_INET;
    const auto port = [&](const sockaddr_storage& a) {
        return ntohs(v4 ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                        : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    };
    const auto address = [&](const sockaddr_storage& a) {
        return v4 ? std::string(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr), 4)
                  : std::string(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr), 16);
    };
    std::string segment = bigEndian(port(local), 2) + bigEndian(port(remote), 2) + bigEndian(sequence, 4) +
                          bigEndian(acknowledgement, 4) + std::string("\x50\x18", 2) + bigEndian(65535, 2) +
                          std::string(4, '\0') + payload;
    const std::string pseudo = v4 ? address(local) + address(remote) + bigEndian(6, 2) + bigEndian(segment.size(), 2)
                                  : address(local) + address(remote) + bigEndian(segment.size(), 4) + bigEndian(6, 4);
    std::uint32_t sum = sumOf(segment, sumOf(pseudo));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    segment.replace(16, 2, bigEndian(~sum & 0xffff, 2));
    Fd raw(::socket(e.family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP));
    if (v4) reinterpret_cast<sockaddr_in&>(remote).sin_port = 0;
    else reinterpret_cast<sockaddr_in6&>(remote).sin6_port = 0;
    return ::sendto(raw.get(), segment.data(), segment.size(), 0, reinterpret_cast<sockaddr*>(&remote),
                    v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) == static_cast<ssize_t>(segment.size());
}

std::string ownCallerText() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string exe(path, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return exe.substr(exe.rfind('/') + 1) + " (" + std::to_string(::getpid()) + ")";
}

class NetfilterRulesInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = enterOwnNamespace();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

TEST_F(NetfilterRulesInNamespace, InstallsOnceAndUninstallsCleanly) {
    NetfilterRules rules;
    EXPECT_FALSE(rules.isInstalled());
    EXPECT_FALSE(rules.install(ProviderFile + ".missing"));
    EXPECT_FALSE(rules.isInstalled());

    ASSERT_TRUE(rules.install(ProviderFile));
    EXPECT_TRUE(rules.isInstalled());
    ASSERT_TRUE(rules.install(ProviderFile));  // loading again

    // Exactly one hook per family: after deleting one, none is left.
    for (const char* family : {"iptables", "ip6tables"}) {
        EXPECT_EQ(tool(family, {"-D", "OUTPUT", "-j", "TARNWICK"}), 0) << family;
        EXPECT_NE(tool(family, {"-C", "OUTPUT", "-j", "TARNWICK"}), 0) << family;
    }
    EXPECT_FALSE(rules.isInstalled());

    ASSERT_TRUE(rules.install(ProviderFile));
    EXPECT_TRUE(uninstallNetfilterRules());
    EXPECT_FALSE(rules.isInstalled());
    for (const char* family : {"iptables", "ip6tables"})
        EXPECT_NE(tool(family, {"-S", "TARNWICK"}), 0) << family << " chain left behind";
}

TEST_F(NetfilterRulesInNamespace, RulesThatCannotLoadFail) {
    std::string path = ::testing::TempDir() + "/broken_provider";
    std::ofstream(path) << "#@ipv4\n*filter\n:TARNWICK - [0:0]\n-A TARNWICK -m nosuchmatch -j ACCEPT\nCOMMIT\n"
                        << "#@ipv6\n*filter\n:TARNWICK - [0:0]\nCOMMIT\n";
    EXPECT_FALSE(NetfilterRules().install(path));
    std::ofstream(path) << "no rules at all\n";
    EXPECT_FALSE(NetfilterRules().install(path));
}

// The rules of an earlier version: every packet holding "host:" is queued,
// and nothing lets a judged packet go on.
const std::string OlderRules =
    "*filter\n:TARNWICK - [0:0]\n-I OUTPUT 1 -j TARNWICK\n"
    "-A TARNWICK -p tcp -m string --algo bm --icase --string \"host:\" -j NFQUEUE --queue-num 7477 --queue-bypass\n"
    "COMMIT\n";

std::string writeOlderProvider() {
    std::string path = ::testing::TempDir() + "/older_provider";
    std::ofstream(path) << "#@ipv4\n" << OlderRules << "#@ipv6\n" << OlderRules;
    return path;
}

// The rules of the version before DNS questions were read: everything but
// the lines that queue port 53.
std::string writeProviderWithoutDns() {
    std::ifstream in(ProviderFile);
    std::string path = ::testing::TempDir() + "/provider_without_dns";
    std::ofstream out(path);
    for (std::string line; std::getline(in, line);)
        if (line.find("--dport 53 ") == std::string::npos) out << line << "\n";
    return path;
}

TEST_F(NetfilterRulesInNamespace, RulesWithoutTheDnsQuestionsAreReplaced) {
    NetfilterRules rules;
    ASSERT_TRUE(rules.install(writeProviderWithoutDns()));
    EXPECT_FALSE(rules.isInstalled());
    ASSERT_TRUE(rules.install(ProviderFile));
    EXPECT_TRUE(rules.isInstalled());
    EXPECT_TRUE(uninstallNetfilterRules());
}

// Rules an earlier version left count as not installed, and loading the
// provider file replaces them, under the one hook there was.
TEST_F(NetfilterRulesInNamespace, OlderRulesAreReplaced) {
    NetfilterRules rules;
    ASSERT_TRUE(rules.install(writeOlderProvider()));
    EXPECT_FALSE(rules.isInstalled());
    ASSERT_TRUE(rules.install(ProviderFile));
    EXPECT_TRUE(rules.isInstalled());
    for (const char* family : {"iptables", "ip6tables"}) {
        EXPECT_NE(tool(family, {"-C", "TARNWICK", "-p", "tcp", "-m", "string", "--algo", "bm", "--icase", "--string",
                                "host:", "-j", "NFQUEUE", "--queue-num", "7477", "--queue-bypass"}),
                  0)
            << family << ": the older rule is still there";
        EXPECT_EQ(tool(family, {"-D", "OUTPUT", "-j", "TARNWICK"}), 0) << family;
        EXPECT_NE(tool(family, {"-C", "OUTPUT", "-j", "TARNWICK"}), 0) << family;
    }
    EXPECT_TRUE(uninstallNetfilterRules());
}

class InterceptionInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = enterOwnNamespace();
        if (!why.empty()) GTEST_SKIP() << why;
        interceptor = createNetfilterInterceptor(toolkit, "/nonexistent");
        ASSERT_TRUE(interceptor->install(ProviderFile));
        ASSERT_TRUE(interceptor->start([this](const InterceptedConnection& c, const InterceptedPacket& p) {
            texts.emplace_back(p.packetText());
            Decision d = decide(p.packetText());
            if (d == Decision::Block) callers.push_back(c.callerText());
            return d;
        }));
    }

    void TearDown() override {
        interceptor.reset();
        if (enterOwnNamespace().empty()) uninstallNetfilterRules();
    }

    bool waitForEvents(std::size_t count) {
        return toolkit.runUntil([&] { return texts.size() >= count; }, 10s);
    }

    // Until every packet queued so far has had its verdict (so every event
    // it would raise has been raised).
    bool settled() {
        return toolkit.runUntil([] { return packetsWaiting() == 0; }, 10s);
    }

    // Until `into` (added to from the server's side) holds `size` bytes.
    bool serverReceives(Connection& c, std::string& into, std::size_t size) {
        return toolkit.runUntil([&] { return (into += c.received()).size() >= size; }, 10s);
    }

    PollToolkit toolkit;
    std::unique_ptr<PacketInterceptor> interceptor;
    std::function<Decision(std::string_view)> decide = [](std::string_view text) {
        return text.find("blocked.test") != std::string_view::npos ? Decision::Block : Decision::Pass;
    };
    std::vector<std::string> texts;
    std::vector<std::string> callers;
};

class HttpInterception : public InterceptionInNamespace, public ::testing::WithParamInterface<Endpoint> {};

// While the blocked request is being judged, a copy of it is sent again and
// queued behind it: the copy is dropped, not judged again, and nothing
// reaches the server.
TEST_P(HttpInterception, BlockedRequestIsResetWithOneEventThoughACopyWasSentAgain) {
    Connection c = Connection::open(GetParam());
    ASSERT_GE(c.server.get(), 0);
    std::string request = "GET /x HTTP/1.1\r\nHost: blocked.test\r\n\r\n";
    const std::uint32_t sequence = queueSequence(c.client.get(), TCP_SEND_QUEUE);
    const std::uint32_t acknowledgement = queueSequence(c.client.get(), TCP_RECV_QUEUE);
    const long queuedBefore = queuedPackets();
    bool copyQueued = false;
    decide = [&](std::string_view) {
        if (sendCopy(GetParam(), c.client.get(), sequence, acknowledgement, request))
            copyQueued = toolkit.runUntil([&] { return queuedPackets() >= queuedBefore + 2; }, 10s);
        return Decision::Block;
    };
    ASSERT_TRUE(c.send(request));
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_TRUE(copyQueued) << "no copy was queued while the request was judged";
    EXPECT_EQ(texts[0], request);
    EXPECT_EQ(c.clientReadError(), ECONNRESET);
    ASSERT_TRUE(settled());
    EXPECT_EQ(texts.size(), 1u);
    EXPECT_EQ(c.received(), "");
    ASSERT_EQ(callers.size(), 1u);
    EXPECT_EQ(callers[0], ownCallerText());
}

TEST_P(HttpInterception, PassedRequestsArriveWholeOnAKeptAliveConnection) {
    Connection c = Connection::open(GetParam());
    std::string first = "GET /a HTTP/1.1\r\nHost: fine.test\r\n\r\n";
    std::string second = std::string("GET /b HTTP/1.1\r\nHOST: fine.test\r\n\r\n\0binary", 43);
    ASSERT_TRUE(c.send(first));
    ASSERT_TRUE(waitForEvents(1));
    ASSERT_TRUE(c.send(second));
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(texts[1], second.substr(0, second.find('\0')));
    std::string arrived;
    EXPECT_TRUE(serverReceives(c, arrived, first.size() + second.size()));
    EXPECT_EQ(arrived, first + second);
    EXPECT_TRUE(callers.empty());
}

TEST_P(HttpInterception, TrafficWithoutHostHeaderIsNotQueued) {
    Connection c = Connection::open(GetParam());
    const long before = queuedPackets();
    ASSERT_TRUE(c.send("SSH-2.0-client\r\n"));
    std::string arrived;
    EXPECT_TRUE(serverReceives(c, arrived, 16));
    EXPECT_EQ(arrived, "SSH-2.0-client\r\n");
    EXPECT_EQ(queuedPackets(), before);
    EXPECT_TRUE(texts.empty());
}

// A request line in one packet and the host header in a later one: neither
// alone is a whole head, and the head is judged whole with its last piece.
TEST_P(HttpInterception, HeadSpanningPacketsIsJudgedWhole) {
    for (bool block : {false, true}) {
        texts.clear();
        std::vector<std::string> pieces = {"GET /adframe.gif?q=" + std::string(3000, 'q'),
                                           " HTTP/1.1\r\nAccept: */*\r\n",
                                           std::string("Host: ") + (block ? "blocked.test" : "fine.test") + "\r\n\r\n"};
        Connection c = Connection::open(GetParam());
        std::string arrived;
        std::size_t sent = 0;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            ASSERT_TRUE(c.send(pieces[i]));
            sent += pieces[i].size();
            ASSERT_TRUE(toolkit.runUntil([&] { return (arrived += c.received()).size() >= sent; }, 10s))
                << "piece " << i << " was held back";
        }
        EXPECT_TRUE(texts.empty());
        ASSERT_TRUE(c.send(pieces.back()));
        ASSERT_TRUE(waitForEvents(1));
        if (block) {
            EXPECT_EQ(c.clientReadError(), ECONNRESET);
            ASSERT_TRUE(settled());
            EXPECT_EQ(arrived + c.received(), pieces[0] + pieces[1]);
        } else {
            EXPECT_TRUE(serverReceives(c, arrived, sent + pieces.back().size()));
            EXPECT_EQ(arrived, pieces[0] + pieces[1] + pieces[2]);
            ASSERT_TRUE(settled());
        }
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], pieces[0] + pieces[1] + pieces[2]);
    }
}

// A packet longer than the bytes copied out of the kernel: a head whose end
// is within them is judged whole, and the body after it stays in the kernel;
// a head longer than them is judged on them.
TEST_P(HttpInterception, PacketsLongerThanTheCopyAreJudgedOnTheirFirstBytes) {
    struct Case {
        std::string head;
        std::string body;
        bool blocked;
    };
    std::string longTarget = "/" + std::string(20000, 'a');
    for (const Case& sent : {Case{"POST /f HTTP/1.1\r\nHost: blocked.test\r\n\r\n", std::string(40000, 'b'), true},
                          Case{"GET " + longTarget + " HTTP/1.1\r\nHost: blocked.test\r\n\r\n", "", false}}) {
        texts.clear();
        Connection c = Connection::open(GetParam());
        long before = queuedPackets();
        ASSERT_TRUE(c.send(sent.head + sent.body));
        ASSERT_TRUE(waitForEvents(1));
        std::string got;
        if (!sent.blocked) EXPECT_TRUE(serverReceives(c, got, sent.head.size()));
        else EXPECT_EQ(c.clientReadError(), ECONNRESET);
        ASSERT_TRUE(settled());
        ASSERT_EQ(texts.size(), 1u);
        if (sent.blocked) {
            EXPECT_EQ(texts[0], sent.head + sent.body.substr(0, texts[0].size() - sent.head.size()));
        } else {
            // The copied bytes from the IP header on: the host header is beyond them.
            std::size_t headers = GetParam().family == AF_INET ? 20 + 32 : 40 + 32;
            EXPECT_EQ(texts[0], sent.head.substr(0, QueueCopyBytes - headers));
            EXPECT_EQ(got, sent.head);
        }
        EXPECT_EQ(queuedPackets() - before, 1);
    }
}

// Only what can begin or carry on a request goes to the queue: not the
// server's answer (even one that reads like a blocked request), not an
// upload's bytes (even ones holding a blocked host header), not the client's
// acknowledgements or its end of the connection.
TEST_P(HttpInterception, OnlyRequestHeadsAreQueued) {
    Connection c = Connection::open(GetParam());
    long before = queuedPackets();
    std::string head = "POST /upload HTTP/1.1\r\nHost: fine.test\r\nContent-Length: 300000\r\n\r\n";
    ASSERT_TRUE(c.send(head));
    ASSERT_TRUE(waitForEvents(1));
    std::string lookalike = "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n";
    std::string body = std::string(1000, 'x') + "\r\n" + lookalike + std::string(300000 - 1002 - lookalike.size(), 'y');
    std::string got;
    for (std::size_t at = 0; at < body.size(); at += 50000) {
        ASSERT_TRUE(c.send(body.substr(at, 50000)));
        toolkit.runUntil([&] { return (got += c.received()).size() >= head.size() + std::min(body.size(), at + 50000); }, 10s);
    }
    ASSERT_TRUE(c.reply(lookalike));
    ::shutdown(c.client.get(), SHUT_WR);
    ASSERT_TRUE(serverReceives(c, got, head.size() + body.size()));
    ASSERT_TRUE(settled());
    EXPECT_EQ(got, head + body);
    EXPECT_EQ(c.clientReceived(), lookalike);
    EXPECT_EQ(texts.size(), 1u);
    EXPECT_EQ(queuedPackets() - before, 1);
}

// The same for TLS: the two pieces of the hello, and nothing after it: not
// the server's handshake records, not the client's later handshake record
// (a Finished is no ClientHello), not its application data.
TEST_P(HttpInterception, OnlyHelloPiecesAreQueued) {
    using namespace tarnwick::test;
    std::string hello = tlsRecord(clientHelloMessage(extension(0x0015, std::string(300, '\0')) +
                                                     serverNameExtension("fine.test")));
    Connection c = Connection::open(GetParam());
    long before = queuedPackets();
    std::string got;
    ASSERT_TRUE(c.send(hello.substr(0, 150)));
    ASSERT_TRUE(toolkit.runUntil([&] { return (got += c.received()).size() >= 150; }, 10s));
    ASSERT_TRUE(c.send(hello.substr(150)));
    ASSERT_TRUE(waitForEvents(1));
    ASSERT_TRUE(c.reply(tlsRecord(u8(2) + u24(40) + std::string(40, 's'))));
    std::string later = u8(0x16) + u16(0x0303) + u16(36) + u8(0x14) + u24(32) + std::string(32, 'f') +
                        u8(0x17) + u16(0x0303) + u16(20) + std::string(20, 'a');
    ASSERT_TRUE(c.send(later));
    ::shutdown(c.client.get(), SHUT_WR);
    ASSERT_TRUE(serverReceives(c, got, hello.size() + later.size()));
    ASSERT_TRUE(settled());
    EXPECT_EQ(got, hello + later);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "TLS\r\nHost: fine.test\r\n\r\n");
    EXPECT_EQ(queuedPackets() - before, 2);
}

INSTANTIATE_TEST_SUITE_P(Families, HttpInterception, ::testing::Values(V4, V6),
                         [](const auto& info) { return std::string(info.param.family == AF_INET ? "Ipv4" : "Ipv6"); });

struct HelloCase {
    const char* label;
    std::string serverName;
    std::vector<std::size_t> cuts;  // where the hello is split into segments
};

void PrintTo(const HelloCase& c, std::ostream* os) { *os << c.label; }

class TlsInterception : public InterceptionInNamespace, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(TlsInterception, HelloIsJudgedOnceByItsServerName) {
    using namespace tarnwick::test;
    std::string hello = tlsRecord(clientHelloMessage(extension(0x0015, std::string(300, '\0')) +
                                                     serverNameExtension(GetParam().serverName)));
    for (bool block : {false, true}) {
        texts.clear();
        decide = [block](std::string_view) { return block ? Decision::Block : Decision::Pass; };
        Connection c = Connection::open(V4);
        std::size_t from = 0;
        std::string arrived;
        for (std::size_t cut : GetParam().cuts) {
            ASSERT_TRUE(c.send(hello.substr(from, cut - from)));
            from = cut;
            // Each earlier piece reaches the server before the next is sent.
            ASSERT_TRUE(toolkit.runUntil([&] { return (arrived += c.received()).size() >= from; }, 10s))
                << GetParam().label << ": a piece was held back";
            EXPECT_TRUE(texts.empty());
        }
        EXPECT_EQ(arrived, hello.substr(0, from));
        ASSERT_TRUE(c.send(hello.substr(from)));
        ASSERT_TRUE(waitForEvents(1)) << GetParam().label;
        if (block) {
            // The completing piece is stopped and the connection reset.
            EXPECT_EQ(c.clientReadError(), ECONNRESET) << GetParam().label;
            ASSERT_TRUE(settled());
            EXPECT_EQ(c.received(), "");
        } else {
            EXPECT_TRUE(serverReceives(c, arrived, hello.size()));
            EXPECT_EQ(arrived, hello) << GetParam().label;
            ASSERT_TRUE(settled());
        }
        ASSERT_EQ(texts.size(), 1u) << GetParam().label;
        EXPECT_EQ(texts[0], "TLS\r\nHost: " + GetParam().serverName + "\r\n\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Hellos, TlsInterception,
                         ::testing::Values(HelloCase{"whole", "tls.blocked.test", {}},
                                           HelloCase{"split in two", "tls.blocked.test", {200}},
                                           HelloCase{"split in three", "a.test", {100, 250}}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// A hello whose end never comes costs the connection nothing: its first
// piece goes on at once, without an event.
TEST_F(InterceptionInNamespace, UnfinishedHelloGoesOnAtOnce) {
    using namespace tarnwick::test;
    std::string hello = tlsRecord(clientHelloMessage(serverNameExtension("tls.blocked.test")));
    Connection c = Connection::open(V4);
    ASSERT_TRUE(c.send(hello.substr(0, 20)));
    std::string arrived;
    EXPECT_TRUE(toolkit.runUntil([&] { return !(arrived += c.received()).empty(); }, 10s));
    EXPECT_EQ(arrived, hello.substr(0, 20));
    EXPECT_TRUE(texts.empty());
}

// Under an earlier version's rules, which have no rule for it, a judged
// packet comes round to the queue again: it is let go, not judged twice.
TEST_F(NetfilterRulesInNamespace, JudgedPacketThatComesRoundAgainGoesOn) {
    ASSERT_TRUE(NetfilterRules().install(writeOlderProvider()));
    PollToolkit toolkit;
    int events = 0;
    auto interceptor = createNetfilterInterceptor(toolkit, "/nonexistent");
    ASSERT_TRUE(interceptor->start([&](const InterceptedConnection&, const InterceptedPacket&) {
        ++events;
        return Decision::Pass;
    }));
    Connection c = Connection::open(V4);
    std::string bytes = "x-forwarded host: fine.test\r\n";  // no request: judged on its own
    ASSERT_TRUE(c.send(bytes));
    std::string arrived;
    EXPECT_TRUE(toolkit.runUntil([&] { return (arrived += c.received()).size() >= bytes.size(); }, 10s));
    ASSERT_TRUE(toolkit.runUntil([] { return packetsWaiting() == 0; }, 10s));
    EXPECT_EQ(arrived, bytes);
    EXPECT_EQ(events, 1);
    interceptor.reset();
    EXPECT_TRUE(uninstallNetfilterRules());
}

std::string readFixture(const std::string& name) {
    std::ifstream in(std::string(TARNWICK_TEST_DATA_DIR) + "/fixtures/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The reader is closed in order (the program ends) while it holds the first
// Initial of a hello that spans two: the held packet is refused, so the
// client hears "port unreachable" at once instead of waiting, and nothing
// reaches the server.
TEST_F(InterceptionInNamespace, AnOrderlyCloseRefusesTheQuicInitialsItHolds) {
    const std::string first = readFixture("quic_two_packets_1.bin");
    ASSERT_GE(first.size(), 1200u);
    Fd server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address;
    const socklen_t length = makeAddress(V4, 443, address);
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
    Fd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::send(client.get(), first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));

    // The datagram is in the queue once send returns: the reader takes it
    // with what is ready now, and holds it for the rest of the hello.
    while (toolkit.runOnce(0)) {
    }
    EXPECT_EQ(packetsWaiting(), 1);
    char byte;
    EXPECT_EQ(::recv(client.get(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);

    interceptor.reset();
    timeval wait{10, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ(::recv(client.get(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(::recv(server.get(), &byte, 1, MSG_DONTWAIT), -1) << "the held Initial reached the server";
    EXPECT_EQ(packetsWaiting(), 0);
    EXPECT_TRUE(texts.empty());
}

TEST_F(InterceptionInNamespace, SecondReaderCannotStartAndTrafficPassesWhenTheReaderIsGone) {
    PollToolkit other;
    auto second = createNetfilterInterceptor(other, "/nonexistent");
    EXPECT_TRUE(second->isInstalled());
    EXPECT_FALSE(second->start([](const InterceptedConnection&, const InterceptedPacket&) { return Decision::Block; }));

    interceptor.reset();
    Connection c = Connection::open(V4);
    std::string request = "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n";
    ASSERT_TRUE(c.send(request));
    std::string arrived;
    EXPECT_TRUE(serverReceives(c, arrived, request.size()));
    EXPECT_EQ(arrived, request);
    EXPECT_TRUE(texts.empty());
}

}  // namespace
}  // namespace tarnwick
