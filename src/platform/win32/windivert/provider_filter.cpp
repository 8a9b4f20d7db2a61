#include "platform/win32/windivert/provider_filter.h"

namespace tarnwick {

std::string filterFromProviderText(const std::string& providerText) {
    std::string filter;
    std::size_t at = 0;
    while (at < providerText.size()) {
        std::size_t end = providerText.find('\n', at);
        if (end == std::string::npos) end = providerText.size();
        std::string line = providerText.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::size_t last = line.find_last_not_of(" \t");
        if (!filter.empty()) filter += ' ';
        filter += line.substr(first, last + 1 - first);
    }
    return filter;
}

FilterCheck checkFilter(const DriverLibrary& library, const std::string& filter) {
    FilterCheck check;
    if (filter.empty()) {
        check.error = "empty filter";
        return check;
    }
    const char* error = nullptr;
    UINT position = 0;
    check.compiles =
        library.compileFilter(filter.c_str(), WINDIVERT_LAYER_NETWORK, nullptr, 0, &error, &position) != FALSE;
    if (!check.compiles) {
        check.error = error ? error : "";
        check.position = position;
    }
    return check;
}

}  // namespace tarnwick
