#include "platform/win32/windivert/diversion_engine.h"

#include <algorithm>
#include <optional>

#include "platform/packet/tcp_reset.h"

namespace tarnwick {

DiversionEngine::DiversionEngine(RequestDecider decide, DiversionLimits limits,
                                 std::unique_ptr<QuicCrypto> quicCrypto)
    : decide_(std::move(decide)),
      limits_(limits),
      reassembler_(limits.reassembly),
      quic_(std::move(quicCrypto), quicAnswers_) {}

void DiversionEngine::handleBatch(const std::vector<DivertedPacket>& batch, DiversionActions& actions,
                                  SteadyTime now) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::string_view bytes = batch[i].bytes;
        if (std::optional<TcpSegment> segment = parseTcpSegment(bytes)) {
            handleTcp(i, *segment, actions, now);
        } else if (std::optional<UdpDatagram> datagram = parseUdpDatagram(bytes)) {
            handleUdp(i, *datagram, actions, now);
        } else {
            pass(i, actions);
        }
    }
    actions.flush();
}

void DiversionEngine::handleTcp(std::size_t index, const TcpSegment& segment, DiversionActions& actions,
                                SteadyTime now) {
    const ReassemblyOutcome outcome = reassembler_.offer(segment, now);
    switch (outcome.kind) {
        case ReassemblyOutcome::Kind::Unfinished:
            // The next pieces are followed from before this one goes on: the
            // sender may send them only once it is acknowledged.
            keepFollowing(segment.flow, actions, now);
            pass(index, actions);
            return;
        case ReassemblyOutcome::Kind::Pass:
            stopFollowing(segment.flow, actions);
            pass(index, actions);
            return;
        case ReassemblyOutcome::Kind::Stop:
            // A copy of a blocked segment, sent again before its reset came.
            stopFollowing(segment.flow, actions);
            ++counts_.dropped;
            return;
        case ReassemblyOutcome::Kind::Judge:
            break;
    }
    stopFollowing(segment.flow, actions);
    // What went on before needs no decision: it is not held back by this one.
    actions.flush();
    ++counts_.judged;
    const Decision decision = decide_(segment.flow, outcome.text);
    if (decision == Decision::Block) {
        reassembler_.stopped(segment, now);
        actions.reset(index, buildResetToSender(segment));
        ++counts_.reset;
    } else {
        pass(index, actions);
    }
}

void DiversionEngine::handleUdp(std::size_t index, const UdpDatagram& datagram, DiversionActions& actions,
                                SteadyTime now) {
    // The filter diverts only datagrams that may open a QUIC connection:
    // held until the connection's hello is read, then judged as a request
    // for its server name.
    const std::uint64_t id = ++lastQuicId_;
    actions.hold(index, id);
    quicAnswers_.actions = &actions;
    quic_.offer(datagram.flow, datagram.payload, id, now, [&](const FlowKey& flow, std::string_view text) {
        actions.flush();  // what went on before is not held back by this decision
        ++counts_.judged;
        return decide_(flow, text);
    });
    quicAnswers_.actions = nullptr;
}

void DiversionEngine::pass(std::size_t index, DiversionActions& actions) {
    actions.pass(index);
    ++counts_.passed;
}

void DiversionEngine::keepFollowing(const FlowKey& flow, DiversionActions& actions, SteadyTime now) {
    const SteadyTime deadline = now + limits_.reassembly.timeout;
    auto found = std::find_if(followed_.begin(), followed_.end(), [&](const Followed& f) { return f.flow == flow; });
    if (found != followed_.end()) {
        followed_.erase(found);
        followed_.push_back({flow, deadline});
        return;
    }
    if (limits_.maxFollowed == 0) return;
    while (followed_.size() >= limits_.maxFollowed) {
        actions.unfollow(followed_.front().flow);
        followed_.erase(followed_.begin());
    }
    if (actions.follow(flow)) followed_.push_back({flow, deadline});
}

void DiversionEngine::stopFollowing(const FlowKey& flow, DiversionActions& actions) {
    auto found = std::find_if(followed_.begin(), followed_.end(), [&](const Followed& f) { return f.flow == flow; });
    if (found == followed_.end()) return;
    followed_.erase(found);
    actions.unfollow(flow);
}

void DiversionEngine::expire(DiversionActions& actions, SteadyTime now) {
    quicAnswers_.actions = &actions;
    quic_.expire(now);
    quicAnswers_.actions = nullptr;
    while (!followed_.empty() && followed_.front().deadline <= now) {
        const FlowKey flow = followed_.front().flow;
        followed_.erase(followed_.begin());
        actions.unfollow(flow);
    }
    actions.flush();
}

SteadyTime DiversionEngine::nextExpiry() const {
    SteadyTime next = followed_.empty() ? SteadyTime::max() : followed_.front().deadline;
    if (std::optional<QuicGate::Time> quic = quic_.nextDeadline()) next = std::min(next, *quic);
    return next;
}

}  // namespace tarnwick
