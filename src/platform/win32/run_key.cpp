#include "platform/win32/run_key.h"

#include <windows.h>

#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_text.h"

namespace tarnwick {

RunKey::RunKey(std::wstring keyPath) : keyPath_(std::move(keyPath)) {}

std::string RunKey::read(const std::string& name, const std::string& defaultText) const {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath_.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return defaultText;
    const UniqueRegistryKey owned(key);
    const std::wstring valueName = widen(name);
    std::string text = defaultText;
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        if (::RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got) ==
            ERROR_SUCCESS) {
            value.resize(got / sizeof(wchar_t));
            // The stored text may or may not end in its terminating zero.
            while (!value.empty() && value.back() == L'\0') value.pop_back();
            text = narrow(value);
        }
    }
    return text;
}

bool RunKey::write(const std::string& name, const std::string& text) const {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath_.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                          &key, nullptr) != ERROR_SUCCESS)
        return false;
    const UniqueRegistryKey owned(key);
    const std::wstring value = widen(text);
    const LSTATUS status =
        ::RegSetValueExW(key, widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    return status == ERROR_SUCCESS;
}

bool RunKey::remove(const std::string& name) const {
    HKEY key = nullptr;
    const LSTATUS opened =
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath_.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
    if (opened == ERROR_FILE_NOT_FOUND) return true;
    if (opened != ERROR_SUCCESS) return false;
    const UniqueRegistryKey owned(key);
    const LSTATUS status = ::RegDeleteValueW(key, widen(name).c_str());
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

}  // namespace tarnwick
