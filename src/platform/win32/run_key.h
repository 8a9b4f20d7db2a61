#pragma once

#include <string>

namespace tarnwick {

// String values of the machine's Run key (HKEY_LOCAL_MACHINE, in the 64-bit
// view), by value name. Writing and deleting need administrator rights.
class RunKey {
public:
    // The key's path under HKEY_LOCAL_MACHINE; tests give one of their own.
    explicit RunKey(std::wstring keyPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");

    // The value's text, or the default when it is missing or not a string.
    std::string read(const std::string& name, const std::string& defaultText) const;
    bool write(const std::string& name, const std::string& text) const;
    // True when the value is gone afterwards (also when it was never there).
    bool remove(const std::string& name) const;

private:
    std::wstring keyPath_;
};

}  // namespace tarnwick
