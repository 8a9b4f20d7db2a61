#include "platform/packet/packet_engine.h"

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

bool DiversionEngine::divertedWhole(const FlowKey& flow) const {
    return std::find(limits_.portsDivertedWhole.begin(), limits_.portsDivertedWhole.end(), flow.remotePort) !=
           limits_.portsDivertedWhole.end();
}

void DiversionEngine::handleTcp(std::size_t index, const TcpSegment& segment, DiversionActions& actions,
                                SteadyTime now) {
    // A segment that begins no request only carries one on (or is the rest
    // of an upload to a web port, which goes back unread).
    const ReassemblyOutcome outcome = beginsLikeRequest(segment.payload) ? reassembler_.offer(segment, now)
                                                                         : reassembler_.offerLaterPiece(segment, now);
    switch (outcome.kind) {
        case ReassemblyOutcome::Kind::Unfinished:
            // To a web port the next pieces come on this handle, after this
            // one. To another port they are followed from before this one
            // goes on; a piece sent before that handle is open goes by.
            if (!divertedWhole(segment.flow)) keepFollowing(segment.flow, actions, now);
            pass(index, actions);
            return;
        case ReassemblyOutcome::Kind::Pass:
            if (!followed_.empty()) stopFollowing(segment.flow, actions);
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
    quicAnswers_.laterOfPassed = quicHelloPassed(datagram.flow, now) ? static_cast<QuicGate::PacketId>(id) : 0;
    quic_.offer(datagram.flow, datagram.payload, static_cast<QuicGate::PacketId>(id), now,
                [&](const FlowKey& flow, std::string_view text) {
                    actions.flush();  // what went on before is not held back by this decision
                    ++counts_.judged;
                    const Decision decision = decide_(flow, text);
                    rememberQuicDecision(flow, decision, now);
                    if (decision == Decision::Block) quicAnswers_.laterOfPassed = 0;  // a new attempt, blocked
                    return decision;
                });
    quicAnswers_.actions = nullptr;
    quicAnswers_.laterOfPassed = 0;
}

void DiversionEngine::rememberQuicDecision(const FlowKey& flow, Decision decision, SteadyTime now) {
    if (decision == Decision::Block) {
        passedQuic_.erase(flow);
        return;
    }
    if (limits_.maxPassedQuicFlows == 0) return;
    const SteadyTime until = now + limits_.passedQuicFlowTime;
    passedQuic_[flow] = until;
    passedQuicOrder_.emplace_back(flow, until);
    // The oldest make room; an entry of the order list whose flow was
    // remembered again since is only a husk.
    while (passedQuic_.size() > limits_.maxPassedQuicFlows ||
           passedQuicOrder_.size() > 2 * limits_.maxPassedQuicFlows) {
        auto [oldest, at] = passedQuicOrder_.front();
        passedQuicOrder_.pop_front();
        auto found = passedQuic_.find(oldest);
        if (found != passedQuic_.end() && found->second == at) passedQuic_.erase(found);
    }
}

bool DiversionEngine::quicHelloPassed(const FlowKey& flow, SteadyTime now) {
    while (!passedQuicOrder_.empty() && passedQuicOrder_.front().second <= now) {
        auto found = passedQuic_.find(passedQuicOrder_.front().first);
        if (found != passedQuic_.end() && found->second <= now) passedQuic_.erase(found);
        passedQuicOrder_.pop_front();
    }
    return passedQuic_.count(flow) != 0;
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

void DiversionEngine::releaseHeld(DiversionActions& actions) {
    quicAnswers_.actions = &actions;
    quic_.passAll();
    quicAnswers_.actions = nullptr;
    actions.flush();
}

SteadyTime DiversionEngine::nextExpiry() const {
    SteadyTime next = followed_.empty() ? SteadyTime::max() : followed_.front().deadline;
    if (std::optional<QuicGate::Time> quic = quic_.nextDeadline()) next = std::min(next, *quic);
    return next;
}

}  // namespace tarnwick
