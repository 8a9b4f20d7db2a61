#pragma once

// What becomes of each outgoing packet a packet backend hands over: pure
// bookkeeping over the shared packet reading, without system calls. The
// backend reads packets and hands them in, in the order they were sent; the
// engine asks it, through PacketActions, to pass, hold, drop or refuse each
// one, and the backend carries that out in its own mechanism. The decision
// on a request comes from the decider the backend gives, on whatever
// thread it decides.
//
// - TCP: a request whole in one segment is judged at once. The pieces of
//   a request that spans segments go on at once while a copy of their bytes
//   is kept, and the piece that completes it is judged on the whole request
//   (a block stops that piece and resets its connection); a copy of a
//   stopped segment sent again before the reset came is stopped unjudged.
// - UDP: the datagrams that may open a QUIC connection are held until the
//   connection's ClientHello is read, then judged by its server name, and
//   go on or are refused together; one whose hello does not complete in
//   time is refused at its deadline (expire() at nextExpiry()).
//
// Where the backends' mechanisms differ, PacketMechanism says which is at
// hand: rules with connection state that mark a connection whose request is
// unfinished (Linux's netfilter rules), or a filter without state that
// diverts every segment to the web ports and follows a connection to another
// port on request (Windows's packet driver); and whether a blocked packet is
// answered by those rules or by a packet built here.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filter/decision.h"
#include "platform/packet/dns_gate.h"
#include "platform/packet/packet_headers.h"
#include "platform/packet/quic_crypto.h"
#include "platform/packet/quic_gate.h"
#include "platform/packet/request_reassembly.h"

namespace tarnwick {

// Names a packet handed in until the engine has answered it: the backend's
// own number (the queue's packet id), unique among the packets not yet
// answered.
using PacketId = QuicGate::PacketId;

// One outgoing IP packet, valid for the call it is handed in with.
struct OutgoingPacket {
    PacketId id = 0;
    std::string_view bytes;
    // The whole packet's length when `bytes` holds only its first bytes; 0
    // when `bytes` is the whole packet.
    std::size_t length = 0;
};

struct PacketMechanism {
    // What the backend's filter hands over.
    enum class Filter {
        // Rules with connection state: TCP segments that can begin a
        // request; a connection whose request does not end in its first
        // segment is marked, and its later segments with payload are handed
        // over until a piece goes back judged (PacketActions::passJudged).
        // A QUIC connection's datagrams only until its server has answered.
        Stateful,
        // A filter without state: every TCP segment with payload to the web
        // ports (PacketEngineLimits::portsDivertedWhole), in the order sent;
        // to other ports only a segment that begins like a request, whose
        // connection the engine follows (PacketActions::follow) while its
        // request is unfinished. A segment that begins no request only
        // carries one on, or goes back unread. A QUIC connection's later
        // Initials too, after its hello was judged.
        Stateless,
    };
    // How a blocked packet is stopped.
    enum class Refusal {
        // Handed back to rules that answer its sender at once
        // (PacketActions::refuse): a reset for a TCP segment, "port
        // unreachable" for a QUIC datagram, so that the client turns to
        // TCP at once.
        ByTheRules,
        // A blocked TCP segment is replaced by a reset built here, sent
        // toward its sender (PacketActions::answer); a refused QUIC
        // datagram is dropped, and the client turns to TCP once its Initial
        // goes unanswered.
        Answered,
    };
    Filter filter = Filter::Stateful;
    Refusal refusal = Refusal::ByTheRules;
};

// What the engine asks of the backend, by packet id. Every packet handed
// in is answered exactly once, by pass, passJudged, drop, refuse or answer:
// in the call that handed it in, or later for a packet held.
class PacketActions {
public:
    virtual ~PacketActions() = default;
    // The packet goes on unchanged.
    virtual void pass(PacketId id) = 0;
    // The packet goes on, and its connection's request is judged with it:
    // rules that marked the connection unfinished clear that mark, and no
    // more of its segments are handed over. As pass without such rules.
    virtual void passJudged(PacketId id) { pass(id); }
    // The packet is stopped; nobody is told.
    virtual void drop(PacketId id) = 0;
    // The packet goes back to rules that stop it and answer its sender
    // (Refusal::ByTheRules).
    virtual void refuse(PacketId id) = 0;
    // The packet is stopped and `reply`, an IP packet built here, goes to
    // the socket that sent it: a TCP reset (Refusal::Answered), or, under
    // either mechanism, the answer to a blocked DNS question over UDP.
    virtual void answer(PacketId id, const std::string& reply) = 0;
    // The packet is answered later, after the call that handed it in: a
    // backend that keeps only the packets of the call at hand keeps a copy.
    virtual void hold(PacketId) {}
    // Sends on what was passed so far. The engine flushes before it waits
    // for a decision and at the end of every batch: a backend whose
    // decisions wait for another thread sends its passes here, so that
    // they are not held back by the decision.
    virtual void flush() {}
    // Stateless: hands over the connection's next outgoing segments with
    // payload, from before the packet that asked for it goes on. False when
    // that cannot be done (its later pieces are then not seen).
    virtual bool follow(const FlowKey&) { return false; }
    // Stateless: stops handing over the connection's segments.
    virtual void unfollow(const FlowKey&) {}
};

// Decides on the text of one request of a connection; it may write a log
// row.
using RequestDecider = std::function<Decision(const FlowKey& flow, std::string_view packetText)>;

// The remote ports to which a stateless filter diverts every outgoing TCP
// segment with payload (the Windows provider file says the same).
inline constexpr std::array<std::uint16_t, 2> WebPorts{80, 443};

struct PacketEngineLimits {
    ReassemblyLimits reassembly;
    // Stateless: connections followed at once. The one heard from least
    // recently makes room for a new one.
    std::size_t maxFollowed = 60;
    // Stateless: remote ports whose every outgoing segment with payload the
    // filter diverts; a request to them is read on in order and never
    // followed.
    std::vector<std::uint16_t> portsDivertedWhole{WebPorts.begin(), WebPorts.end()};
    // Stateless: QUIC connections whose hello passed, remembered for as
    // long, so that their later Initial datagrams go on: the filter cannot
    // tell them from a first one, and the reader cannot read them (their
    // keys come from the connection id that only the first Initial names).
    std::size_t maxPassedQuicFlows = 1024;
    std::chrono::milliseconds passedQuicFlowTime{30000};
};

struct PacketCounts {
    std::size_t passed = 0;
    std::size_t reset = 0;
    std::size_t dropped = 0;
    std::size_t judged = 0;
};

class PacketEngine {
public:
    // `quicCrypto` null: no QUIC connection can be read, and every datagram
    // that may open one is refused.
    PacketEngine(PacketMechanism mechanism, RequestDecider decide, PacketEngineLimits limits = {},
                 std::unique_ptr<QuicCrypto> quicCrypto = createQuicCrypto());

    // Decides on the names DNS questions ask for (outgoing packets to port
    // 53, read by the DNS gate). Without it they pass unread.
    void decideHostsWith(HostDecider decideHost) { decideHost_ = std::move(decideHost); }

    // One packet. It is answered before the call returns, unless held.
    void handle(const OutgoingPacket& packet, PacketActions& actions, SteadyTime now);
    // A batch in order, then a flush.
    void handleBatch(const std::vector<OutgoingPacket>& batch, PacketActions& actions, SteadyTime now);

    // Refuses the datagrams of QUIC connections whose hello did not
    // complete in time, and stops following connections that sent nothing
    // for the reassembly's timeout (their request is forgotten too);
    // flushes.
    void expire(PacketActions& actions, SteadyTime now);
    // When expire() has work next; max() when there is none.
    SteadyTime nextExpiry() const;

    // The end of interception: every datagram held for a QUIC hello goes
    // on undecided (Pass), or is refused as a blocked hello's are (Block);
    // flushes.
    void releaseHeld(PacketActions& actions, Decision decision);

    std::size_t followedCount() const { return followed_.size(); }
    const PacketCounts& counts() const { return counts_; }

private:
    struct Followed {
        FlowKey flow;
        SteadyTime deadline;
    };

    // The QUIC gate's answers, carried out through the actions at hand.
    class QuicAnswers : public QuicPacketAnswers {
    public:
        explicit QuicAnswers(PacketEngine& engine) : engine_(engine) {}
        void accept(PacketId id) override;
        void refuse(PacketId id) override;
        void drop(PacketId id) override;
        PacketActions* actions = nullptr;
        // A datagram of a connection whose hello passed, which the gate
        // cannot read: a later packet of that connection, which goes on.
        std::optional<PacketId> laterOfPassed;

    private:
        PacketEngine& engine_;
    };

    void handleTcp(PacketId id, const TcpSegment& segment, PacketActions& actions, SteadyTime now);
    void handleDnsSegment(PacketId id, const TcpSegment& segment, PacketActions& actions, SteadyTime now);
    void handleDnsDatagram(PacketId id, const UdpDatagram& datagram, PacketActions& actions);
    // The host decider, counting each question and flushing what went on
    // before it waits for a decision.
    HostDecider hostDecider(PacketActions& actions);
    void block(PacketId id, const TcpSegment& segment, PacketActions& actions);
    void keepFollowing(const FlowKey& flow, PacketActions& actions, SteadyTime now);
    void stopFollowing(const FlowKey& flow, PacketActions& actions);
    void pass(PacketId id, PacketActions& actions, bool judged);
    bool divertedWhole(const FlowKey& flow) const;

    void handleQuic(PacketId id, const UdpDatagram& datagram, PacketActions& actions, SteadyTime now);
    void rememberQuicDecision(const FlowKey& flow, Decision decision, SteadyTime now);
    bool quicHelloPassed(const FlowKey& flow, SteadyTime now);

    PacketMechanism mechanism_;
    RequestDecider decide_;
    PacketEngineLimits limits_;
    RequestReassembler reassembler_;
    QuicAnswers quicAnswers_{*this};
    QuicGate quic_;
    HostDecider decideHost_;
    DnsGate dns_;
    std::unordered_map<FlowKey, SteadyTime, FlowKeyHash> passedQuic_;  // until when
    std::deque<std::pair<FlowKey, SteadyTime>> passedQuicOrder_;      // oldest first
    std::vector<Followed> followed_;  // least recently heard from first
    PacketCounts counts_;
};

}  // namespace tarnwick
