#pragma once

#include <string>

namespace tarnwick {

// The maker's web site as set at build time.
std::string defaultMakerSite();

// The host part of a site address: "http://www.x.example" gives "www.x.example".
std::string siteHost(const std::string& site);

// The maker's page about this program; failures and the links open it.
inline constexpr const char* MakerPagePath = "/Article.Asp?ID=614";

// Title of the message boxes that end the program and of the update notice.
inline constexpr const char* MakerTitle = "Orvandel";

}  // namespace tarnwick
