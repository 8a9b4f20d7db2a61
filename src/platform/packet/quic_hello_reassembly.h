#pragma once

// Holding the Initial packets of QUIC connections until each one's
// ClientHello, and with it the server name, is known. A browser whose hello
// carries a large key share sends it in two Initial packets. Bounded in
// connections, packets, bytes and time. Unlike a TCP hello, a QUIC hello
// that cannot be read is refused rather than let through, so the client
// turns to TCP, where its requests are read. Pure bookkeeping: the caller
// owns the packets and the clock.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/packet/packet_headers.h"
#include "platform/packet/quic_crypto.h"
#include "platform/packet/quic_initial.h"

namespace tarnwick {

struct QuicReassemblyLimits {
    std::size_t maxFlows = 64;           // connections with a hello in progress
    std::size_t maxPacketsPerFlow = 8;   // held datagrams per connection
    std::size_t maxCryptoBytesPerFlow = DefaultMaxQuicCryptoBytes;
    std::chrono::milliseconds timeout{1000};
};

struct QuicHelloOutcome {
    using PacketId = std::uint32_t;
    enum class Kind {
        NotInitial,  // not the start of a QUIC connection: let this datagram go
        Held,        // kept back; no verdict yet
        Complete,    // the hello is whole: judge it, then answer every id in `packets`
        Refused,     // unreadable, or over a limit: refuse every id in `packets`
    };
    Kind kind = Kind::NotInitial;
    std::string serverName;         // Complete only
    std::string destinationId;      // Complete only: the connection attempt's id
    std::vector<PacketId> packets;  // Complete and Refused, in arrival order
    // The packets of another connection pushed out to make room: refuse them.
    std::vector<PacketId> evicted;
};

class QuicHelloReassembler {
public:
    using PacketId = QuicHelloOutcome::PacketId;
    using Time = std::chrono::steady_clock::time_point;

    explicit QuicHelloReassembler(const QuicCrypto& crypto, QuicReassemblyLimits limits = {})
        : crypto_(crypto), limits_(limits) {}

    // One queued UDP datagram sent by the client of `flow`.
    QuicHelloOutcome offer(const FlowKey& flow, std::string_view datagram, PacketId id, Time now);

    // The packets of each connection whose hello did not complete in time,
    // one list per connection: refuse them.
    std::vector<std::vector<PacketId>> expire(Time now);

    // When the oldest hello in progress times out.
    std::optional<Time> nextDeadline() const;

    // Every held packet, one list per connection, for when the reader closes.
    std::vector<std::vector<PacketId>> releaseAll();

    std::size_t flowCount() const { return flows_.size(); }

private:
    struct Flow {
        FlowKey key;
        std::unique_ptr<QuicClientHelloReader> reader;
        std::vector<PacketId> packets;
        Time deadline;
    };
    using FlowList = std::list<Flow>;  // oldest first

    std::vector<PacketId> finish(FlowList::iterator flow);

    const QuicCrypto& crypto_;
    QuicReassemblyLimits limits_;
    FlowList flows_;
    std::unordered_map<FlowKey, FlowList::iterator, FlowKeyHash> byKey_;
};

}  // namespace tarnwick
