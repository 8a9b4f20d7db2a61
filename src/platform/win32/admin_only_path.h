#pragma once

#include <functional>
#include <string>

namespace tarnwick {

// Whether only administrators (and the system) can change what a program
// path starts: nobody else may write or replace the program file, put files
// into its folder, or rename or replace that folder or any folder above it.
// A program that starts elevated at every logon must pass this check, or any
// user could have their own code run with administrator rights.

enum class PathRole {
    ProgramFile,    // writing, deleting, changing its rights or owner
    ProgramFolder,  // adding files or folders, deleting in it, renaming it, rights, owner
    OuterFolder,    // deleting in it, renaming it, rights, owner
};

// Why the object with this security descriptor (in SDDL, as
// ConvertSecurityDescriptorToStringSecurityDescriptorW gives it with owner
// and DACL) can be changed by others than administrators, or the empty text
// when it cannot.
std::string whoElseCanChange(const std::string& sddl, PathRole role);
// The same for a security descriptor in memory (a PSECURITY_DESCRIPTOR).
std::string whoElseCanChangeDescriptor(void* descriptor, PathRole role);

// A program path as checked.
struct ProgramPlace {
    // The program file where it really lies, past links and junctions: the
    // path that was checked, and so the only one to start it by. A link a
    // user controls could later lead elsewhere.
    std::string path;
    // Why others than administrators can change the program or what it
    // loads: the file, every file and folder beside it (the packet driver's
    // library and driver, the provider file, the database, the lists), its
    // folder and every folder above. Empty when only administrators can
    // change any of them. A path that cannot be checked (a network share, a
    // missing file) gives its reason too.
    std::string refusal;
};
// Why others than administrators can change the object at the path in its
// role, or the empty text; by default read from its security descriptor.
using PathCheck = std::function<std::string(const std::string& path, PathRole role)>;
ProgramPlace checkProgramPlace(const std::string& programPath, const PathCheck& check = {});

}  // namespace tarnwick
