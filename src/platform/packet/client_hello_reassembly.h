#pragma once

// Holding the segments of a ClientHello that spans several TCP segments
// until the whole hello, and with it the server name, is known. Pure
// bookkeeping: the caller owns the packets and the clock.

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/packet/packet_headers.h"

namespace tarnwick {

using PacketId = std::uint32_t;
using SteadyTime = std::chrono::steady_clock::time_point;

struct ReassemblyLimits {
    std::size_t maxFlows = 64;          // connections with a hello in progress
    std::size_t maxPacketsPerFlow = 16; // held packets per connection
    std::size_t maxBytesPerFlow = 64 * 1024;
    std::chrono::milliseconds timeout{1000};
};

struct ReassemblyOutcome {
    enum class Kind {
        NotHello,  // not part of a ClientHello: judge the packet on its own
        Held,      // kept back; no verdict yet
        Complete,  // the hello is whole: judge it, then answer every id in `packets`
        Released,  // given up (gap, limit, malformed): accept every id in `packets`
    };
    Kind kind = Kind::NotHello;
    std::string serverName;         // Complete only
    std::vector<PacketId> packets;  // Complete and Released, in arrival order
    // Packets of another connection pushed out to make room: accept them.
    std::vector<PacketId> evicted;
};

class ClientHelloReassembler {
public:
    explicit ClientHelloReassembler(ReassemblyLimits limits = {}) : limits_(limits) {}

    // One queued TCP segment.
    ReassemblyOutcome offer(const TcpSegment& segment, PacketId id, SteadyTime now);

    // The packets of every connection whose hello did not complete in time:
    // accept them.
    std::vector<PacketId> expire(SteadyTime now);

    // When the oldest hello in progress times out.
    std::optional<SteadyTime> nextDeadline() const;

    // Every held packet, for accepting them when the reader closes.
    std::vector<PacketId> releaseAll();

    std::size_t flowCount() const { return flows_.size(); }

private:
    struct Flow {
        FlowKey key;
        std::uint32_t nextSequence = 0;
        std::string stream;
        std::vector<PacketId> packets;
        SteadyTime deadline;
    };
    using FlowList = std::list<Flow>;  // oldest first

    ReassemblyOutcome finish(FlowList::iterator flow, ReassemblyOutcome::Kind kind,
                             std::string serverName = {});

    ReassemblyLimits limits_;
    FlowList flows_;
    std::unordered_map<FlowKey, FlowList::iterator, FlowKeyHash> byKey_;
};

}  // namespace tarnwick
