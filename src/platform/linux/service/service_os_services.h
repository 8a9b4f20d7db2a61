#pragma once

// The operating system services of the filtering service: its own program
// file and folder, the single-instance lock, Config.ini, the machine's
// start-with-the-system entry, whole files, the database's lock and the
// clock, as the desktop program has them (LinuxOsServices). It opens no web
// address and fetches nothing (the windows do both, as their users), so the
// service loads no HTTP library.

#include <string>
#include <vector>

#include "platform/linux/instance_lock.h"
#include "platform/linux/posix_files.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/os_services.h"

namespace tarnwick {

struct ServiceOsServicesOptions {
    std::string autostartFolder = "/etc/xdg/autostart";
    std::string instanceLockFolder = InstanceLockFolder;
};

class ServiceOsServices : public OsServices {
public:
    explicit ServiceOsServices(ServiceOsServicesOptions options = {});
    ~ServiceOsServices() override;
    ServiceOsServices(const ServiceOsServices&) = delete;
    ServiceOsServices& operator=(const ServiceOsServices&) = delete;

    std::string readWholeFile(const std::string& path) override { return files_.readWholeFile(path); }
    bool writeWholeFile(const std::string& path, const std::string& bytes) override {
        return files_.writeWholeFile(path, bytes);
    }
    bool removeFile(const std::string& path) override { return files_.removeFile(path); }

    std::vector<std::string> commandLineArguments() override { return {}; }
    std::string programDirectory() override;
    std::string programFileName() override;
    std::string pathSeparator() override { return "/"; }
    // The lock of the program's file name (instance_lock.h), held until
    // these services are destroyed.
    InstanceClaim claimInstance() override;

    std::string readIniItem(const std::string& path, const std::string& section, const std::string& key,
                            const std::string& defaultText) override;
    bool writeIniItem(const std::string& path, const std::string& section, const std::string& key,
                      const std::string& value) override;

    std::string readRunValue(const std::string& name, const std::string& defaultText) override {
        return autostart_.read(name, defaultText);
    }
    RunValueWrite writeRunValue(const std::string& name, const std::string& commandLine) override {
        return autostart_.write(name, commandLine);
    }
    bool deleteRunValue(const std::string& name) override { return autostart_.remove(name); }

    // Nothing is opened: the address goes to standard error.
    void openWebAddress(const std::string& address) override;
    // Nothing is fetched: `done` gets the empty body at once.
    void httpGet(const std::string& address, int timeoutMs, std::function<void(std::string body)> done) override;

    // An exclusive lock (flock) on the file, held until these services are
    // destroyed.
    bool holdFileSharingDenied(const std::string& path) override;

    LocalTime localTime() override;

private:
    std::string executablePath();

    ServiceOsServicesOptions options_;
    PosixFiles files_;
    XdgAutostart autostart_;
    std::vector<int> heldFiles_;
};

}  // namespace tarnwick
