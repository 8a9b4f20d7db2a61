#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "filter/block_log.h"
#include "filter/decision.h"
#include "filter/rule_set.h"
#include "platform/local_time.h"

namespace tarnwick {

// Decides on one packet text. Reads no clock and does no input or output.
Verdict classifyPacket(const RuleSet& rules, std::string_view packetText);

// "9点5分3秒": no leading zeros.
std::string formatLogTime(int hour, int minute, int second);

// What the interception component hands over with each packet.
class InterceptedPacket {
public:
    virtual ~InterceptedPacket() = default;
    // The packet's data as text (up to its first zero byte). Valid while the
    // packet object lives.
    virtual std::string_view packetText() const = 0;
};

class InterceptedConnection {
public:
    virtual ~InterceptedConnection() = default;
    // The text shown as the caller. Asked only when a row is written.
    virtual std::string callerText() const = 0;
};

// The packet event handler: classifies, appends the row (when a rule
// decided) and returns the decision. The clock and the caller text are read
// only when a row is written; the caller is shown as shownText gives it.
Decision onPacketIntercepted(const RuleSet& rules, BlockLogSink& sink,
                             const std::function<LocalTime()>& clock,
                             const InterceptedConnection& connection,
                             const InterceptedPacket& packet);

}  // namespace tarnwick
