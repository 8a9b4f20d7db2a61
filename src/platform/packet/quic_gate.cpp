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
        case QuicHelloOutcome::Kind::Complete: {
            // The same text as a TLS server name: the same rules and rows.
            // A hello without a name gives an empty text, which passes.
            const std::string text = tlsRequestText(outcome.serverName);
            answer(outcome.packets, judge(flow, text));
            break;
        }
    }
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

}  // namespace tarnwick
