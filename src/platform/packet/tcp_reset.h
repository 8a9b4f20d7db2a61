#pragma once

// The TCP reset that answers a blocked outgoing segment: it comes from the
// segment's remote end to its local end, so that the program that sent the
// segment sees its connection reset at once. Pure: no input or output.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/packet/packet_headers.h"

namespace tarnwick {

// An IPv4 or IPv6 packet (as the segment's flow) holding a TCP header with
// RST and ACK and no payload, its IP and TCP checksums filled in. Its
// sequence number is the segment's acknowledgement number, the next byte
// the local socket expects, so the socket takes it; its acknowledgement
// number is the sequence number that follows the segment.
std::string buildResetToSender(const TcpSegment& segment);

// The Internet checksum (one's complement of the one's-complement sum of
// 16-bit words) of `bytes`, added to an earlier partial sum.
std::uint16_t internetChecksum(std::string_view bytes, std::uint32_t partialSum = 0);

}  // namespace tarnwick
