#pragma once

// Reading a request that spans several TCP segments: a plain HTTP request
// head or a TLS ClientHello. No segment waits for a later one: the earlier
// pieces go on at once and a copy of their bytes is kept here, until the
// piece that completes the request comes and the whole request is judged
// with it. Pure bookkeeping, shared by every packet backend: the caller
// owns the packets, their verdicts and the clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/packet/packet_headers.h"

namespace tarnwick {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ReassemblyLimits {
    // Connections with an unfinished request. When they are all taken, the
    // connection heard from least recently makes room.
    std::size_t maxConnections = 4096;
    // Bytes kept per connection: a head that grows beyond them is judged on
    // them; a hello, which cannot be read in part, is given up.
    std::size_t maxBytesPerConnection = 16 * 1024;
    // Bytes kept in all; the connections heard from least recently make room.
    std::size_t maxBytesInAll = 4 * 1024 * 1024;
    // A connection silent this long is forgotten.
    std::chrono::milliseconds timeout{10000};
    // Connections whose request was blocked, remembered for as long, so that
    // a copy of the stopped segment sent again before the connection's reset
    // arrived is not judged on its own.
    std::size_t maxStoppedConnections = 1024;
};

enum class RequestKind {
    Other,        // a segment read on its own: no request begins in it
    Head,         // a plain HTTP request head
    ClientHello,  // a TLS ClientHello
};

struct ReassemblyOutcome {
    enum class Kind {
        // A piece of an unfinished request: let it go on now. Later pieces of
        // the same connection are wanted.
        Unfinished,
        // Judge `text` and answer this segment with the decision (a block
        // stops this segment, the earlier pieces have gone on).
        Judge,
        // Nothing to judge: let it go on.
        Pass,
        // A copy, or a later segment, of a segment that was stopped: stop it
        // too, without judging it again.
        Stop,
    };
    Kind kind = Kind::Pass;
    RequestKind request = RequestKind::Other;
    // Judge: a whole request that this one segment held from its first byte
    // to its last.
    bool wholeInOneSegment = false;
    // Judge: the packet text. Valid until the next call, and while the
    // segment's bytes are.
    std::string_view text;
};

// Whether a segment's payload begins as a request can begin, by the first
// bytes the packet filters look at: a TLS handshake record holding a
// ClientHello (16 03 .. .. .. 01), or three capital letters and a fourth
// or a blank, but not "HTTP" (a server's answer).
bool beginsLikeRequest(std::string_view payload);

class RequestReassembler {
public:
    explicit RequestReassembler(ReassemblyLimits limits = {}) : limits_(limits) {}

    // One outgoing TCP segment that may begin or continue a request.
    ReassemblyOutcome offer(const TcpSegment& segment, SteadyTime now);

    // One outgoing TCP segment that begins no request (see
    // beginsLikeRequest), from a backend that is handed every segment of
    // some connections: it carries on a request kept here, or is stopped
    // with its connection; otherwise it passes unread and nothing is kept.
    ReassemblyOutcome offerLaterPiece(const TcpSegment& segment, SteadyTime now);

    // The segment was stopped (its request blocked). Copies of it and the
    // segments after it, within a window, are stopped too; a new connection
    // on the same addresses starts elsewhere in the sequence space.
    void stopped(const TcpSegment& segment, SteadyTime now);

    std::size_t connectionCount() const { return connections_.size(); }
    std::size_t keptBytes() const { return keptBytes_; }

private:
    struct Connection {
        FlowKey key;
        RequestKind kind = RequestKind::Other;
        std::uint32_t nextSequence = 0;
        std::string bytes;
        SteadyTime deadline;
    };
    using ConnectionList = std::list<Connection>;  // least recently heard from first

    struct Stopped {
        std::uint32_t from = 0;  // the stopped segment's first sequence number
        SteadyTime until;
    };
    bool isStopped(const TcpSegment& segment, SteadyTime now);
    void forgetSilent(SteadyTime now);

    ReassemblyOutcome begin(const TcpSegment& segment, SteadyTime now);
    // `mayBegin`: after a gap, the segment is read as a new start.
    ReassemblyOutcome carryOn(ConnectionList::iterator connection, const TcpSegment& segment, SteadyTime now,
                              bool mayBegin);
    ReassemblyOutcome keep(RequestKind kind, const TcpSegment& segment, SteadyTime now);
    ReassemblyOutcome unfinished(ConnectionList::iterator connection, SteadyTime now);
    // Judges the kept bytes of a head and forgets the connection.
    ReassemblyOutcome judgeKeptHead(ConnectionList::iterator connection);
    void forget(ConnectionList::iterator connection);
    void makeRoom(ConnectionList::iterator keep);

    ReassemblyLimits limits_;
    ConnectionList connections_;
    std::unordered_map<FlowKey, ConnectionList::iterator, FlowKeyHash> byKey_;
    std::size_t keptBytes_ = 0;
    std::unordered_map<FlowKey, Stopped, FlowKeyHash> stopped_;
    std::deque<std::pair<FlowKey, SteadyTime>> stoppedOrder_;  // oldest first
    std::string judged_;  // the text of the last judged request that spanned segments
};

}  // namespace tarnwick
