#pragma once

#include <functional>
#include <string>

#include "data/custom_rule_store.h"
#include "platform/os_services.h"
#include "platform/toolkit.h"

namespace tarnwick {

// What the windows reach of the program: the toolkit, the system's
// services, the maker's web site and the user's lists.
struct WindowContext {
    Toolkit& toolkit;
    OsServices& os;
    // Scheme and host of the maker's web site, without a trailing "/".
    std::string makerSite;
    // A store of the custom lists as the program has them now: their files
    // in the program's directory and the lists in force.
    std::function<CustomRuleStore()> customRules;
};

}  // namespace tarnwick
