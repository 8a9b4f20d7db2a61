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

// The five rules in their order, for a packet that has a host.
Verdict judge(const RuleSet& rules, const std::string& host, const std::string& path, std::string& decodedPath) {
    if (rules.customBlackText.matchesHost(host)) return decided(Decision::Block, host, "自定义黑名单");
    if (rules.customWhiteText.matchesHost(host)) return decided(Decision::Pass, host, "自定义白名单");
    if (auto entry = rules.siteListText.match(host)) return decided(Decision::Block, *entry);
    if (path.empty()) return {};
    // The patterns see the path with escapes of unreserved characters
    // decoded, as the server will; the row shows the path as it was sent.
    const std::string& matched = detail::decodeUnreservedInto(path, decodedPath) ? decodedPath : path;
    if (rules.adPatterns.firstMatch(matched) >= 0) {
        Verdict verdict = decided(Decision::Block, path, " 广告文件");
        verdict.byPath = true;
        return verdict;
    }
    return {};
}

}  // namespace

Verdict classifyPacket(const RuleSet& rules, std::string_view packetText) {
    if (packetText.empty()) return {};
    // Buffers kept from packet to packet: a packet that passes silently
    // allocates nothing.
    thread_local std::string path;
    thread_local std::string decodedPath;
    thread_local std::string host;
    detail::extractRequestPathInto(packetText, path);
    if (!detail::extractHostInto(packetText, host)) return {};
    Verdict verdict = judge(rules, host, path, decodedPath);
    // The row keeps the host it is about, also where it shows a path.
    if (verdict.writesRow) verdict.host = host;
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
    Verdict verdict = classifyPacket(rules, text);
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
