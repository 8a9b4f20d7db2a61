#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "data/signature_database.h"
#include "filter/rule_set.h"
#include "platform/packet_interceptor.h"

namespace tarnwick {

// The one record of process-wide state. Owns every text and list it holds and
// the interception object. The database's texts (databaseRawText,
// databaseSections, dataDateText, adPatternText) are those of DatabaseTexts,
// which the database load fills: the file's text and its sections are needed
// only during the load, which releases them at its end.
struct AppState : DatabaseTexts {
    std::string appDir;      // the program's directory followed by one separator
    RuleSet rules;
    std::string configPath;  // appDir + separator + "Config.ini"
    std::string updateFlag;  // the update setting as text; "0" is off
    std::unique_ptr<PacketInterceptor> interceptor;
    std::int32_t updateTickCount = 0;
};

}  // namespace tarnwick
