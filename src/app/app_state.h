#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filter/rule_set.h"
#include "platform/packet_interceptor.h"

namespace tarnwick {

// The one record of process-wide state. Owns every text and list it holds and
// the interception object.
struct AppState {
    std::string appDir;      // the program's directory followed by one separator
    RuleSet rules;
    std::string configPath;  // appDir + separator + "Config.ini"
    std::string updateFlag;  // the update setting as text; "0" is off
    std::string databaseRawText;
    std::vector<std::string> databaseSections;
    std::string dataDateText;
    std::string adPatternText;
    std::unique_ptr<PacketInterceptor> interceptor;
    std::int32_t updateTickCount = 0;
};

}  // namespace tarnwick
