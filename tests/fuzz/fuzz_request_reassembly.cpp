// The first bytes of a connection, as any program may send them, split into
// segments at places the input chooses: the reassembly of request heads and
// ClientHellos.
//
// Input: one byte n (the number of cuts, n % 6), n cuts of 2 bytes each
// (big-endian; the top bit sends that piece twice), then the stream.
//
// A request that the whole stream holds is judged the same when it comes in
// pieces: every piece before the one that completes it goes on unjudged, and
// that piece is judged on the stream's bytes up to its end.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/packet/client_hello.h"
#include "platform/packet/request_head.h"
#include "platform/packet/request_reassembly.h"

using namespace tarnwick;

namespace {

constexpr std::uint32_t FirstSequence = 0xfffffff0u;  // the stream crosses zero

TcpSegment segmentOf(std::string_view bytes, std::uint32_t offset) {
    TcpSegment segment;
    segment.flow.family = 4;
    segment.flow.localPort = 40000;
    segment.flow.remotePort = 443;
    segment.sequence = FirstSequence + offset;
    segment.payload = bytes;
    segment.payloadLength = bytes.size();
    return segment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t cutCount = data[0] % 6;
    if (size < 1 + 2 * cutCount) return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1 + 2 * cutCount), size - 1 - 2 * cutCount);
    if (stream.empty()) return 0;

    struct Cut {
        std::size_t at;
        bool twice;
    };
    std::vector<Cut> cuts;
    for (std::size_t i = 0; i < cutCount; ++i) {
        const unsigned raw = (data[1 + 2 * i] << 8) | data[2 + 2 * i];
        cuts.push_back({(raw & 0x7fff) % stream.size(), (raw & 0x8000) != 0});
    }
    std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.at < b.at; });

    const ReassemblyLimits limits;
    const SteadyTime now{};
    RequestReassembler whole(limits);
    const ReassemblyOutcome once = whole.offer(segmentOf(stream, 0), now);
    const std::string onceText(once.text);
    FUZZ_CHECK(whole.keptBytes() <= stream.size());

    // What the whole stream holds: a request complete in it, and where that
    // request ends.
    std::size_t requestEnd = 0;
    if (parseRequestHead(stream).status == RequestHeadStatus::Complete) {
        requestEnd = parseRequestHead(stream).length;
        FUZZ_CHECK(once.kind == ReassemblyOutcome::Kind::Judge && once.request == RequestKind::Head &&
                   once.wholeInOneSegment && onceText == payloadText(stream));
    } else if (parseClientHello(stream).status == ClientHelloStatus::Complete) {
        FUZZ_CHECK(once.kind == ReassemblyOutcome::Kind::Judge && once.request == RequestKind::ClientHello &&
                   once.wholeInOneSegment);
        // The shortest prefix that holds the whole hello.
        std::size_t low = 1, high = stream.size();
        while (low < high) {
            std::size_t mid = (low + high) / 2;
            if (parseClientHello(stream.substr(0, mid)).status == ClientHelloStatus::Complete)
                high = mid;
            else
                low = mid + 1;
        }
        requestEnd = low;
    }
    const bool withinBounds = stream.size() < limits.maxBytesPerConnection;

    RequestReassembler pieces(limits);
    std::size_t from = 0;
    bool judged = false;
    for (std::size_t i = 0; i <= cuts.size() && !judged; ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i].at : stream.size();
        if (to <= from) continue;
        const std::string piece(stream.substr(from, to - from));  // its own buffer, for ASan
        const int sends = i < cuts.size() && cuts[i].twice ? 2 : 1;
        for (int send = 0; send < sends; ++send) {
            const ReassemblyOutcome out = pieces.offer(segmentOf(piece, static_cast<std::uint32_t>(from)), now);
            if (requestEnd == 0 || !withinBounds) continue;  // only safety is checked
            if (to < requestEnd) {
                FUZZ_CHECK(out.kind == ReassemblyOutcome::Kind::Unfinished);
                FUZZ_CHECK(out.text.empty());
            } else if (send == 0) {
                FUZZ_CHECK(out.kind == ReassemblyOutcome::Kind::Judge);
                FUZZ_CHECK(out.request == once.request);
                if (once.request == RequestKind::Head)
                    FUZZ_CHECK(out.text == payloadText(stream.substr(0, to)));
                else
                    FUZZ_CHECK(out.text == onceText);
                FUZZ_CHECK(out.wholeInOneSegment == (from == 0));
                FUZZ_CHECK(pieces.connectionCount() == 0 && pieces.keptBytes() == 0);
                judged = true;
            }
        }
        from = to;
        FUZZ_CHECK(pieces.keptBytes() <= limits.maxBytesPerConnection);
    }
    if (requestEnd != 0 && withinBounds) FUZZ_CHECK(judged);
    return 0;
}
