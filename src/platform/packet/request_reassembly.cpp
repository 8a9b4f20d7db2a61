#include "platform/packet/request_reassembly.h"

#include <algorithm>
#include <iterator>

#include "platform/packet/client_hello.h"
#include "platform/packet/request_head.h"

namespace tarnwick {

namespace {

using Kind = ReassemblyOutcome::Kind;

// Sequence numbers wrap: a precedes b when the signed distance is positive.
bool sequenceBefore(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(b - a) > 0;
}

// How far after a stopped segment's start a segment still counts as part of
// the same stopped connection.
constexpr std::uint32_t StoppedWindowBytes = 256 * 1024;

ReassemblyOutcome outcome(Kind kind, RequestKind request) {
    ReassemblyOutcome out;
    out.kind = kind;
    out.request = request;
    return out;
}

ReassemblyOutcome judgeText(RequestKind request, bool wholeInOneSegment, std::string_view text) {
    ReassemblyOutcome out = outcome(Kind::Judge, request);
    out.wholeInOneSegment = wholeInOneSegment;
    out.text = text;
    return out;
}

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

bool beginsLikeRequest(std::string_view payload) {
    if (payload.size() >= 6 && payload[0] == '\x16' && payload[1] == '\x03' && payload[5] == '\x01') return true;
    return payload.size() >= 4 && isCapital(payload[0]) && isCapital(payload[1]) && isCapital(payload[2]) &&
           (payload[3] == ' ' || isCapital(payload[3])) && payload.substr(0, 4) != "HTTP";
}

void RequestReassembler::forgetSilent(SteadyTime now) {
    while (!connections_.empty() && connections_.front().deadline <= now) forget(connections_.begin());
}

ReassemblyOutcome RequestReassembler::offer(const TcpSegment& segment, SteadyTime now) {
    forgetSilent(now);
    if (!stopped_.empty() && isStopped(segment, now)) return outcome(Kind::Stop, RequestKind::Other);
    if (!byKey_.empty()) {
        auto found = byKey_.find(segment.flow);
        if (found != byKey_.end()) return carryOn(found->second, segment, now, true);
    }
    return begin(segment, now);
}

ReassemblyOutcome RequestReassembler::offerLaterPiece(const TcpSegment& segment, SteadyTime now) {
    forgetSilent(now);
    if (!stopped_.empty() && isStopped(segment, now)) return outcome(Kind::Stop, RequestKind::Other);
    if (byKey_.empty()) return {};
    auto found = byKey_.find(segment.flow);
    if (found == byKey_.end()) return {};
    return carryOn(found->second, segment, now, false);
}

// A segment of a connection with nothing kept: a request may begin in it.
ReassemblyOutcome RequestReassembler::begin(const TcpSegment& segment, SteadyTime now) {
    std::string_view payload = segment.payload;
    if (payload.empty()) return {};

    RequestHeadInfo head = parseRequestHead(payload);
    if (head.status == RequestHeadStatus::Complete) return judgeText(RequestKind::Head, true, payloadText(payload));
    if (head.status == RequestHeadStatus::Incomplete) {
        // A head longer than what can be seen of it is judged on that.
        bool seenWhole = !segment.cutShort() && payload.size() < limits_.maxBytesPerConnection;
        if (!seenWhole || limits_.maxConnections == 0)
            return judgeText(RequestKind::Head, false, payloadText(payload.substr(0, limits_.maxBytesPerConnection)));
        return keep(RequestKind::Head, segment, now);
    }

    ClientHelloInfo hello = parseClientHello(payload);
    switch (hello.status) {
        case ClientHelloStatus::Complete:
            judged_ = tlsRequestText(hello.serverName);
            return judgeText(RequestKind::ClientHello, true, judged_);
        case ClientHelloStatus::Incomplete:
            if (segment.cutShort() || payload.size() > limits_.maxBytesPerConnection || limits_.maxConnections == 0)
                return {};  // a hello cannot be read in part
            return keep(RequestKind::ClientHello, segment, now);
        case ClientHelloStatus::NotClientHello:
            break;
    }
    return judgeText(RequestKind::Other, false, payloadText(payload));
}

ReassemblyOutcome RequestReassembler::keep(RequestKind kind, const TcpSegment& segment, SteadyTime now) {
    Connection connection;
    connection.key = segment.flow;
    connection.kind = kind;
    connection.nextSequence = segment.sequence + static_cast<std::uint32_t>(segment.payloadLength);
    connection.bytes.assign(segment.payload);
    connection.deadline = now + limits_.timeout;
    keptBytes_ += connection.bytes.size();
    connections_.push_back(std::move(connection));
    auto kept = std::prev(connections_.end());
    byKey_.emplace(segment.flow, kept);
    makeRoom(kept);
    return outcome(Kind::Unfinished, kind);
}

ReassemblyOutcome RequestReassembler::carryOn(ConnectionList::iterator connection, const TcpSegment& segment,
                                              SteadyTime now, bool mayBegin) {
    std::uint32_t end = segment.sequence + static_cast<std::uint32_t>(segment.payloadLength);
    // An acknowledgement, or bytes already kept sent again: they went on
    // before.
    if (segment.payloadLength == 0 || !sequenceBefore(connection->nextSequence, end))
        return unfinished(connection, now);
    // Bytes are missing in between (a piece that was never seen): what is
    // kept cannot be completed, and this segment is read as a new start.
    if (sequenceBefore(connection->nextSequence, segment.sequence)) {
        forget(connection);
        return mayBegin ? begin(segment, now) : ReassemblyOutcome{};
    }

    // What overlaps the kept bytes is skipped. Bytes of the segment that were
    // not copied leave the request unreadable beyond what is kept.
    std::size_t skip = connection->nextSequence - segment.sequence;
    std::string_view fresh = segment.payload.substr(std::min(skip, segment.payload.size()));
    bool cut = segment.cutShort();
    std::size_t room = limits_.maxBytesPerConnection - std::min(limits_.maxBytesPerConnection, connection->bytes.size());
    bool overLimit = fresh.size() > room;
    fresh = fresh.substr(0, room);
    connection->bytes.append(fresh);
    keptBytes_ += fresh.size();
    connection->nextSequence = end;

    if (connection->kind == RequestKind::Head) {
        switch (parseRequestHead(connection->bytes).status) {
            case RequestHeadStatus::Complete:
                return judgeKeptHead(connection);
            case RequestHeadStatus::Incomplete:
                if (overLimit || cut) return judgeKeptHead(connection);
                break;
            case RequestHeadStatus::NotRequestHead:
                // The request line turned out to be none: the segment on its own.
                forget(connection);
                return judgeText(RequestKind::Other, false, payloadText(segment.payload));
        }
    } else {
        ClientHelloInfo hello = parseClientHello(connection->bytes);
        switch (hello.status) {
            case ClientHelloStatus::Complete:
                forget(connection);
                judged_ = tlsRequestText(hello.serverName);
                return judgeText(RequestKind::ClientHello, false, judged_);
            case ClientHelloStatus::Incomplete:
                if (overLimit || cut) {
                    forget(connection);
                    return {};
                }
                break;
            case ClientHelloStatus::NotClientHello:
                forget(connection);
                return {};
        }
    }
    ReassemblyOutcome out = unfinished(connection, now);
    makeRoom(connection);
    return out;
}

ReassemblyOutcome RequestReassembler::unfinished(ConnectionList::iterator connection, SteadyTime now) {
    connection->deadline = now + limits_.timeout;
    connections_.splice(connections_.end(), connections_, connection);
    return outcome(Kind::Unfinished, connection->kind);
}

ReassemblyOutcome RequestReassembler::judgeKeptHead(ConnectionList::iterator connection) {
    keptBytes_ -= connection->bytes.size();
    judged_.swap(connection->bytes);
    connection->bytes.clear();
    forget(connection);
    return judgeText(RequestKind::Head, false, payloadText(judged_));
}

void RequestReassembler::stopped(const TcpSegment& segment, SteadyTime now) {
    SteadyTime until = now + limits_.timeout;
    stopped_[segment.flow] = Stopped{segment.sequence, until};
    stoppedOrder_.emplace_back(segment.flow, until);
    while (stopped_.size() > limits_.maxStoppedConnections || stoppedOrder_.size() > 2 * limits_.maxStoppedConnections) {
        auto [key, at] = stoppedOrder_.front();
        stoppedOrder_.pop_front();
        auto found = stopped_.find(key);
        if (found != stopped_.end() && found->second.until == at) stopped_.erase(found);
    }
}

bool RequestReassembler::isStopped(const TcpSegment& segment, SteadyTime now) {
    while (!stoppedOrder_.empty() && stoppedOrder_.front().second <= now) {
        auto found = stopped_.find(stoppedOrder_.front().first);
        if (found != stopped_.end() && found->second.until <= now) stopped_.erase(found);
        stoppedOrder_.pop_front();
    }
    auto found = stopped_.find(segment.flow);
    return found != stopped_.end() && segment.sequence - found->second.from < StoppedWindowBytes;
}

void RequestReassembler::forget(ConnectionList::iterator connection) {
    keptBytes_ -= connection->bytes.size();
    byKey_.erase(connection->key);
    connections_.erase(connection);
}

void RequestReassembler::makeRoom(ConnectionList::iterator keep) {
    while ((connections_.size() > limits_.maxConnections || keptBytes_ > limits_.maxBytesInAll) &&
           connections_.begin() != keep)
        forget(connections_.begin());
}

}  // namespace tarnwick
