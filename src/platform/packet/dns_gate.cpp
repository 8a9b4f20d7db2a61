#include "platform/packet/dns_gate.h"

#include <algorithm>

#include "platform/packet/dns_answer.h"

namespace tarnwick {

namespace {

// What every DNS client takes over UDP without an OPT record.
constexpr std::size_t PlainUdpAnswerBytes = 512;

// A copy of a stopped segment starts at most this far past it: a segment
// further on belongs to a new connection on the same addresses and ports.
constexpr std::uint32_t StoppedWindow = 0x10000;

}  // namespace

Decision judgeDnsQuestions(const FlowKey& flow, const DnsMessage& message, const HostDecider& decide) {
    if (message.fault != DnsFault::None) return Decision::Pass;
    Decision decision = Decision::Pass;
    for (const DnsQuestion& question : message.questions) {
        if (question.host.empty()) continue;
        if (decide(flow, question.host) == Decision::Block) decision = Decision::Block;
    }
    return decision;
}

std::size_t largestUdpAnswer(const DnsMessage& query) {
    if (!query.hasOpt) return PlainUdpAnswerBytes;
    return std::max<std::size_t>(PlainUdpAnswerBytes, query.optPayloadSize);
}

DnsVerdict DnsGate::onDatagram(const UdpDatagram& datagram, const HostDecider& decide) {
    // Only the first bytes were copied: no question is that long.
    if (datagram.cutShort()) return {};
    DnsMessage query = readDnsQuery(datagram.payload);
    if (judgeDnsQuestions(datagram.flow, query, decide) != Decision::Block) return {};
    const std::string answer = buildBlockedDnsAnswer(query);
    if (answer.empty() || answer.size() > largestUdpAnswer(query)) return {DnsVerdict::Kind::Drop, {}};
    std::string reply = buildDatagramToSender(datagram, answer);
    if (reply.empty()) return {DnsVerdict::Kind::Drop, {}};
    return {DnsVerdict::Kind::Answer, std::move(reply)};
}

bool DnsGate::isStopped(const TcpSegment& segment, SteadyTime now) const {
    auto found = stopped_.find(segment.flow);
    if (found == stopped_.end() || now >= found->second.until) return false;
    return segment.sequence - found->second.from < StoppedWindow;
}

void DnsGate::rememberStopped(const TcpSegment& segment, SteadyTime now) {
    auto [it, added] = stopped_.insert_or_assign(segment.flow, Stopped{segment.sequence, now + limits_.timeout});
    if (!added) return;
    stoppedOrder_.push_back(segment.flow);
    while (stoppedOrder_.size() > limits_.maxStoppedConnections) {
        stopped_.erase(stoppedOrder_.front());
        stoppedOrder_.pop_front();
    }
}

DnsVerdict DnsGate::onSegment(const TcpSegment& segment, SteadyTime now, const HostDecider& decide) {
    if (isStopped(segment, now)) return {DnsVerdict::Kind::Drop, {}};
    if (segment.payloadLength == 0) return {};

    auto found = connections_.find(segment.flow);
    if (found != connections_.end() && found->second.started &&
        static_cast<std::int32_t>(segment.sequence - found->second.nextSequence) > 0) {
        // Past the bytes seen: a new connection on the same ports.
        connections_.erase(found);
        found = connections_.end();
    }
    if (found == connections_.end()) {
        makeRoom(now);
        found = connections_.emplace(segment.flow, Connection(limits_.maxStreamMessageBytes)).first;
    }
    Connection& connection = found->second;
    connection.lastSeen = now;
    const std::uint32_t end = segment.sequence + static_cast<std::uint32_t>(segment.payloadLength);
    if (!connection.started || static_cast<std::int32_t>(end - connection.nextSequence) > 0) {
        connection.started = true;
        connection.nextSequence = end;
    }

    // Only the first bytes were copied: the stream cannot be followed past
    // them, and the reader breaks on the gap at the next segment.
    DnsStreamOutcome outcome = connection.reader.add(segment.sequence, segment.payload);
    Decision decision = Decision::Pass;
    for (std::string_view message : outcome.messages)
        if (judgeDnsQuestions(segment.flow, readDnsQuery(message), decide) == Decision::Block)
            decision = Decision::Block;
    const bool ends = (segment.flags & (TcpFin | TcpRst)) != 0;
    if (decision == Decision::Block) {
        connections_.erase(found);
        rememberStopped(segment, now);
        return {DnsVerdict::Kind::Reset, {}};
    }
    if (ends) connections_.erase(found);
    return {};
}

void DnsGate::expire(SteadyTime now) {
    std::erase_if(connections_, [&](const auto& entry) { return now - entry.second.lastSeen >= limits_.timeout; });
}

void DnsGate::makeRoom(SteadyTime now) {
    if (connections_.size() < limits_.maxConnections) return;
    expire(now);
    if (connections_.size() < limits_.maxConnections) return;
    auto oldest = std::min_element(connections_.begin(), connections_.end(), [](const auto& a, const auto& b) {
        return a.second.lastSeen < b.second.lastSeen;
    });
    connections_.erase(oldest);
}

std::size_t DnsGate::keptBytes() const {
    std::size_t total = 0;
    for (const auto& entry : connections_) total += entry.second.reader.keptBytes();
    return total;
}

}  // namespace tarnwick
