#include "platform/packet/quic_hello_reassembly.h"

namespace tarnwick {

namespace {

using Kind = QuicHelloOutcome::Kind;

QuicHelloOutcome decided(Kind kind, std::vector<QuicHelloOutcome::PacketId> packets) {
    QuicHelloOutcome out;
    out.kind = kind;
    out.packets = std::move(packets);
    return out;
}

QuicHelloOutcome complete(std::vector<QuicHelloOutcome::PacketId> packets, const QuicClientHelloReader& reader) {
    QuicHelloOutcome out = decided(Kind::Complete, std::move(packets));
    out.serverName = reader.serverName();
    out.destinationId = reader.destinationId();
    return out;
}

}  // namespace

std::vector<QuicHelloOutcome::PacketId> QuicHelloReassembler::finish(FlowList::iterator flow) {
    std::vector<PacketId> packets = std::move(flow->packets);
    byKey_.erase(flow->key);
    flows_.erase(flow);
    return packets;
}

QuicHelloOutcome QuicHelloReassembler::offer(const FlowKey& flow, std::string_view datagram, PacketId id,
                                             Time now) {
    auto found = byKey_.find(flow);
    if (found == byKey_.end()) {
        auto reader = std::make_unique<QuicClientHelloReader>(crypto_, limits_.maxCryptoBytesPerFlow);
        switch (reader->add(datagram)) {
            case QuicHelloStatus::NotInitial:
                return {};
            case QuicHelloStatus::Unreadable:
                return decided(Kind::Refused, {id});
            case QuicHelloStatus::Complete:
                return complete({id}, *reader);
            case QuicHelloStatus::Incomplete:
                break;
        }
        if (limits_.maxFlows == 0 || limits_.maxPacketsPerFlow < 2) return decided(Kind::Refused, {id});
        QuicHelloOutcome out;
        out.kind = Kind::Held;
        if (flows_.size() >= limits_.maxFlows) out.evicted = finish(flows_.begin());
        flows_.push_back(Flow{flow, std::move(reader), {id}, now + limits_.timeout});
        byKey_.emplace(flow, std::prev(flows_.end()));
        return out;
    }

    FlowList::iterator held = found->second;
    switch (held->reader->add(datagram)) {
        case QuicHelloStatus::NotInitial:
            return {};  // a 0-RTT packet or the like: not part of the hello
        case QuicHelloStatus::Incomplete:
            held->packets.push_back(id);
            if (held->packets.size() >= limits_.maxPacketsPerFlow) return decided(Kind::Refused, finish(held));
            return decided(Kind::Held, {});
        case QuicHelloStatus::Unreadable: {
            held->packets.push_back(id);
            return decided(Kind::Refused, finish(held));
        }
        case QuicHelloStatus::Complete: {
            held->packets.push_back(id);
            std::unique_ptr<QuicClientHelloReader> reader = std::move(held->reader);
            return complete(finish(held), *reader);
        }
    }
    return {};
}

std::vector<std::vector<QuicHelloOutcome::PacketId>> QuicHelloReassembler::expire(Time now) {
    std::vector<std::vector<PacketId>> out;
    while (!flows_.empty() && flows_.front().deadline <= now) out.push_back(finish(flows_.begin()));
    return out;
}

std::optional<QuicHelloReassembler::Time> QuicHelloReassembler::nextDeadline() const {
    if (flows_.empty()) return std::nullopt;
    return flows_.front().deadline;
}

std::vector<std::vector<QuicHelloOutcome::PacketId>> QuicHelloReassembler::releaseAll() {
    std::vector<std::vector<PacketId>> out;
    while (!flows_.empty()) out.push_back(finish(flows_.begin()));
    return out;
}

}  // namespace tarnwick
