#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tarnwick {

// The calls asked of the in-memory platform, in order, one text each
// ("messageBox Orvandel: text"). Toolkit, windows, services and interceptor
// can share one log, so that tests see the order across all of them.
struct CallLog {
    std::vector<std::string> entries;

    void add(std::string entry) { entries.push_back(std::move(entry)); }

    // Index of the first entry that starts with the prefix, or -1.
    int indexOf(const std::string& prefix) const {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    }
    bool has(const std::string& prefix) const { return indexOf(prefix) >= 0; }
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& e : entries)
            if (e.rfind(prefix, 0) == 0) ++n;
        return n;
    }
};

using SharedCallLog = std::shared_ptr<CallLog>;

}  // namespace tarnwick
