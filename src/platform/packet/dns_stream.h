#pragma once

// Reading the DNS messages that a program sends over one TCP connection:
// each message follows its length in two bytes (big-endian), and TCP cuts
// the stream where it likes: a length prefix can come in a segment of its
// own, one segment can hold several messages, one message can take several
// segments. Pure bookkeeping for one connection; the caller keeps one reader
// per connection and owns the packets and their verdicts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The longest message a length prefix can announce.
inline constexpr std::size_t MaxDnsStreamMessageBytes = 0xffff;

struct DnsStreamOutcome {
    enum class Kind {
        // No message ends in this segment: let it go on. What it holds of an
        // unfinished message is kept.
        Unfinished,
        // `messages` are the messages that end in this segment, in order.
        Messages,
        // Every byte of the segment was read before (a copy sent again):
        // nothing new.
        Repeat,
        // The stream cannot be read on: a message longer than the reader's
        // bound, or bytes missing before this segment. `messages` are those
        // that ended in this segment before the break; the reader keeps
        // nothing and reads nothing more of the connection.
        Broken,
    };
    Kind kind = Kind::Unfinished;
    // Each message without its length prefix. Valid until the next add, and
    // while the segment's bytes are.
    std::vector<std::string_view> messages;
};

class DnsStreamReader {
public:
    // Messages longer than maxMessageBytes break the stream; the reader then
    // keeps at most maxMessageBytes + 1 bytes of an unfinished message.
    explicit DnsStreamReader(std::size_t maxMessageBytes = MaxDnsStreamMessageBytes)
        : maxMessageBytes_(maxMessageBytes) {}

    // The payload of the connection's next outgoing segment, whose first byte
    // has the sequence number `sequence`. The first segment offered begins
    // the stream: its first byte is the first byte of a length prefix. Bytes
    // offered before (a copy, or a longer copy of a segment) are read once.
    DnsStreamOutcome add(std::uint32_t sequence, std::string_view payload);

    // The bytes of an unfinished message held, its length prefix included.
    std::size_t keptBytes() const { return kept_.size(); }
    bool broken() const { return broken_; }

private:
    DnsStreamOutcome breakStream(DnsStreamOutcome out);

    std::size_t maxMessageBytes_;
    bool started_ = false;
    bool broken_ = false;
    std::uint32_t nextSequence_ = 0;
    std::string kept_;       // an unfinished message from its length prefix on
    std::string completed_;  // the message completed from kept bytes, until the next add
};

}  // namespace tarnwick
