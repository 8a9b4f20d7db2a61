#pragma once

#include <string>
#include <vector>

#include "platform/linux/posix_files.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/os_services.h"

namespace tarnwick {

// The operating-system services that both Linux programs, the filtering
// service and the desktop window, have alike: whole files, the program's own
// path from /proc, a lock under /run for the single instance, INI files with
// Windows profile semantics, desktop autostart entries for the
// start-with-the-system value, flock for the database lock and the local
// clock. Opening web addresses and HTTP are each program's own: the service
// has no browser and loads no HTTP library.
class LinuxOsServicesBase : public OsServices {
public:
    // `arguments`: the command-line arguments, the program's own path not
    // counted. `autostartFolder`: where the start-with-the-system entries
    // lie. `instanceLockFolder`: where the instance locks lie
    // (instance_lock.h).
    LinuxOsServicesBase(std::vector<std::string> arguments, std::string autostartFolder,
                        std::string instanceLockFolder);
    ~LinuxOsServicesBase() override;
    LinuxOsServicesBase(const LinuxOsServicesBase&) = delete;
    LinuxOsServicesBase& operator=(const LinuxOsServicesBase&) = delete;

    std::string readWholeFile(const std::string& path) override;
    bool writeWholeFile(const std::string& path, const std::string& bytes) override;
    bool removeFile(const std::string& path) override;

    std::vector<std::string> commandLineArguments() override;
    std::string programDirectory() override;
    std::string programFileName() override;
    std::string pathSeparator() override;
    // The lock of the program's file name in the instance lock folder
    // (instance_lock.h), held until these services are destroyed.
    InstanceClaim claimInstance() override;

    std::string readIniItem(const std::string& path, const std::string& section, const std::string& key,
                            const std::string& defaultText) override;
    bool writeIniItem(const std::string& path, const std::string& section, const std::string& key,
                      const std::string& value) override;

    std::string readRunValue(const std::string& name, const std::string& defaultText) override;
    // Refused (ProgramNotProtected) for a program that others than root can
    // change: see XdgAutostart.
    RunValueWrite writeRunValue(const std::string& name, const std::string& commandLine) override;
    bool deleteRunValue(const std::string& name) override;

    // An exclusive lock (flock) on the file, held until these services are
    // destroyed; a second holder, in this process or another, is refused.
    // Programs that open the file without asking for the lock are not kept
    // out.
    bool holdFileSharingDenied(const std::string& path) override;

    LocalTime localTime() override;

private:
    std::vector<std::string> arguments_;
    std::string instanceLockFolder_;
    PosixFiles files_;
    XdgAutostart autostart_;
    std::vector<int> heldFiles_;
};

// The running executable's path, from /proc/self/exe (the path it was
// started from, also once the file has been replaced).
std::string ownExecutablePath();

}  // namespace tarnwick
