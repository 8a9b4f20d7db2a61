#include "platform/packet/dns_query.h"

#include <utility>

namespace tarnwick {

namespace {

std::uint8_t byteAt(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

std::uint16_t be16(std::string_view b, std::size_t i) {
    return static_cast<std::uint16_t>((byteAt(b, i) << 8) | byteAt(b, i + 1));
}

constexpr std::uint8_t LabelTypeMask = 0xc0;
constexpr std::uint8_t PointerType = 0xc0;

// A byte a host name can hold as it stands; ASCII capitals are lowercased.
bool isHostByte(std::uint8_t c) {
    if (c >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c == '-' || c == '_';
}

char loweredAscii(std::uint8_t c) {
    return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
}

struct NameRead {
    DnsFault fault = DnsFault::None;
    std::size_t end = 0;  // where the bytes after the name begin (after its first pointer, if any)
};

// Reads the name at `at`, following its pointers, into `host` (empty when a
// byte names no host). A pointer has to lead to a name that lies wholly
// before the labels it continues, and after the header: the labels it leads
// to start before those labels and end (at the root label or at a further
// pointer) before them. So the labels read only ever move back through the
// message, no name can loop, and the names of a question section are made of
// that section's bytes alone.
NameRead readName(std::string_view message, std::size_t at, std::string& host) {
    host.clear();
    bool isHost = true;
    std::size_t runStart = at;              // where the labels being read began
    std::size_t runEnd = message.size();    // where they have to end by
    std::size_t pos = at;
    std::size_t wireBytes = 0;
    NameRead out;
    bool jumped = false;
    // Past the end of the labels being read: the message's end for the name's
    // own labels, a pointer gone wrong for the labels it led to.
    const auto pastEnd = [&jumped]() {
        return NameRead{jumped ? DnsFault::PointerNotBackward : DnsFault::Truncated, 0};
    };
    for (;;) {
        if (pos >= runEnd) return pastEnd();
        const std::uint8_t length = byteAt(message, pos);
        if ((length & LabelTypeMask) == PointerType) {
            if (pos + 2 > runEnd) return pastEnd();
            const std::size_t target = be16(message, pos) & 0x3fff;
            if (!jumped) out.end = pos + 2;
            jumped = true;
            if (target < DnsHeaderBytes || target >= message.size()) return {DnsFault::PointerOutOfRange, 0};
            if (target >= runStart) return {DnsFault::PointerNotBackward, 0};
            runEnd = runStart;
            runStart = pos = target;
            continue;
        }
        if ((length & LabelTypeMask) != 0) return {DnsFault::BadLabel, 0};
        wireBytes += 1u + length;
        if (wireBytes > MaxDnsNameBytes) return {DnsFault::NameTooLong, 0};
        if (length == 0) {
            if (!jumped) out.end = pos + 1;
            break;
        }
        if (pos + 1 + length > runEnd) return pastEnd();
        if (isHost) {
            if (!host.empty()) host.push_back('.');
            for (std::size_t i = pos + 1; i <= pos + length; ++i) {
                const std::uint8_t c = byteAt(message, i);
                if (!isHostByte(c)) {
                    isHost = false;
                    break;
                }
                host.push_back(loweredAscii(c));
            }
        }
        pos += 1u + length;
    }
    if (!isHost) host.clear();
    return out;
}

// Steps over a name without following its pointers: it ends at its root
// label or at its first pointer. Gives the position after it, or 0 when the
// message ends first.
std::size_t skipName(std::string_view message, std::size_t pos, DnsFault& fault) {
    std::size_t wireBytes = 0;
    for (;;) {
        if (pos >= message.size()) {
            fault = DnsFault::Truncated;
            return 0;
        }
        const std::uint8_t length = byteAt(message, pos);
        if ((length & LabelTypeMask) == PointerType) {
            if (pos + 2 > message.size()) {
                fault = DnsFault::Truncated;
                return 0;
            }
            return pos + 2;
        }
        if ((length & LabelTypeMask) != 0) {
            fault = DnsFault::BadLabel;
            return 0;
        }
        wireBytes += 1u + length;
        if (wireBytes > MaxDnsNameBytes) {
            fault = DnsFault::NameTooLong;
            return 0;
        }
        pos += 1u + length;
        if (length == 0) return pos;
    }
}

DnsMessage failed(DnsMessage message, DnsFault fault) {
    message.fault = fault;
    return message;
}

}  // namespace

DnsMessage readDnsMessage(std::string_view message) {
    DnsMessage out;
    if (message.size() < DnsHeaderBytes) return failed(std::move(out), DnsFault::Truncated);
    out.id = be16(message, 0);
    out.flags = be16(message, 2);
    const std::uint16_t questionCount = be16(message, 4);
    out.answerCount = be16(message, 6);
    out.authorityCount = be16(message, 8);
    out.additionalCount = be16(message, 10);
    if (questionCount == 0) return failed(std::move(out), DnsFault::NoQuestion);
    if (questionCount > MaxDnsQuestions) return failed(std::move(out), DnsFault::TooManyQuestions);

    std::size_t pos = DnsHeaderBytes;
    out.questions.reserve(questionCount);
    for (std::uint16_t i = 0; i < questionCount; ++i) {
        DnsQuestion question;
        const NameRead name = readName(message, pos, question.host);
        if (name.fault != DnsFault::None) return failed(std::move(out), name.fault);
        pos = name.end;
        if (pos + 4 > message.size()) return failed(std::move(out), DnsFault::Truncated);
        question.type = be16(message, pos);
        question.dnsClass = be16(message, pos + 2);
        pos += 4;
        out.questions.push_back(std::move(question));
    }
    out.questionSection.assign(message.substr(DnsHeaderBytes, pos - DnsHeaderBytes));

    const std::size_t records = std::size_t{out.answerCount} + out.authorityCount + out.additionalCount;
    const std::size_t firstAdditional = std::size_t{out.answerCount} + out.authorityCount;
    for (std::size_t i = 0; i < records; ++i) {
        const std::size_t owner = pos;
        DnsFault fault = DnsFault::None;
        pos = skipName(message, pos, fault);
        if (fault != DnsFault::None) return failed(std::move(out), fault);
        // Type, class, time to live, data length, then the data.
        if (pos + 10 > message.size()) return failed(std::move(out), DnsFault::Truncated);
        const std::uint16_t type = be16(message, pos);
        const std::size_t dataLength = be16(message, pos + 8);
        if (type == DnsTypeOpt) {
            // At the root (its name the single zero byte), once, among the
            // additional records.
            if (i < firstAdditional || out.hasOpt || pos != owner + 1 || byteAt(message, owner) != 0)
                return failed(std::move(out), DnsFault::BadOpt);
            out.hasOpt = true;
            out.optPayloadSize = be16(message, pos + 2);
            out.optFlags = be16(message, pos + 6);
        }
        pos += 10;
        if (pos + dataLength > message.size()) return failed(std::move(out), DnsFault::Truncated);
        pos += dataLength;
    }
    return out;
}

DnsMessage readDnsQuery(std::string_view message) {
    if (message.size() >= DnsHeaderBytes) {
        const std::uint16_t flags = be16(message, 2);
        if ((flags & (DnsFlagResponse | DnsFlagOpcodeMask)) != 0) {
            DnsMessage out;
            out.id = be16(message, 0);
            out.flags = flags;
            return failed(std::move(out), DnsFault::NotQuery);
        }
    }
    return readDnsMessage(message);
}

std::string_view dnsFaultName(DnsFault fault) {
    switch (fault) {
        case DnsFault::None: return "none";
        case DnsFault::Truncated: return "truncated";
        case DnsFault::NotQuery: return "not a query";
        case DnsFault::NoQuestion: return "no question";
        case DnsFault::TooManyQuestions: return "too many questions";
        case DnsFault::BadLabel: return "bad label";
        case DnsFault::PointerOutOfRange: return "pointer out of range";
        case DnsFault::PointerNotBackward: return "pointer not backward";
        case DnsFault::NameTooLong: return "name too long";
        case DnsFault::BadOpt: return "bad OPT record";
    }
    return "unknown";
}

}  // namespace tarnwick
