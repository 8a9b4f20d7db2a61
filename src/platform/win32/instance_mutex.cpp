#include "platform/win32/instance_mutex.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_text.h"

namespace tarnwick {

namespace {

// Owned by the administrators; the administrators and the system may use
// it, nobody else; nothing inherited.
constexpr const wchar_t* AdministratorsOnly = L"O:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)";

bool madeByAnAdministrator(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    const bool trusted = owner && (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                   ::IsWellKnownSid(owner, WinLocalSystemSid));
    ::LocalFree(descriptor);
    return trusted;
}

}  // namespace

std::wstring instanceMutexName(const std::string& programFileName) {
    std::wstring name = widen(programFileName);
    if (!name.empty()) ::CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
    return L"Global\\Tarnwick-instance-" + name;
}

InstanceMutex takeInstanceMutex(const std::string& programFileName) {
    InstanceMutex result;
    if (programFileName.empty()) return result;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(AdministratorsOnly, SDDL_REVISION_1, &descriptor,
                                                                nullptr))
        return result;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    UniqueKernelHandle mutex(::CreateMutexW(&attributes, FALSE, instanceMutexName(programFileName).c_str()));
    const DWORD error = ::GetLastError();
    ::LocalFree(descriptor);
    // No handle: not elevated (the owner cannot be set), or an object of
    // that name that administrators may not open, which is not ours.
    if (!mutex) return result;
    if (error == ERROR_ALREADY_EXISTS) {
        result.claim =
            madeByAnAdministrator(mutex.get()) ? InstanceClaim::HeldElsewhere : InstanceClaim::Unavailable;
        return result;
    }
    result.claim = InstanceClaim::Held;
    result.handle = mutex.take();
    return result;
}

}  // namespace tarnwick
