// Raw outgoing IPv4/IPv6 packets as any program may send them, through the
// interception component's packet-to-text step: headers, the reassembly of
// heads and ClientHellos that span segments, the packet text and its
// classification. A packet that holds no TCP segment is read as a UDP
// datagram, as the component reads what may open a QUIC connection.
//
// Input: a run of packets, each "length (2 bytes, big-endian), milliseconds
// since the previous packet (1 byte), the packet's bytes"; a short last
// packet takes what is left. A length byte with the top bit set marks a copy
// cut short: the packet is said to be 1000 bytes longer than it is.
//
// Besides not crashing: the kept bytes stay within their bounds (a
// datagram's payload too), and a text to judge is never longer than what
// may be kept.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filter/classify.h"
#include "fuzz_check.h"
#include "platform/packet/client_hello.h"
#include "platform/packet/packet_headers.h"
#include "platform/packet/request_reassembly.h"

using namespace tarnwick;

namespace {

const RuleSet& rules() {
    static const RuleSet built = [] {
        RuleSet r;
        r.customBlackText.append("black.test");
        r.customWhiteText.append("white.test");
        r.siteListText.assign("site.test|*.wild.test|");
        r.adPatterns.assign({"/ads/"});
        return r;
    }();
    return built;
}

Decision judge(std::string_view text) {
    const Verdict verdict = classifyPacket(rules(), text);
    FUZZ_CHECK(verdict.decision == Decision::Pass || verdict.writesRow);
    return verdict.decision;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string_view> packets;
    std::vector<int> steps;
    std::vector<bool> cut;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::size_t length = (std::size_t{data[at]} << 8 & 0x7f00) | data[at + 1];
        cut.push_back((data[at] & 0x80) != 0);
        steps.push_back(data[at + 2]);
        at += 3;
        const std::size_t take = length < size - at ? length : size - at;
        packets.emplace_back(reinterpret_cast<const char*>(data + at), take);
        at += take;
    }

    ReassemblyLimits limits;
    limits.maxConnections = 3;
    limits.maxBytesPerConnection = 2048;
    limits.maxBytesInAll = 4096;
    limits.timeout = std::chrono::milliseconds(200);
    limits.maxStoppedConnections = 2;
    RequestReassembler reassembler(limits);
    SteadyTime now{};

    for (std::size_t i = 0; i < packets.size(); ++i) {
        now += std::chrono::milliseconds(steps[i]);
        const std::size_t whole = cut[i] ? packets[i].size() + 1000 : 0;
        const char* begin = packets[i].data();
        const std::optional<TcpSegment> segment = parseTcpSegment(packets[i], whole);
        if (!segment) {
            if (const std::optional<UdpDatagram> datagram = parseUdpDatagram(packets[i], whole)) {
                FUZZ_CHECK(datagram->flow.family == 4 || datagram->flow.family == 6);
                FUZZ_CHECK(datagram->payload.empty() ||
                           (datagram->payload.data() >= begin &&
                            datagram->payload.data() + datagram->payload.size() <= begin + packets[i].size()));
                FUZZ_CHECK(datagram->payloadLength >= datagram->payload.size());
            }
            continue;
        }
        FUZZ_CHECK(segment->flow.family == 4 || segment->flow.family == 6);
        FUZZ_CHECK(segment->payload.empty() ||
                   (segment->payload.data() >= begin &&
                    segment->payload.data() + segment->payload.size() <= begin + packets[i].size()));
        FUZZ_CHECK(segment->payloadLength >= segment->payload.size());

        const ReassemblyOutcome outcome = reassembler.offer(*segment, now);
        if (outcome.kind == ReassemblyOutcome::Kind::Judge) {
            if (judge(outcome.text) == Decision::Block) reassembler.stopped(*segment, now);
            if (outcome.request == RequestKind::Head) FUZZ_CHECK(outcome.text.size() <= limits.maxBytesPerConnection ||
                                                                 outcome.wholeInOneSegment);
        } else {
            FUZZ_CHECK(outcome.text.empty());
        }
        FUZZ_CHECK(reassembler.connectionCount() <= limits.maxConnections);
        FUZZ_CHECK(reassembler.keptBytes() <= limits.maxBytesInAll);
    }
    return 0;
}
