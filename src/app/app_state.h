#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
    // The database file's text and its sections, pieces of that text (valid
    // while it stays as it is). Both are needed only during the database
    // load, which releases them at its end.
    std::string databaseRawText;
    std::vector<std::string_view> databaseSections;
    std::string dataDateText;
    std::string adPatternText;
    std::unique_ptr<PacketInterceptor> interceptor;
    std::int32_t updateTickCount = 0;
};

}  // namespace tarnwick
