#include "platform/packet/client_hello_reassembly.h"

#include "platform/packet/client_hello.h"

namespace tarnwick {

namespace {

using Kind = ReassemblyOutcome::Kind;

// Sequence numbers wrap: a precedes b when the signed distance is positive.
bool sequenceBefore(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(b - a) > 0;
}

}  // namespace

ReassemblyOutcome ClientHelloReassembler::finish(FlowList::iterator flow, Kind kind,
                                                 std::string serverName) {
    ReassemblyOutcome out;
    out.kind = kind;
    out.serverName = std::move(serverName);
    out.packets = std::move(flow->packets);
    byKey_.erase(flow->key);
    flows_.erase(flow);
    return out;
}

ReassemblyOutcome ClientHelloReassembler::offer(const TcpSegment& segment, PacketId id,
                                                SteadyTime now) {
    auto found = byKey_.empty() ? byKey_.end() : byKey_.find(segment.flow);
    if (found == byKey_.end()) {
        if (segment.payload.empty()) return {};
        ClientHelloInfo hello = parseClientHello(segment.payload);
        if (hello.status == ClientHelloStatus::NotClientHello) return {};
        if (hello.status == ClientHelloStatus::Complete) {
            ReassemblyOutcome out;
            out.kind = Kind::Complete;
            out.serverName = std::move(hello.serverName);
            out.packets.push_back(id);
            return out;
        }
        if (limits_.maxFlows == 0 || segment.payload.size() > limits_.maxBytesPerFlow) {
            ReassemblyOutcome out;
            out.kind = Kind::Released;
            out.packets.push_back(id);
            return out;
        }
        std::vector<PacketId> evicted;
        if (flows_.size() >= limits_.maxFlows)
            evicted = finish(flows_.begin(), Kind::Released).packets;
        Flow flow;
        flow.key = segment.flow;
        flow.nextSequence = segment.sequence + static_cast<std::uint32_t>(segment.payload.size());
        flow.stream.assign(segment.payload);
        flow.packets.push_back(id);
        flow.deadline = now + limits_.timeout;
        flows_.push_back(std::move(flow));
        byKey_.emplace(segment.flow, std::prev(flows_.end()));
        ReassemblyOutcome out;
        out.kind = Kind::Held;
        out.evicted = std::move(evicted);
        return out;
    }

    FlowList::iterator flow = found->second;
    flow->packets.push_back(id);
    std::uint32_t end = segment.sequence + static_cast<std::uint32_t>(segment.payload.size());
    if (segment.payload.empty() || !sequenceBefore(flow->nextSequence, end)) {
        // A pure acknowledgement, or a retransmission of bytes already held:
        // answered together with the rest.
        if (flow->packets.size() > limits_.maxPacketsPerFlow) return finish(flow, Kind::Released);
        return {Kind::Held, {}, {}, {}};
    }
    if (segment.sequence != flow->nextSequence) return finish(flow, Kind::Released);  // gap or overlap

    if (flow->stream.size() + segment.payload.size() > limits_.maxBytesPerFlow ||
        flow->packets.size() > limits_.maxPacketsPerFlow)
        return finish(flow, Kind::Released);
    flow->stream.append(segment.payload);
    flow->nextSequence = end;

    ClientHelloInfo hello = parseClientHello(flow->stream);
    switch (hello.status) {
        case ClientHelloStatus::Complete:
            return finish(flow, Kind::Complete, std::move(hello.serverName));
        case ClientHelloStatus::NotClientHello:
            return finish(flow, Kind::Released);
        case ClientHelloStatus::Incomplete:
            break;
    }
    return {Kind::Held, {}, {}, {}};
}

std::vector<PacketId> ClientHelloReassembler::expire(SteadyTime now) {
    std::vector<PacketId> out;
    while (!flows_.empty() && flows_.front().deadline <= now) {
        auto released = finish(flows_.begin(), Kind::Released).packets;
        out.insert(out.end(), released.begin(), released.end());
    }
    return out;
}

std::optional<SteadyTime> ClientHelloReassembler::nextDeadline() const {
    if (flows_.empty()) return std::nullopt;
    return flows_.front().deadline;
}

std::vector<PacketId> ClientHelloReassembler::releaseAll() {
    std::vector<PacketId> out;
    while (!flows_.empty()) {
        auto released = finish(flows_.begin(), Kind::Released).packets;
        out.insert(out.end(), released.begin(), released.end());
    }
    return out;
}

}  // namespace tarnwick
