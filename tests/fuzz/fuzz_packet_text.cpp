// Raw outgoing IPv4/IPv6 packets as any program may send them, through the
// interception component's packet-to-text step: headers, the holding of
// ClientHellos split over segments, the packet text and its classification.
//
// Input: a run of packets, each "length (2 bytes, big-endian), milliseconds
// since the previous packet (1 byte), the packet's bytes"; a short last
// packet takes what is left.
//
// Besides not crashing, every packet gets exactly one answer: a packet never
// answered stalls its connection, one answered twice confuses the queue.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filter/classify.h"
#include "fuzz_check.h"
#include "platform/packet/client_hello.h"
#include "platform/packet/client_hello_reassembly.h"
#include "platform/packet/packet_headers.h"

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

struct Answers {
    std::vector<int> count;
    void answer(PacketId id) {
        FUZZ_CHECK(id < count.size());
        ++count[id];
        FUZZ_CHECK(count[id] == 1);
    }
    void answer(const std::vector<PacketId>& ids) {
        for (PacketId id : ids) answer(id);
    }
};

void judge(std::string_view text) {
    const Verdict verdict = classifyPacket(rules(), text);
    FUZZ_CHECK(verdict.decision == Decision::Pass || verdict.writesRow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string_view> packets;
    std::vector<int> steps;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
        steps.push_back(data[at + 2]);
        at += 3;
        const std::size_t take = length < size - at ? length : size - at;
        packets.emplace_back(reinterpret_cast<const char*>(data + at), take);
        at += take;
    }

    ReassemblyLimits limits;
    limits.maxFlows = 3;
    limits.maxPacketsPerFlow = 4;
    limits.maxBytesPerFlow = 2048;
    limits.timeout = std::chrono::milliseconds(200);
    ClientHelloReassembler reassembler(limits);
    Answers answers;
    answers.count.assign(packets.size(), 0);
    SteadyTime now{};

    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto id = static_cast<PacketId>(i);
        now += std::chrono::milliseconds(steps[i]);
        answers.answer(reassembler.expire(now));

        const std::optional<TcpSegment> segment = parseTcpSegment(packets[i]);
        if (!segment) {
            answers.answer(id);
            continue;
        }
        FUZZ_CHECK(segment->flow.family == 4 || segment->flow.family == 6);
        const char* begin = packets[i].data();
        FUZZ_CHECK(segment->payload.empty() ||
                   (segment->payload.data() >= begin &&
                    segment->payload.data() + segment->payload.size() <= begin + packets[i].size()));

        ReassemblyOutcome outcome = reassembler.offer(*segment, id, now);
        answers.answer(outcome.evicted);
        switch (outcome.kind) {
            case ReassemblyOutcome::Kind::NotHello:
                judge(payloadText(segment->payload));
                answers.answer(id);
                break;
            case ReassemblyOutcome::Kind::Complete:
                FUZZ_CHECK(!outcome.packets.empty() && outcome.packets.back() == id);
                judge(tlsRequestText(outcome.serverName));
                answers.answer(outcome.packets);
                break;
            case ReassemblyOutcome::Kind::Released:
                answers.answer(outcome.packets);
                break;
            case ReassemblyOutcome::Kind::Held:
                FUZZ_CHECK(reassembler.nextDeadline().has_value());
                break;
        }
        FUZZ_CHECK(reassembler.flowCount() <= limits.maxFlows);
    }
    answers.answer(reassembler.releaseAll());
    for (int c : answers.count) FUZZ_CHECK(c == 1);
    return 0;
}
