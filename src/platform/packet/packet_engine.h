#pragma once

// What becomes of each packet the driver diverts to Tarnwick: pure
// bookkeeping over the shared packet reading, without the driver. The
// driver layer hands batches of packets in, in the order they were
// diverted, and carries out what the engine asks (pass, reset, follow a
// connection); the decision on a request comes from the decider.
//
// The driver's filter has no state: it cannot know that a segment carries
// on a request begun in an earlier one. It therefore diverts every
// outgoing segment with payload to the web ports (80 and 443), in the
// order they are sent and on the one handle, so that the pieces of a
// request split over segments come here one after the other however fast
// they follow each other; the segments that begin no request and carry
// none on go back at once, unread. A request to another port that does
// not end in its first segment is followed: the engine asks the driver
// layer to divert that one connection's next segments until the request
// is whole, judged, or given up (a piece sent before that handle is open
// goes by unseen).
#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The remote ports to which the shipped filter diverts every outgoing TCP
// segment with payload (ESPI11.dll says the same).
inline constexpr std::array<std::uint16_t, 2> WebPorts{80, 443};

struct DiversionLimits {
    ReassemblyLimits reassembly;
    // Connections followed at once. The one heard from least recently makes
    // room for a new one.
    std::size_t maxFollowed = 60;
    // Remote ports whose every outgoing segment with payload the filter
    // diverts: a request to them is read on in order and never followed.
    std::vector<std::uint16_t> portsDivertedWhole{WebPorts.begin(), WebPorts.end()};
    // QUIC connections whose hello passed, remembered for as long, so that
    // their later Initial datagrams go on: the filter cannot tell them from
    // a first one, and the reader cannot read them (their keys come from
    // the connection id that only the first Initial names).
    std::size_t maxPassedQuicFlows = 1024;
    std::chrono::milliseconds passedQuicFlowTime{30000};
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

    // The end of interception, which lets traffic pass: every datagram held
    // for a QUIC hello goes on undecided; flushes.
    void releaseHeld(DiversionActions& actions);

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
        // when its Initial goes unanswered. A datagram of a connection
        // whose hello passed, which the gate cannot read, is a later
        // packet of that connection: it goes on.
        void refuse(PacketId id) override { actions->release(id, id == laterOfPassed); }
        void drop(PacketId id) override { actions->release(id, false); }
        DiversionActions* actions = nullptr;
        PacketId laterOfPassed = 0;  // 0: none
    };

    void handleTcp(std::size_t index, const TcpSegment& segment, DiversionActions& actions, SteadyTime now);
    void keepFollowing(const FlowKey& flow, DiversionActions& actions, SteadyTime now);
    void stopFollowing(const FlowKey& flow, DiversionActions& actions);
    void pass(std::size_t index, DiversionActions& actions);

    void handleUdp(std::size_t index, const UdpDatagram& datagram, DiversionActions& actions, SteadyTime now);
    bool divertedWhole(const FlowKey& flow) const;
    void rememberQuicDecision(const FlowKey& flow, Decision decision, SteadyTime now);
    bool quicHelloPassed(const FlowKey& flow, SteadyTime now);

    RequestDecider decide_;
    DiversionLimits limits_;
    RequestReassembler reassembler_;
    QuicAnswers quicAnswers_;
    QuicGate quic_;
    std::uint64_t lastQuicId_ = 0;
    std::unordered_map<FlowKey, SteadyTime, FlowKeyHash> passedQuic_;  // until when
    std::deque<std::pair<FlowKey, SteadyTime>> passedQuicOrder_;      // oldest first
    std::vector<Followed> followed_;  // least recently heard from first
    DiversionCounts counts_;
};

}  // namespace tarnwick
