#pragma once

// What becomes of each packet the driver diverts to Tarnwick: pure
// bookkeeping over the shared packet reading, without the driver. The
// driver layer hands batches of packets in, in the order they were
// diverted, and carries out what the engine asks (pass, reset, follow a
// connection); the decision on a request comes from the decider.
//
// The driver's filter has no state: it sees the segment that begins a
// request, not the pieces after it. When a request does not end in its
// first segment, the engine asks the driver layer to follow that one
// connection (divert its next outgoing segments) until the request is
// whole, judged, or given up.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filter/decision.h"
#include "platform/packet/packet_headers.h"
#include "platform/packet/quic_crypto.h"
#include "platform/packet/quic_gate.h"
#include "platform/packet/request_reassembly.h"

namespace tarnwick {

// One diverted packet: its whole IP packet.
struct DivertedPacket {
    std::string_view bytes;
};

// What the engine asks of the driver layer, by the packet's index in the
// batch. A packet that is neither passed nor reset is dropped.
class DiversionActions {
public:
    virtual ~DiversionActions() = default;
    // The packet goes on unchanged: queued, and sent back at the next flush.
    virtual void pass(std::size_t index) = 0;
    // Sends back what is queued. The engine flushes before it waits for a
    // decision and at the end of every batch.
    virtual void flush() = 0;
    // The packet is dropped and `resetPacket` goes to the socket that sent it.
    virtual void reset(std::size_t index, const std::string& resetPacket) = 0;
    // Diverts the connection's next outgoing segments that carry payload,
    // from before the packet that asked for it goes on. False when that
    // cannot be done (the connection's later pieces are then not seen).
    virtual bool follow(const FlowKey& flow) = 0;
    // Stops diverting the connection's segments.
    virtual void unfollow(const FlowKey& flow) = 0;
    // Keeps a copy of the packet under `id` beyond its batch (a datagram
    // held until its QUIC connection's hello is read).
    virtual void hold(std::size_t index, std::uint64_t id) = 0;
    // The held packet goes on (queued with the passes) or is dropped.
    virtual void release(std::uint64_t id, bool goesOn) = 0;
};

// Decides on the text of one request of a connection.
using RequestDecider = std::function<Decision(const FlowKey& flow, std::string_view packetText)>;

struct DiversionLimits {
    ReassemblyLimits reassembly;
    // Connections followed at once. The one heard from least recently makes
    // room for a new one.
    std::size_t maxFollowed = 60;
};

struct DiversionCounts {
    std::size_t passed = 0;
    std::size_t reset = 0;
    std::size_t dropped = 0;
    std::size_t judged = 0;
};

class DiversionEngine {
public:
    // `quicCrypto` null: no QUIC connection can be read, and every datagram
    // that may open one is dropped.
    explicit DiversionEngine(RequestDecider decide, DiversionLimits limits = {},
                             std::unique_ptr<QuicCrypto> quicCrypto = createQuicCrypto());

    // Handles a batch in order. By its end every packet has been passed,
    // reset or dropped, and the passes flushed.
    void handleBatch(const std::vector<DivertedPacket>& batch, DiversionActions& actions, SteadyTime now);

    // Stops following connections that sent nothing for the reassembly's
    // timeout (their request is forgotten too), and drops the datagrams of
    // QUIC connections whose hello did not complete in time; flushes.
    void expire(DiversionActions& actions, SteadyTime now);

    // When expire() has work next; max() when nothing is followed.
    SteadyTime nextExpiry() const;

    std::size_t followedCount() const { return followed_.size(); }
    const DiversionCounts& counts() const { return counts_; }

private:
    struct Followed {
        FlowKey flow;
        SteadyTime deadline;
    };

    // The QUIC gate's answers, carried out through the actions at hand.
    class QuicAnswers : public QuicPacketAnswers {
    public:
        void accept(PacketId id) override { actions->release(id, true); }
        // No "port unreachable" is sent back: the client turns to TCP
        // when its Initial goes unanswered.
        void refuse(PacketId id) override { actions->release(id, false); }
        void drop(PacketId id) override { actions->release(id, false); }
        DiversionActions* actions = nullptr;
    };

    void handleTcp(std::size_t index, const TcpSegment& segment, DiversionActions& actions, SteadyTime now);
    void keepFollowing(const FlowKey& flow, DiversionActions& actions, SteadyTime now);
    void stopFollowing(const FlowKey& flow, DiversionActions& actions);
    void pass(std::size_t index, DiversionActions& actions);

    void handleUdp(std::size_t index, const UdpDatagram& datagram, DiversionActions& actions, SteadyTime now);

    RequestDecider decide_;
    DiversionLimits limits_;
    RequestReassembler reassembler_;
    QuicAnswers quicAnswers_;
    QuicGate quic_;
    std::uint64_t lastQuicId_ = 0;
    std::vector<Followed> followed_;  // least recently heard from first
    DiversionCounts counts_;
};

}  // namespace tarnwick
