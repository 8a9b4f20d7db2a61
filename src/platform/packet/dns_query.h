#pragma once

// Reading the questions of a DNS message as a program sends it to its
// resolver (over UDP, or one message of a TCP stream). Pure: every length and
// every compression pointer is checked against the message's bytes; a damaged
// or cut message gives its fault, never a guess.
//
// A question's name comes out as the rules see hosts: ASCII letters
// lowercased, the labels joined with dots and no dot at the end (the root
// label that ends every name on the wire is what a trailing dot stands for).
// Letters, digits, "-", "_" and bytes above 0x7f (a name in UTF-8 that was
// never converted) stay as they are. An internationalised name sent in its
// ASCII form ("xn--bcher-kva.example") is that ASCII form: it matches list
// entries written that way, not entries in Unicode. A name holding any other
// byte (a blank, a control byte, a dot inside a label, "*", ...) names no
// host: its question is read, with an empty host.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

inline constexpr std::size_t DnsHeaderBytes = 12;
// The longest name on the wire, its length bytes and the root label included.
inline constexpr std::size_t MaxDnsNameBytes = 255;
// No resolver answers a message with more than one question; more than this
// many are not read.
inline constexpr std::size_t MaxDnsQuestions = 16;

inline constexpr std::uint16_t DnsTypeSoa = 6;
inline constexpr std::uint16_t DnsTypeOpt = 41;
inline constexpr std::uint16_t DnsClassIn = 1;
inline constexpr std::uint16_t DnsClassAny = 255;

// Bits of the header's flags word.
inline constexpr std::uint16_t DnsFlagResponse = 0x8000;            // QR
inline constexpr std::uint16_t DnsFlagOpcodeMask = 0x7800;
inline constexpr std::uint16_t DnsFlagAuthoritative = 0x0400;       // AA
inline constexpr std::uint16_t DnsFlagTruncated = 0x0200;           // TC
inline constexpr std::uint16_t DnsFlagRecursionDesired = 0x0100;    // RD
inline constexpr std::uint16_t DnsFlagRecursionAvailable = 0x0080;  // RA
inline constexpr std::uint16_t DnsFlagAuthenticData = 0x0020;       // AD
inline constexpr std::uint16_t DnsFlagCheckingDisabled = 0x0010;    // CD
inline constexpr std::uint16_t DnsRcodeMask = 0x000f;

// The DO bit of an OPT record's flags.
inline constexpr std::uint16_t DnsOptDnssecOk = 0x8000;

enum class DnsFault {
    None,
    Truncated,          // the message ends inside its header, a question or a counted record
    NotQuery,           // a response (QR set), or an operation other than a standard query
    NoQuestion,         // the header counts no question
    TooManyQuestions,   // more than MaxDnsQuestions
    BadLabel,           // a length byte of a label type other than a plain label or a pointer
    PointerOutOfRange,  // a pointer into the header or to the message's end or beyond
    // A pointer that does not lead back to a name lying wholly before the
    // labels it continues. A pointer loop always has one; so has a pointer
    // forward, and one to labels that run on into the labels it continues.
    PointerNotBackward,
    NameTooLong,  // a name of more than MaxDnsNameBytes on the wire
    BadOpt,       // an OPT record outside the additional section, not at the root, or a second one
};

struct DnsQuestion {
    std::string host;  // the name as the rules see hosts; empty when it names no host
    std::uint16_t type = 0;
    std::uint16_t dnsClass = 0;

    bool operator==(const DnsQuestion&) const = default;
};

struct DnsMessage {
    DnsFault fault = DnsFault::None;
    std::uint16_t id = 0;
    std::uint16_t flags = 0;  // the header's second word
    std::vector<DnsQuestion> questions;
    // The question section as sent (from the end of the header to the end of
    // the last question): names in their letter case, pointers as they were.
    std::string questionSection;
    std::uint16_t answerCount = 0;
    std::uint16_t authorityCount = 0;
    std::uint16_t additionalCount = 0;
    // The OPT record of the additional section (EDNS), when there is one.
    bool hasOpt = false;
    std::uint16_t optPayloadSize = 0;  // the sender's largest UDP payload
    std::uint16_t optFlags = 0;        // DnsOptDnssecOk...

    std::uint16_t opcode() const { return static_cast<std::uint16_t>((flags & DnsFlagOpcodeMask) >> 11); }
};

// Reads a whole message, question or answer: the header, every question,
// and every counted record as far as needed to find the OPT record (their
// names are stepped over, not followed). Bytes after the last counted record
// are not read. On a fault the other fields are as far as they were read.
DnsMessage readDnsMessage(std::string_view message);

// As readDnsMessage, and NotQuery unless the message is a standard query
// (QR clear, opcode 0).
DnsMessage readDnsQuery(std::string_view message);

// A fault's name for messages and tests ("truncated", "pointer not backward").
std::string_view dnsFaultName(DnsFault fault);

}  // namespace tarnwick
