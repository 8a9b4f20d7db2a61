#include "platform/packet/quic_gate.h"

#include <string>

#include "platform/packet/client_hello.h"

namespace tarnwick {

QuicGate::QuicGate(std::unique_ptr<QuicCrypto> crypto, QuicPacketAnswers& answers, QuicReassemblyLimits limits)
    : crypto_(std::move(crypto)), answers_(answers) {
    if (crypto_) reassembler_.emplace(*crypto_, limits);
}

void QuicGate::answer(const std::vector<PacketId>& packets, Decision decision) {
    bool first = true;
    for (PacketId id : packets) {
        if (decision != Decision::Block)
            answers_.accept(id);
        else if (first)
            answers_.refuse(id);
        else
            answers_.drop(id);
        first = false;
    }
}

void QuicGate::offer(const FlowKey& flow, std::string_view datagram, PacketId id, Time now, const Judge& judge) {
    if (!reassembler_) {
        answers_.refuse(id);
        return;
    }
    QuicHelloOutcome outcome = reassembler_->offer(flow, datagram, id, now);
    answer(outcome.evicted, Decision::Block);
    switch (outcome.kind) {
        case QuicHelloOutcome::Kind::NotInitial:
            answers_.accept(id);
            break;
        case QuicHelloOutcome::Kind::Held:
            break;
        case QuicHelloOutcome::Kind::Refused:
            answer(outcome.packets, Decision::Block);
            break;
        case QuicHelloOutcome::Kind::Complete:
            answer(outcome.packets, decide(flow, outcome, now, judge));
            break;
    }
}

Decision QuicGate::decide(const FlowKey& flow, const QuicHelloOutcome& outcome, Time now, const Judge& judge) {
    Attempt* oldest = nullptr;
    for (Attempt& attempt : attempts_) {
        if (attempt.until > now && attempt.flow == flow && attempt.destinationId == outcome.destinationId)
            return attempt.decision;  // the same attempt again
        if (!oldest || attempt.until < oldest->until) oldest = &attempt;
    }
    // The same text as a TLS server name: the same rules and rows. A hello
    // without a name gives an empty text, which passes.
    const Decision decision = judge(flow, tlsRequestText(outcome.serverName));
    Attempt remembered{flow, outcome.destinationId, decision, now + RememberFor};
    if (attempts_.size() < RememberedAttempts)
        attempts_.push_back(std::move(remembered));
    else
        *oldest = std::move(remembered);
    return decision;
}

void QuicGate::expire(Time now) {
    if (!reassembler_) return;
    for (const auto& packets : reassembler_->expire(now)) answer(packets, Decision::Block);
}

std::optional<QuicGate::Time> QuicGate::nextDeadline() const {
    if (!reassembler_) return std::nullopt;
    return reassembler_->nextDeadline();
}

void QuicGate::closeAll() {
    if (!reassembler_) return;
    for (const auto& packets : reassembler_->releaseAll()) answer(packets, Decision::Block);
}

void QuicGate::passAll() {
    if (!reassembler_) return;
    for (const auto& packets : reassembler_->releaseAll()) answer(packets, Decision::Pass);
}

}  // namespace tarnwick
