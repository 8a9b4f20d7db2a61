#include "platform/win32/windivert/windivert_api.h"

#include <map>
#include <mutex>

#include "platform/win32/win32_text.h"

namespace tarnwick {

namespace {

template <typename Function>
bool resolve(HMODULE module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return function != nullptr;
}

}  // namespace

const DriverLibrary* loadDriverLibrary(const std::string& directory) {
    static std::mutex mutex;
    static std::map<std::string, DriverLibrary> loaded;
    std::lock_guard<std::mutex> lock(mutex);
    std::string path = directory;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    path += "WinDivert.dll";
    if (auto found = loaded.find(path); found != loaded.end()) return &found->second;

    // Its own dependencies are looked for beside it, not in the current
    // folder.
    HMODULE module = LoadLibraryExW(widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return nullptr;
    DriverLibrary library;
    const bool complete = resolve(module, "WinDivertOpen", library.open) &&
                          resolve(module, "WinDivertRecvEx", library.recvEx) &&
                          resolve(module, "WinDivertSendEx", library.sendEx) &&
                          resolve(module, "WinDivertShutdown", library.shutdown) &&
                          resolve(module, "WinDivertClose", library.close) &&
                          resolve(module, "WinDivertHelperCompileFilter", library.compileFilter) &&
                          resolve(module, "WinDivertHelperParsePacket", library.parsePacket);
    if (!complete) {
        FreeLibrary(module);
        return nullptr;
    }
    return &loaded.emplace(path, library).first->second;
}

}  // namespace tarnwick
