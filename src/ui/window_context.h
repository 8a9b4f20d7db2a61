#pragma once

#include <functional>
#include <string>

#include "data/custom_rule_store.h"
#include "platform/os_services.h"
#include "platform/toolkit.h"

namespace tarnwick {

// Where another process keeps the lists and the settings (the Linux
// service, for its windows): what the main window's controls do instead of
// changing the program's own files. Empty: the program's own files.
struct ChangesElsewhere {
    std::function<void(Window& owner)> openRulesWindow;
    // A row's "allow" or "block": one change of both lists.
    std::function<void(ListKind kind, const std::string& host)> putHostOn;
    // The boxes have taken their new state.
    std::function<void(Window& window)> autostartClicked;
    std::function<void(Window& window)> updateClicked;

    explicit operator bool() const { return static_cast<bool>(openRulesWindow); }
};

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
    ChangesElsewhere elsewhere = {};
};

}  // namespace tarnwick
