// Packet texts from any program on the machine: path and host extraction,
// then classification against a small rule set holding every kind of rule.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filter/classify.h"
#include "filter/http_request.h"
#include "fuzz_check.h"

using namespace tarnwick;

namespace {

bool hasUpperCase(std::string_view text) {
    for (char c : text)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

const RuleSet& rules() {
    static const RuleSet built = [] {
        RuleSet r;
        r.customBlackText.append("black.test");
        r.customBlackText.append("*.Dark.test");
        r.customWhiteText.append("white.test");
        r.siteListText.assign("site.test|*.wild.test|evil.com|");
        r.adPatterns.assign({"/ads/", "", "banner", ".gif?"});
        return r;
    }();
    return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string path = extractRequestPath(text);
    const std::string host = extractHost(text);
    FUZZ_CHECK(!hasUpperCase(path));
    FUZZ_CHECK(!hasUpperCase(host));
    FUZZ_CHECK(path.size() <= text.size());
    FUZZ_CHECK(host.size() <= text.size());
    // The host is the front of one header value, without the blanks before
    // it and without its port.
    FUZZ_CHECK(host.find("\r\n") == std::string::npos);
    if (!host.empty()) {
        FUZZ_CHECK(host.front() != ' ' && host.front() != '\t');
        if (host.front() != '[') FUZZ_CHECK(host.find(':') == std::string::npos);
    }
    // Decoding only ever shortens the path and keeps it lowercase.
    const std::string decoded = decodeUnreserved(path);
    FUZZ_CHECK(decoded.size() <= path.size());
    FUZZ_CHECK(!hasUpperCase(decoded));

    const Verdict verdict = classifyPacket(rules(), text);
    // Only a rule blocks, and a rule always writes its row.
    FUZZ_CHECK(verdict.decision == Decision::Pass || verdict.writesRow);
    FUZZ_CHECK(verdict.writesRow == !verdict.content.empty());
    // Without a host no rule can decide.
    if (host.empty()) FUZZ_CHECK(!verdict.writesRow);
    // A row is bounded and shows no control character: its content is
    // already in its shown form.
    FUZZ_CHECK(verdict.content.size() <= MaxRowContentBytes);
    FUZZ_CHECK(shownText(verdict.content) == verdict.content);
    FUZZ_CHECK(shownText(text).size() >= text.size());

    // The same text again gives the same answer (the classifier keeps
    // buffers from packet to packet).
    const Verdict again = classifyPacket(rules(), text);
    FUZZ_CHECK(again.decision == verdict.decision && again.content == verdict.content);
    if (!host.empty()) (void)wildcardHost(host);
    return 0;
}
