// Datagrams a QUIC client may send first, through what a packet backend
// does with them: the Initial reader, the holding of hellos spread over
// several datagrams and connections, the judging and the answers.
//
// Input: a run of datagrams, each "length (2 bytes, big-endian), connection
// (1 byte, of four), milliseconds since the previous one (1 byte), the
// datagram"; a short last datagram takes what is left.
//
// Random bytes never pass a real authentication tag, so the primitives here
// are stand-ins that hide nothing: the header mask is zero and a payload
// opens when its 16-byte tag is all zero. The seeds are packets sealed that
// way (tests/platform/packet/fixtures/make_quic_initials.py).
//
// Besides not crashing, every datagram gets exactly one answer, and a server
// name read comes out of its packet text as the host.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filter/classify.h"
#include "filter/http_request.h"
#include "fuzz_check.h"
#include "platform/packet/client_hello.h"
#include "platform/packet/quic_gate.h"
#include "server_name_check.h"

using namespace tarnwick;

namespace {

class ClearCrypto : public QuicCrypto {
public:
    bool hmacSha256(std::string_view key, std::string_view data, Sha256Digest& out) const override {
        out.fill(0);
        for (std::size_t i = 0; i < key.size(); ++i) out[i % out.size()] ^= static_cast<std::uint8_t>(key[i]);
        for (std::size_t i = 0; i < data.size(); ++i) out[(i + 7) % out.size()] += static_cast<std::uint8_t>(data[i]);
        return true;
    }
    bool aes128Block(const Aes128Key&, const AesBlock&, AesBlock& out) const override {
        out.fill(0);
        return true;
    }
    bool aes128GcmOpen(const Aes128Key&, const GcmNonce&, std::string_view, std::string_view sealed,
                       std::string& plain) const override {
        plain.clear();
        if (sealed.size() < GcmTagBytes) return false;
        for (char c : sealed.substr(sealed.size() - GcmTagBytes))
            if (c != 0) return false;
        plain.assign(sealed.substr(0, sealed.size() - GcmTagBytes));
        return true;
    }
};

const RuleSet& rules() {
    static const RuleSet built = [] {
        RuleSet r;
        r.customBlackText.append("black.test");
        r.siteListText.assign("site.test|*.wild.test|");
        return r;
    }();
    return built;
}

// Every datagram answered exactly once, whatever the answer.
struct CountingAnswers : QuicPacketAnswers {
    std::vector<int> count;
    void note(PacketId id) {
        FUZZ_CHECK(id < count.size());
        ++count[id];
        FUZZ_CHECK(count[id] == 1);
    }
    void accept(PacketId id) override { note(id); }
    void refuse(PacketId id) override { note(id); }
    void drop(PacketId id) override { note(id); }
};

FlowKey flowOf(std::uint8_t connection) {
    FlowKey key;
    key.family = 4;
    key.local = {127, 0, 0, 1};
    key.remote = {127, 0, 0, 2};
    key.localPort = static_cast<std::uint16_t>(40000 + connection % 4);
    key.remotePort = 443;
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    struct Datagram {
        std::string bytes;  // its own buffer, so ASan sees overreads
        std::uint8_t connection;
        int step;
    };
    std::vector<Datagram> datagrams;
    std::size_t at = 0;
    while (at + 4 <= size) {
        const std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
        const std::uint8_t connection = data[at + 2];
        const int step = data[at + 3];
        at += 4;
        const std::size_t take = length < size - at ? length : size - at;
        datagrams.push_back({std::string(reinterpret_cast<const char*>(data + at), take), connection, step});
        at += take;
    }

    QuicReassemblyLimits limits;
    limits.maxFlows = 3;
    limits.maxPacketsPerFlow = 4;
    limits.maxCryptoBytesPerFlow = 4096;
    limits.timeout = std::chrono::milliseconds(200);
    CountingAnswers answers;
    answers.count.assign(datagrams.size(), 0);
    QuicGate gate(std::make_unique<ClearCrypto>(), answers, limits);
    QuicGate::Time now{};

    auto judge = [](const FlowKey&, std::string_view text) {
        if (!text.empty()) {
            // A server name read goes into a header, and comes out of it as
            // a host would.
            const std::string_view name = fuzz::serverNameOf(text);
            FUZZ_CHECK(!name.empty());
            fuzz::checkServerNameText(name, text);
        }
        const Verdict verdict = classifyPacket(rules(), text);
        FUZZ_CHECK(verdict.decision == Decision::Pass || verdict.writesRow);
        return verdict.decision;
    };

    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const auto id = static_cast<QuicPacketAnswers::PacketId>(i);
        now += std::chrono::milliseconds(datagrams[i].step);
        gate.expire(now);
        gate.offer(flowOf(datagrams[i].connection), datagrams[i].bytes, id, now, judge);
        // Answered, or held with a deadline that will answer it.
        FUZZ_CHECK(answers.count[id] == 1 || gate.nextDeadline().has_value());
    }
    gate.closeAll();
    for (int c : answers.count) FUZZ_CHECK(c == 1);
    return 0;
}
