#include "platform/packet/packet_engine.h"

#include <algorithm>

#include "platform/packet/tcp_reset.h"

namespace tarnwick {

PacketEngine::PacketEngine(PacketMechanism mechanism, RequestDecider decide, PacketEngineLimits limits,
                           std::unique_ptr<QuicCrypto> quicCrypto)
    : mechanism_(mechanism),
      decide_(std::move(decide)),
      limits_(std::move(limits)),
      reassembler_(limits_.reassembly),
      quic_(std::move(quicCrypto), quicAnswers_) {}

void PacketEngine::handle(const OutgoingPacket& packet, PacketActions& actions, SteadyTime now) {
    if (std::optional<TcpSegment> segment = parseTcpSegment(packet.bytes, packet.length)) {
        if (isDnsFlow(segment->flow))
            handleDnsSegment(packet.id, *segment, actions, now);
        else
            handleTcp(packet.id, *segment, actions, now);
    } else if (std::optional<UdpDatagram> datagram = parseUdpDatagram(packet.bytes, packet.length)) {
        // The filters hand over DNS questions and the datagrams that may
        // open a QUIC connection.
        if (isDnsFlow(datagram->flow))
            handleDnsDatagram(packet.id, *datagram, actions);
        else
            handleQuic(packet.id, *datagram, actions, now);
    } else {
        pass(packet.id, actions, false);
    }
}

HostDecider PacketEngine::hostDecider(PacketActions& actions) {
    return [this, &actions](const FlowKey& flow, std::string_view host) {
        actions.flush();
        ++counts_.judged;
        return decideHost_(flow, host);
    };
}

void PacketEngine::handleDnsDatagram(PacketId id, const UdpDatagram& datagram, PacketActions& actions) {
    if (!decideHost_) {
        pass(id, actions, false);
        return;
    }
    DnsVerdict verdict = dns_.onDatagram(datagram, hostDecider(actions));
    switch (verdict.kind) {
        case DnsVerdict::Kind::Answer:
            actions.answer(id, verdict.reply);
            ++counts_.dropped;
            return;
        case DnsVerdict::Kind::Drop:
        case DnsVerdict::Kind::Reset:
            actions.drop(id);
            ++counts_.dropped;
            return;
        case DnsVerdict::Kind::Pass:
            pass(id, actions, false);
            return;
    }
}

void PacketEngine::handleDnsSegment(PacketId id, const TcpSegment& segment, PacketActions& actions, SteadyTime now) {
    if (!decideHost_) {
        pass(id, actions, false);
        return;
    }
    DnsVerdict verdict = dns_.onSegment(segment, now, hostDecider(actions));
    switch (verdict.kind) {
        case DnsVerdict::Kind::Reset:
            block(id, segment, actions);
            return;
        case DnsVerdict::Kind::Drop:
        case DnsVerdict::Kind::Answer:
            actions.drop(id);
            ++counts_.dropped;
            return;
        case DnsVerdict::Kind::Pass:
            pass(id, actions, false);
            return;
    }
}

void PacketEngine::handleBatch(const std::vector<OutgoingPacket>& batch, PacketActions& actions, SteadyTime now) {
    for (const OutgoingPacket& packet : batch) handle(packet, actions, now);
    actions.flush();
}

bool PacketEngine::divertedWhole(const FlowKey& flow) const {
    return std::find(limits_.portsDivertedWhole.begin(), limits_.portsDivertedWhole.end(), flow.remotePort) !=
           limits_.portsDivertedWhole.end();
}

void PacketEngine::handleTcp(PacketId id, const TcpSegment& segment, PacketActions& actions, SteadyTime now) {
    // Without state the filter also hands over segments that begin no
    // request: they only carry one on (or are the rest of an upload to a
    // web port, which goes back unread). With state, a segment handed over
    // begins a request or belongs to a connection marked unfinished.
    const bool stateless = mechanism_.filter == PacketMechanism::Filter::Stateless;
    const ReassemblyOutcome outcome = stateless && !beginsLikeRequest(segment.payload)
                                          ? reassembler_.offerLaterPiece(segment, now)
                                          : reassembler_.offer(segment, now);
    switch (outcome.kind) {
        case ReassemblyOutcome::Kind::Unfinished:
            // Without state: to a web port the next pieces come in order
            // after this one; to another port they are followed from before
            // this one goes on (a piece sent before that is open goes by).
            // With state, the rules have marked the connection.
            if (stateless && !divertedWhole(segment.flow)) keepFollowing(segment.flow, actions, now);
            pass(id, actions, false);
            return;
        case ReassemblyOutcome::Kind::Pass:
            stopFollowing(segment.flow, actions);
            pass(id, actions, true);
            return;
        case ReassemblyOutcome::Kind::Stop:
            // A copy of a blocked segment, sent again before its reset came.
            stopFollowing(segment.flow, actions);
            actions.drop(id);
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
        block(id, segment, actions);
    } else {
        // A whole head in one segment is the only request whose connection
        // rules with state did not mark unfinished.
        pass(id, actions, !(outcome.request == RequestKind::Head && outcome.wholeInOneSegment));
    }
}

void PacketEngine::block(PacketId id, const TcpSegment& segment, PacketActions& actions) {
    if (mechanism_.refusal == PacketMechanism::Refusal::ByTheRules)
        actions.refuse(id);
    else
        actions.answer(id, buildResetToSender(segment));
    ++counts_.reset;
}

void PacketEngine::pass(PacketId id, PacketActions& actions, bool judged) {
    if (judged)
        actions.passJudged(id);
    else
        actions.pass(id);
    ++counts_.passed;
}

void PacketEngine::keepFollowing(const FlowKey& flow, PacketActions& actions, SteadyTime now) {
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

void PacketEngine::stopFollowing(const FlowKey& flow, PacketActions& actions) {
    if (followed_.empty()) return;
    auto found = std::find_if(followed_.begin(), followed_.end(), [&](const Followed& f) { return f.flow == flow; });
    if (found == followed_.end()) return;
    followed_.erase(found);
    actions.unfollow(flow);
}

void PacketEngine::QuicAnswers::accept(PacketId id) { actions->pass(id); }

void PacketEngine::QuicAnswers::refuse(PacketId id) {
    if (laterOfPassed == id)
        actions->pass(id);
    else if (engine_.mechanism_.refusal == PacketMechanism::Refusal::ByTheRules)
        actions->refuse(id);
    else
        actions->drop(id);
}

void PacketEngine::QuicAnswers::drop(PacketId id) { actions->drop(id); }

void PacketEngine::handleQuic(PacketId id, const UdpDatagram& datagram, PacketActions& actions, SteadyTime now) {
    // Held until the connection's hello is read, then judged as a request
    // for its server name.
    actions.hold(id);
    quicAnswers_.actions = &actions;
    quicAnswers_.laterOfPassed.reset();
    if (quicHelloPassed(datagram.flow, now)) quicAnswers_.laterOfPassed = id;
    quic_.offer(datagram.flow, datagram.payload, id, now, [&](const FlowKey& flow, std::string_view text) {
        actions.flush();  // what went on before is not held back by this decision
        ++counts_.judged;
        const Decision decision = decide_(flow, text);
        rememberQuicDecision(flow, decision, now);
        if (decision == Decision::Block) quicAnswers_.laterOfPassed.reset();  // a new attempt, blocked
        return decision;
    });
    quicAnswers_.actions = nullptr;
    quicAnswers_.laterOfPassed.reset();
}

void PacketEngine::rememberQuicDecision(const FlowKey& flow, Decision decision, SteadyTime now) {
    // With state, the rules hand over no datagram of a connection its
    // server has answered.
    if (mechanism_.filter == PacketMechanism::Filter::Stateful) return;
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

bool PacketEngine::quicHelloPassed(const FlowKey& flow, SteadyTime now) {
    while (!passedQuicOrder_.empty() && passedQuicOrder_.front().second <= now) {
        auto found = passedQuic_.find(passedQuicOrder_.front().first);
        if (found != passedQuic_.end() && found->second <= now) passedQuic_.erase(found);
        passedQuicOrder_.pop_front();
    }
    return passedQuic_.count(flow) != 0;
}

void PacketEngine::expire(PacketActions& actions, SteadyTime now) {
    quicAnswers_.actions = &actions;
    quic_.expire(now);
    quicAnswers_.actions = nullptr;
    dns_.expire(now);
    while (!followed_.empty() && followed_.front().deadline <= now) {
        const FlowKey flow = followed_.front().flow;
        followed_.erase(followed_.begin());
        actions.unfollow(flow);
    }
    actions.flush();
}

void PacketEngine::releaseHeld(PacketActions& actions, Decision decision) {
    quicAnswers_.actions = &actions;
    if (decision == Decision::Block)
        quic_.closeAll();
    else
        quic_.passAll();
    quicAnswers_.actions = nullptr;
    actions.flush();
}

SteadyTime PacketEngine::nextExpiry() const {
    SteadyTime next = followed_.empty() ? SteadyTime::max() : followed_.front().deadline;
    if (std::optional<QuicGate::Time> quic = quic_.nextDeadline()) next = std::min(next, *quic);
    return next;
}

}  // namespace tarnwick
