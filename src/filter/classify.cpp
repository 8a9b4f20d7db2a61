#include "filter/classify.h"

#include "filter/http_request_detail.h"

namespace tarnwick {

namespace {

// A rule's verdict; the row shows the subject (a host, a path or a site list
// entry) in its shown form, bounded, and the rule's label after it.
Verdict decided(Decision decision, std::string_view subject, std::string_view label = {}) {
    Verdict verdict;
    verdict.decision = decision;
    verdict.writesRow = true;
    verdict.content = rowContent(subject, label);
    return verdict;
}

}  // namespace

Verdict classifyHost(const RuleSet& rules, std::string_view host) {
    if (host.empty()) return {};
    Verdict verdict;
    if (rules.customBlackText.matchesHost(host)) verdict = decided(Decision::Block, host, "自定义黑名单");
    else if (rules.customWhiteText.matchesHost(host)) verdict = decided(Decision::Pass, host, "自定义白名单");
    else if (auto entry = rules.siteListText.match(host)) verdict = decided(Decision::Block, *entry);
    // The row keeps the host it is about, also where it shows a list entry.
    if (verdict.writesRow) verdict.host = host;
    return verdict;
}

Verdict classifyPacket(const RuleSet& rules, std::string_view packetText) {
    if (packetText.empty()) return {};
    // Buffers kept from packet to packet: a packet that passes silently
    // allocates nothing.
    thread_local std::string path;
    thread_local std::string decodedPath;
    thread_local std::string host;
    detail::extractRequestPathInto(packetText, path);
    if (!detail::extractHostInto(packetText, host)) return {};

    if (Verdict verdict = classifyHost(rules, host); verdict.writesRow) return verdict;
    if (path.empty()) return {};
    // The patterns see the path with escapes of unreserved characters
    // decoded, as the server will; the row shows the path as it was sent.
    const std::string& matched = detail::decodeUnreservedInto(path, decodedPath) ? decodedPath : path;
    if (rules.adPatterns.firstMatch(matched) < 0) return {};
    Verdict verdict = decided(Decision::Block, path, " 广告文件");
    verdict.byPath = true;
    // The row keeps the host it is about, also where it shows a path.
    verdict.host = host;
    return verdict;
}

std::string formatLogTime(int hour, int minute, int second) {
    return std::to_string(hour) + "点" + std::to_string(minute) + "分" + std::to_string(second) + "秒";
}

Decision onPacketIntercepted(const RuleSet& rules, BlockLogSink& sink,
                             const std::function<LocalTime()>& clock,
                             const InterceptedConnection& connection,
                             const InterceptedPacket& packet) {
    const std::string_view text = packet.packetText();
    Verdict verdict = packet.namesHostOnly() ? classifyHost(rules, text) : classifyPacket(rules, text);
    if (verdict.writesRow) {
        const LocalTime now = clock();
        BlockLogRow row;
        row.time = formatLogTime(now.hour, now.minute, now.second);
        row.caller = shownText(connection.callerText());
        row.content = std::move(verdict.content);
        row.status = verdict.decision == Decision::Block ? "已经屏蔽" : "已经放行";
        row.host = std::move(verdict.host);
        row.byPath = verdict.byPath;
        sink.appendRow(row);
    }
    return verdict.decision;
}

}  // namespace tarnwick
