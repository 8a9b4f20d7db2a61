#pragma once

// What a packet backend does with the queued datagrams that may open a QUIC
// connection: held until the connection's ClientHello is read, then judged
// by the text a TLS server name gives, and answered. A blocked connection's
// first held datagram is refused (stopped, and its sender told at once, so
// the client turns to TCP without waiting) and the rest dropped; so is a
// connection whose Initial packets cannot be read. Every datagram offered
// gets exactly one answer. A client that sends its hello again (a client
// that ignores the refusal, or whose server is slow to answer) gets the
// same answer without being judged again, so one connection attempt gives
// one log row.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/decision.h"
#include "platform/packet/packet_headers.h"
#include "platform/packet/quic_crypto.h"
#include "platform/packet/quic_hello_reassembly.h"

namespace tarnwick {

// The backend's answers to single datagrams.
class QuicPacketAnswers {
public:
    using PacketId = QuicHelloOutcome::PacketId;
    virtual ~QuicPacketAnswers() = default;
    virtual void accept(PacketId id) = 0;
    // Stopped, and the sender told that nothing listens there.
    virtual void refuse(PacketId id) = 0;
    virtual void drop(PacketId id) = 0;
};

class QuicGate {
public:
    using PacketId = QuicHelloOutcome::PacketId;
    using Time = QuicHelloReassembler::Time;
    // Judges the packet text of a connection's server name (see
    // tlsRequestText); it may write a log row.
    using Judge = std::function<Decision(const FlowKey& flow, std::string_view packetText)>;

    // Without primitives (`crypto` null) nothing can be read and every
    // datagram offered is refused.
    QuicGate(std::unique_ptr<QuicCrypto> crypto, QuicPacketAnswers& answers, QuicReassemblyLimits limits = {});

    // How many decided connection attempts are remembered, and for how long.
    static constexpr std::size_t RememberedAttempts = 64;
    static constexpr std::chrono::seconds RememberFor{30};

    // One queued UDP datagram sent by the client of `flow`.
    void offer(const FlowKey& flow, std::string_view datagram, PacketId id, Time now, const Judge& judge);

    // Refuses the connections whose hello did not complete in time.
    void expire(Time now);
    std::optional<Time> nextDeadline() const;

    // Refuses everything held, for when the reader closes.
    void closeAll();
    // Accepts everything held, for a reader that lets traffic pass when it
    // ends.
    void passAll();

private:
    struct Attempt {
        FlowKey flow;
        std::string destinationId;
        Decision decision = Decision::Pass;
        Time until;
    };

    void answer(const std::vector<PacketId>& packets, Decision decision);
    Decision decide(const FlowKey& flow, const QuicHelloOutcome& outcome, Time now, const Judge& judge);

    std::unique_ptr<QuicCrypto> crypto_;
    QuicPacketAnswers& answers_;
    std::optional<QuicHelloReassembler> reassembler_;
    std::vector<Attempt> attempts_;  // at most RememberedAttempts; the oldest is replaced
};

}  // namespace tarnwick
