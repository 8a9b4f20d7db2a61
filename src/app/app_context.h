#pragma once

#include <string>

#include "app/app_state.h"
#include "data/custom_rule_store.h"
#include "data/list_codec.h"
#include "platform/os_services.h"
#include "platform/toolkit.h"
#include "settings/maker_site.h"

namespace tarnwick {

// What every handler of the program reaches: the shared state, the platform
// and the codec that the rule data goes through. One per process.
struct AppContext {
    AppState& state;
    Toolkit& toolkit;
    OsServices& os;
    ListCodec& codec;
    // Scheme and host of the maker's web site, without a trailing "/".
    std::string makerSite;
};

// The store of the custom lists in the program's directory, which fills the
// lists in force of the shared rule set.
inline CustomRuleStore customRuleStore(AppContext& ctx) {
    return CustomRuleStore(ctx.os, ctx.codec, ctx.state.appDir, ctx.state.rules.customWhiteText,
                           ctx.state.rules.customBlackText);
}

}  // namespace tarnwick
