#pragma once

#include <string>

#include "app/app_state.h"
#include "data/list_codec.h"
#include "platform/os_services.h"
#include "platform/toolkit.h"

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

// The maker's web site as set at build time.
std::string defaultMakerSite();

// The host part of a site address: "http://www.x.example" gives "www.x.example".
std::string siteHost(const std::string& site);

// The maker's page about this program; failures and the links open it.
inline constexpr const char* MakerPagePath = "/Article.Asp?ID=614";

// Title of the message boxes that end the program and of the update notice.
inline constexpr const char* MakerTitle = "Orvandel";

}  // namespace tarnwick
