/*
 * Decides whether a program file lies where only a fixed set of accounts could change it. The
 * file, its folder, each entry of that folder and each folder above up to the drive's root must
 * have an owner isTrusted accepts, and must grant no other SID a right that matters for that
 * path's role. check judges one security descriptor, and checkPath reads a path's descriptor for
 * it. checkProgramPlace first resolves where the file really lies, then walks outward and stops at
 * the first refusal. whoElseCanChange and whoElseCanChangeDescriptor apply the same judgement to a
 * descriptor given as SDDL text or already in memory.
 */
#include "platform/win32/admin_only_path.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <vector>

#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_text.h"

namespace tarnwick {

namespace {

// SYSTEM, the Administrators group and TrustedInstaller own and change the
// system's program folders. The placeholders CREATOR OWNER and OWNER RIGHTS
// stand for the owner, who must be one of those anyway.
bool isTrusted(PSID sid) {
    static const wchar_t* const trusted[] = {
        L"S-1-5-18",
        L"S-1-5-32-544",
        L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
        L"S-1-3-0",
        L"S-1-3-4",
    };
    for (const wchar_t* text : trusted) {
        PSID known = nullptr;
        // A text that cannot be converted is skipped; every known SID is converted and freed again
        // on each call.
        if (!::ConvertStringSidToSidW(text, &known)) continue;
        const bool same = ::EqualSid(sid, known) != FALSE;
        ::LocalFree(known);
        if (same) return true;
    }
    return false;
}

std::string sidText(PSID sid) {
    LPWSTR text = nullptr;
    // "?" stands in the message for a SID that cannot be written out as text.
    if (!::ConvertSidToStringSidW(sid, &text)) return "?";
    std::string result = narrow(text);
    ::LocalFree(text);
    return result;
}

ACCESS_MASK dangerousRights(PathRole role) {
    // Refused to others whatever the role: deleting, rewriting the access list or the owner, and
    // full control.
    const ACCESS_MASK always = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
    switch (role) {
        case PathRole::ProgramFile:
            return always | GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA;
        case PathRole::ProgramFolder:
            return always | GENERIC_WRITE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;
        case PathRole::OuterFolder:
            // For a folder above, only deleting its children counts besides those; adding files or
            // folders to it is not refused.
            return always | FILE_DELETE_CHILD;
    }
    return always;
}

std::string check(PSECURITY_DESCRIPTOR descriptor, PathRole role) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    // An unreadable or absent owner refuses the path, as does any owner isTrusted rejects.
    if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !owner) return "no owner can be read";
    if (!isTrusted(owner)) return "owned by " + sidText(owner);
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return "no access list can be read";
    // A present but null access list grants everyone full access, so it is refused; an empty one
    // grants nothing and passes the loop below.
    if (!present || !dacl) return "no access list: everyone may change it";
    const ACCESS_MASK dangerous = dangerousRights(role);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return "an unreadable access entry";
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // applies to what is created inside only
        // A deny entry can only take rights away, so it never refuses the path.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            // Object and callback entries are not used on files; one that
            // cannot be judged is not trusted.
            if (header->AceType == SYSTEM_AUDIT_ACE_TYPE || header->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
            return "an access entry of an unknown kind";
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        // An entry that grants none of the role's rights, or belongs to an accepted SID, passes.
        // The first other one refuses the path, as "<sid> may change it (0x00000002)" for a
        // write-data grant on a program file.
        if ((allowed->Mask & dangerous) == 0 || isTrusted(sid)) continue;
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%08lX", static_cast<unsigned long>(allowed->Mask & dangerous));
        return sidText(sid) + " may change it (" + mask + ")";
    }
    return {};
}

std::string checkPath(const std::wstring& path, PathRole role) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                                 nullptr, nullptr, nullptr, &descriptor);
    // The error code is the one GetNamedSecurityInfoW returned, written in decimal.
    if (status != ERROR_SUCCESS) return "its rights cannot be read (error " + std::to_string(status) + ")";
    std::string why = check(descriptor, role);
    ::LocalFree(descriptor);
    return why;
}

}  // namespace

std::string whoElseCanChangeDescriptor(void* descriptor, PathRole role) { return check(descriptor, role); }

std::string whoElseCanChange(const std::string& sddl, PathRole role) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Text that does not parse as SDDL is refused without any check.
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr))
        return "not a security descriptor";
    std::string why = check(descriptor, role);
    ::LocalFree(descriptor);
    return why;
}

namespace {

// Every entry of the folder, each as what it is: what the program loads or
// reads lies there (the packet driver's files, the provider file, the
// database, the lists), and a missing one is covered by the folder's own
// check.
std::string checkFolderEntries(const std::wstring& folder,
                               const std::function<std::string(const std::wstring&, PathRole)>& checkPath) {
    WIN32_FIND_DATAW found{};
    // Lists the folder's direct entries only: a subfolder is judged by its own rights, and its
    // contents are not walked.
    const UniqueFind search(::FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (!search) return narrow(folder) + ": its files cannot be listed";
    std::string why;
    do {
        const std::wstring name = found.cFileName;
        // The folder's self and parent entries are skipped; the folder has its own check.
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        const PathRole role =
            (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? PathRole::ProgramFolder : PathRole::ProgramFile;
        if (std::string entry = checkPath(path, role); !entry.empty()) why = narrow(path) + ": " + entry;
    } while (why.empty() && ::FindNextFileW(search.get(), &found));
    return why;
}

}  // namespace

ProgramPlace checkProgramPlace(const std::string& programPath, const PathCheck& check) {
    // A given check is called with the path as narrow text in place of checkPath.
    const auto checkPath = [&check](const std::wstring& path, PathRole role) {
        return check ? check(narrow(path), role) : tarnwick::checkPath(path, role);
    };
    ProgramPlace place;
    const std::wstring given = widen(programPath);
    // Asked with no buffer, the call gives the size including the terminator; the second call
    // gives the length without it, and the resize trims to that.
    DWORD needed = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        place.refusal = programPath + ": not a path";
        return place;
    }
    std::wstring full(needed, L'\0');
    needed = ::GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
    full.resize(needed);
    // Where the file really lies, past links and junctions in the path.
    UniqueFile file(::CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too; that case is refused further down.
    if (!file) {
        place.refusal = narrow(full) + ": no such program file";
        return place;
    }
    std::wstring real(MAX_PATH, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(file.get(), real.data(), static_cast<DWORD>(real.size()), VOLUME_NAME_DOS);
    // A buffer too small makes the call return the size it needs, terminator included, so it is
    // tried once more at that size.
    if (length >= real.size()) {
        real.resize(length + 1);
        length = ::GetFinalPathNameByHandleW(file.get(), real.data(), static_cast<DWORD>(real.size()), VOLUME_NAME_DOS);
    }
    // The handle is only needed to learn the final name.
    file.reset();
    if (length == 0 || length >= real.size()) {
        place.refusal = narrow(full) + ": where it lies cannot be found";
        return place;
    }
    real.resize(length);
    if (real.rfind(L"\\\\?\\", 0) == 0) real.erase(0, 4);
    place.path = narrow(real);
    // Only a local drive's folders can be judged; a share's rights are the
    // server's business.
    if (real.size() < 3 || real[1] != L':' || real[2] != L'\\') {
        place.refusal = place.path + ": not on a local drive";
        return place;
    }
    if (::GetDriveTypeW(real.substr(0, 3).c_str()) != DRIVE_FIXED) {
        place.refusal = place.path + ": not on a fixed drive";
        return place;
    }
    // The resolved path must still name an existing file, not a folder.
    if (const DWORD attributes = ::GetFileAttributesW(real.c_str());
        attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        place.refusal = place.path + ": no such program file";
        return place;
    }

    // Everything before the last backslash: C:\Tools\x.exe gives C:\Tools, and C:\Tools gives C:\.
    const auto parentOf = [](const std::wstring& path) {
        const std::size_t separator = path.find_last_of(L'\\');
        return separator == 2 ? path.substr(0, 3) : path.substr(0, separator);  // "C:\\" keeps its separator
    };
    // Returns a copy of place that keeps the resolved path and adds the refusal.
    const auto refuse = [&place](const std::wstring& path, const std::string& why) {
        place.refusal = narrow(path) + ": " + why;
        return place;
    };
    // The file, its folder and what lies beside it, then every folder above.
    if (std::string why = checkPath(real, PathRole::ProgramFile); !why.empty()) return refuse(real, why);
    std::wstring path = parentOf(real);
    if (std::string why = checkPath(path, PathRole::ProgramFolder); !why.empty()) return refuse(path, why);
    // The refusal from checkFolderEntries already begins with the entry's path.
    if (std::string why = checkFolderEntries(path, checkPath); !why.empty()) {
        place.refusal = why;
        return place;
    }
    // Each folder above is checked, up to and including the drive's root; when the program's
    // folder is the root itself, none is.
    while (path.size() > 3) {
        path = parentOf(path);
        if (std::string why = checkPath(path, PathRole::OuterFolder); !why.empty()) return refuse(path, why);
    }
    return place;
}

}  // namespace tarnwick
