// What a program sends on a TCP connection to port 53, split into segments
// at places the input chooses: the reader of length-prefixed DNS messages.
//
// Input: one byte n (the number of cuts, n % 8), one byte that sets a small
// bound on the messages, n cuts of 2 bytes each (big-endian; the top bit
// sends that piece twice), then the stream.
//
// The messages come out the same however the stream is cut, each once, and
// in order; bytes sent again give nothing new; a reader with a bound keeps
// no more than it and breaks where the whole stream breaks it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/packet/dns_query.h"
#include "platform/packet/dns_stream.h"

using namespace tarnwick;

namespace {

constexpr std::uint32_t FirstSequence = 0xfffffff0u;  // the stream crosses zero

struct Read {
    std::vector<std::string> messages;
    bool broken = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t cutCount = data[0] % 8;
    const std::size_t bound = 12 + data[1];
    if (size < 2 + 2 * cutCount) return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data + 2 + 2 * cutCount), size - 2 - 2 * cutCount);
    if (stream.empty()) return 0;

    struct Cut {
        std::size_t at;
        bool twice;
    };
    std::vector<Cut> cuts;
    for (std::size_t i = 0; i < cutCount; ++i) {
        const unsigned raw = (data[2 + 2 * i] << 8) | data[3 + 2 * i];
        cuts.push_back({(raw & 0x7fff) % stream.size(), (raw & 0x8000) != 0});
    }
    std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.at < b.at; });

    for (const std::size_t limit : {MaxDnsStreamMessageBytes, bound}) {
        DnsStreamReader wholeReader(limit);
        const DnsStreamOutcome once = wholeReader.add(FirstSequence, stream);
        Read whole;
        for (std::string_view message : once.messages) whole.messages.emplace_back(message);
        whole.broken = once.kind == DnsStreamOutcome::Kind::Broken;
        FUZZ_CHECK(wholeReader.keptBytes() <= limit + 1);

        DnsStreamReader reader(limit);
        Read pieces;
        std::size_t from = 0;
        for (std::size_t i = 0; i <= cuts.size(); ++i) {
            const std::size_t to = i < cuts.size() ? cuts[i].at : stream.size();
            if (to <= from) continue;
            const std::string piece(stream.substr(from, to - from));  // its own buffer, for ASan
            const int sends = i < cuts.size() && cuts[i].twice ? 2 : 1;
            for (int send = 0; send < sends; ++send) {
                const DnsStreamOutcome out = reader.add(FirstSequence + static_cast<std::uint32_t>(from), piece);
                if (send == 1) {
                    FUZZ_CHECK(out.messages.empty());
                    FUZZ_CHECK(out.kind == (pieces.broken ? DnsStreamOutcome::Kind::Broken : DnsStreamOutcome::Kind::Repeat));
                    continue;
                }
                for (std::string_view message : out.messages) {
                    pieces.messages.emplace_back(message);
                    readDnsQuery(message);  // whatever a message holds, it is read safely
                }
                if (out.kind == DnsStreamOutcome::Kind::Broken) pieces.broken = true;
                FUZZ_CHECK(reader.keptBytes() <= limit + 1);
            }
            from = to;
        }
        FUZZ_CHECK(pieces.messages == whole.messages);
        FUZZ_CHECK(pieces.broken == whole.broken);
        FUZZ_CHECK(reader.keptBytes() == wholeReader.keptBytes());
    }
    return 0;
}
