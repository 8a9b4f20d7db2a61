#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "filter/block_log.h"
#include "filter/decision.h"
#include "filter/rule_set.h"
#include "platform/intercepted_packet.h"
#include "platform/local_time.h"

namespace tarnwick {

// Decides on one packet text. Reads no clock and does no input or output.
Verdict classifyPacket(const RuleSet& rules, std::string_view packetText);

// Decides on a host named without a request (a DNS question's name): the
// four host rules in their order (black list, white list, site list with the
// host, then with its wildcard form), no ad path. The verdict and row are
// those of a request to that host. The host is taken as the rules see hosts:
// lowercase, no port, no trailing dot; an empty host passes without a row.
Verdict classifyHost(const RuleSet& rules, std::string_view host);

// "9点5分3秒": no leading zeros.
std::string formatLogTime(int hour, int minute, int second);

// The packet event handler: classifies (a request's text, or a host name
// alone), appends the row (when a rule decided) and returns the decision.
// The clock and the caller text are read
// only when a row is written; the caller is shown as shownText gives it.
Decision onPacketIntercepted(const RuleSet& rules, BlockLogSink& sink,
                             const std::function<LocalTime()>& clock,
                             const InterceptedConnection& connection,
                             const InterceptedPacket& packet);

}  // namespace tarnwick
