/*
 * Cuts the outgoing byte stream of one TCP connection into length-prefixed DNS messages. Each add
 * first places the segment against nextSequence_, where a gap breaks the stream and bytes already
 * read are skipped. It then finishes the message held in kept_ into completed_, cuts whole
 * messages straight out of the segment as views, and copies the unfinished tail into kept_. After
 * breakStream, every add answers Broken.
 */
#include "platform/packet/dns_stream.h"

#include <algorithm>
#include <utility>

namespace tarnwick {

namespace {

constexpr std::size_t PrefixBytes = 2;

// Big-endian two-byte length at `at`; callers check that both bytes exist. For example, 0x01 0x2c
// gives 300.
std::size_t prefixValue(std::string_view b, std::size_t at) {
    return (static_cast<std::size_t>(static_cast<std::uint8_t>(b[at])) << 8) | static_cast<std::uint8_t>(b[at + 1]);
}

}  // namespace

DnsStreamOutcome DnsStreamReader::breakStream(DnsStreamOutcome out) {
    broken_ = true;
    // Swapping with an empty string releases the buffer's capacity, not only its contents.
    std::string().swap(kept_);
    out.kind = DnsStreamOutcome::Kind::Broken;
    return out;
}

DnsStreamOutcome DnsStreamReader::add(std::uint32_t sequence, std::string_view payload) {
    if (broken_) {
        std::string().swap(completed_);
        return {DnsStreamOutcome::Kind::Broken, {}};
    }
    completed_.clear();
    if (!started_) {
        started_ = true;
        nextSequence_ = sequence;
    }
    // Where the segment begins against the next byte wanted, across the wrap
    // of sequence numbers.
    const auto offset = static_cast<std::int32_t>(sequence - nextSequence_);
    // A positive offset means bytes between the last read and this segment never arrived. Example:
    // nextSequence_ 1000, segment at 990 with 30 bytes: offset -10, 10 bytes skipped, 20 fresh,
    // nextSequence_ becomes 1020.
    if (offset > 0) return breakStream({});
    const std::size_t alreadyRead = static_cast<std::size_t>(-static_cast<std::int64_t>(offset));
    if (payload.empty()) return {};
    if (alreadyRead >= payload.size()) return {DnsStreamOutcome::Kind::Repeat, {}};
    std::string_view fresh = payload.substr(alreadyRead);
    nextSequence_ += static_cast<std::uint32_t>(fresh.size());

    DnsStreamOutcome out;
    // First the message begun in earlier segments.
    if (!kept_.empty()) {
        // The two prefix bytes themselves may arrive in separate segments.
        if (kept_.size() < PrefixBytes) {
            const std::size_t take = std::min(PrefixBytes - kept_.size(), fresh.size());
            kept_.append(fresh.substr(0, take));
            fresh.remove_prefix(take);
            if (kept_.size() < PrefixBytes) return out;
        }
        const std::size_t length = prefixValue(kept_, 0);
        if (length > maxMessageBytes_) return breakStream(std::move(out));
        const std::size_t take = std::min(PrefixBytes + length - kept_.size(), fresh.size());
        kept_.append(fresh.substr(0, take));
        fresh.remove_prefix(take);
        if (kept_.size() < PrefixBytes + length) return out;
        // Moving the bytes into completed_ keeps the returned view valid while kept_ is reused.
        completed_.swap(kept_);
        kept_.clear();
        out.messages.push_back(std::string_view(completed_).substr(PrefixBytes));
    }
    // Then the messages that begin in this segment.
    while (fresh.size() >= PrefixBytes) {
        const std::size_t length = prefixValue(fresh, 0);
        if (length > maxMessageBytes_) return breakStream(std::move(out));
        if (fresh.size() < PrefixBytes + length) break;
        out.messages.push_back(fresh.substr(PrefixBytes, length));
        fresh.remove_prefix(PrefixBytes + length);
    }
    // The tail is copied, since views into the segment end with it.
    kept_.assign(fresh);
    if (!out.messages.empty()) out.kind = DnsStreamOutcome::Kind::Messages;
    return out;
}

}  // namespace tarnwick
