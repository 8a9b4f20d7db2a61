#pragma once

// The answer Tarnwick gives itself to a DNS question it blocks, and the
// datagram that carries it back to the asking socket. Pure: no input or
// output.
//
// The answer says the name exists and has no records of the type asked
// (NOERROR, an empty answer section). It is not an address such as 0.0.0.0
// or ::, which on Linux reaches this machine's own servers; not NXDOMAIN,
// after which a resolver tries the name again under each search domain; and
// not a refusal, after which it asks its other servers and counts this one
// as bad. An empty answer has no time to live of its own: the SOA record in
// the authority section gives it, and resolvers cache the block for no
// longer than BlockedAnswerTtl, so a name white-listed later resolves again
// within that time.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/packet/dns_query.h"
#include "platform/packet/packet_headers.h"

namespace tarnwick {

// Seconds a resolver may keep the block: the SOA record's own time to live
// and its MINIMUM field, the two that bound negative caching. Short, so that
// a white-listing takes hold within a minute; long enough that a page asking
// for one name again and again is not asked for each time.
inline constexpr std::uint32_t BlockedAnswerTtl = 60;

// The largest UDP payload Tarnwick's OPT record announces: the size that
// travels without fragments on every common path.
inline constexpr std::uint16_t BlockedAnswerUdpPayload = 1232;

// The answer to a standard query read without fault (readDnsQuery), or
// empty for any other message:
//
// - the header: the query's id; QR set, the opcode, RD and CD copied, RA set,
//   AA, TC and AD clear, RCODE 0 (NOERROR); the query's question count, no
//   answers, one authority record, one additional record when the query had
//   an OPT record;
// - the question section exactly as sent (its letter case and pointers);
// - in the authority section an SOA record owned by the first question's
//   name (a pointer to it), with that question's class (IN for ANY):
//   `tarnwick.invalid. blocked.tarnwick.invalid. 1 3600 600 86400 60`, TTL 60.
//   The owner is the name itself, so the record is within the name's own
//   domain whatever resolver checks it; the names are under .invalid, which
//   never resolves, and say who answered;
// - when the query had an OPT record, an OPT record of Tarnwick's own: at the
//   root, payload size BlockedAnswerUdpPayload, extended RCODE 0, version
//   0, the DO bit copied, no options (options such as a client cookie are
//   not echoed: a cookie sent back without a server part makes the asker
//   drop the answer).
std::string buildBlockedDnsAnswer(const DnsMessage& query);

// An IPv4 or IPv6 packet (as the datagram's flow) holding a UDP datagram
// from the datagram's remote end to its local end (addresses and ports
// swapped) with `payload`; the IPv4 header checksum and the UDP checksum
// filled in. Empty when the payload does not fit a datagram.
std::string buildDatagramToSender(const UdpDatagram& datagram, std::string_view payload);

}  // namespace tarnwick
