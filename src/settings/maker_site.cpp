/*
 * Supplies the build-time site address and cuts a site address down to its host.
 */
#include "settings/maker_site.h"

#ifndef TARNWICK_MAKER_SITE
#define TARNWICK_MAKER_SITE "http://www.tarnwick.example"
#endif

namespace tarnwick {

std::string defaultMakerSite() { return TARNWICK_MAKER_SITE; }

std::string siteHost(const std::string& site) {
    std::string host = site;
    const auto scheme = host.find("://");
    if (scheme != std::string::npos) host.erase(0, scheme + 3);
    const auto slash = host.find('/');
    if (slash != std::string::npos) host.erase(slash);
    return host;
}

}  // namespace tarnwick
