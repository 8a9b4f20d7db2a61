#pragma once

// What becomes of an outgoing DNS question: the packets a program sends to
// port 53, over UDP or over a TCP connection. Pure bookkeeping over the DNS
// readers, shared by every packet backend: the backend hands each packet in
// and carries out the verdict in its own mechanism.
//
// Every question of a message is judged by its name, in order, each with its
// own row: the message is blocked when any of its questions is (a resolver
// sends one question a message; a message of several is blocked whole, since
// one answer covers them all). Whatever cannot be read passes unread
// (fail-open): a damaged message, a response, a datagram the backend copied
// only in part, a TCP stream that breaks (a message longer than the bound, a
// gap in its bytes).
//
// - UDP: a blocked question is answered here (buildBlockedDnsAnswer) and
//   goes no further. The answer is for the asking socket: when it would be
//   longer than the asker takes over UDP (512 bytes, or the payload size of
//   its OPT record when that is larger), the question is only stopped.
// - TCP: every message of the connection is read as its bytes come; a piece
//   of an unfinished message goes on at once, and the segment that completes
//   a blocked question is stopped and the connection reset, so the resolver
//   never has the whole question. Copies of that segment sent again before
//   the reset arrived are stopped unjudged. A segment that begins past the
//   bytes seen so far begins a new connection on the same addresses and
//   ports (a port used again at once, as on loopback): it is read as the
//   start of a new stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "filter/decision.h"
#include "platform/packet/dns_query.h"
#include "platform/packet/dns_stream.h"
#include "platform/packet/packet_headers.h"
#include "platform/packet/request_reassembly.h"

namespace tarnwick {

// The port DNS questions go to, over UDP and TCP.
inline constexpr std::uint16_t DnsPort = 53;

// Decides on the name of one DNS question (as the rules see hosts, never
// empty); it may write a row.
using HostDecider = std::function<Decision(const FlowKey& flow, std::string_view host)>;

struct DnsGateLimits {
    // TCP connections read at once. A new one makes room by forgetting the
    // connection heard from least recently.
    std::size_t maxConnections = 1024;
    // A TCP message longer than this breaks its stream (it goes on unread):
    // a question is a name of at most 255 bytes, its header and an OPT
    // record, a few hundred bytes even padded.
    std::size_t maxStreamMessageBytes = 4096;
    // A TCP connection silent this long is forgotten.
    std::chrono::milliseconds timeout{10000};
    // TCP connections reset for a blocked question, remembered so that a
    // copy of the stopped segment is stopped too.
    std::size_t maxStoppedConnections = 256;
};

struct DnsVerdict {
    enum class Kind {
        Pass,    // the packet goes on
        Answer,  // the packet is stopped and `reply` goes to the asking socket
        Drop,    // the packet is stopped; nobody is told
        Reset,   // the packet is stopped and its TCP connection reset
    };
    Kind kind = Kind::Pass;
    // Answer: an IP packet, from the question's server to the asking socket,
    // holding the answer to the blocked question.
    std::string reply;
};

// Whether an outgoing packet of this flow goes to a DNS server.
inline bool isDnsFlow(const FlowKey& flow) { return flow.remotePort == DnsPort; }

class DnsGate {
public:
    explicit DnsGate(DnsGateLimits limits = {}) : limits_(limits) {}

    // An outgoing UDP datagram to port 53.
    DnsVerdict onDatagram(const UdpDatagram& datagram, const HostDecider& decide);

    // An outgoing TCP segment to port 53 (segments without payload pass).
    DnsVerdict onSegment(const TcpSegment& segment, SteadyTime now, const HostDecider& decide);

    // Forgets the TCP connections silent for the timeout.
    void expire(SteadyTime now);

    std::size_t connectionCount() const { return connections_.size(); }
    std::size_t keptBytes() const;

private:
    struct Connection {
        explicit Connection(std::size_t maxMessageBytes) : reader(maxMessageBytes) {}
        DnsStreamReader reader;
        SteadyTime lastSeen{};
        bool started = false;
        std::uint32_t nextSequence = 0;  // after the furthest byte offered
    };

    struct Stopped {
        std::uint32_t from = 0;  // the stopped segment's first sequence number
        SteadyTime until{};
    };

    bool isStopped(const TcpSegment& segment, SteadyTime now) const;
    void rememberStopped(const TcpSegment& segment, SteadyTime now);
    void makeRoom(SteadyTime now);

    DnsGateLimits limits_;
    std::unordered_map<FlowKey, Connection, FlowKeyHash> connections_;
    std::unordered_map<FlowKey, Stopped, FlowKeyHash> stopped_;
    std::deque<FlowKey> stoppedOrder_;  // oldest first
};

// Judges the questions of one message read without fault; Pass for any
// other message. Each question with a name is decided, in order, even after
// one is blocked: each is a row.
Decision judgeDnsQuestions(const FlowKey& flow, const DnsMessage& message, const HostDecider& decide);

// The largest DNS message the asker of `query` takes over UDP.
std::size_t largestUdpAnswer(const DnsMessage& query);

}  // namespace tarnwick
