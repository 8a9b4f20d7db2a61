#pragma once

// The operating system services of the filtering service: those every Linux
// program has (its own program file and folder, the single-instance lock,
// Config.ini, the machine's start-with-the-system entry, whole files, the
// database's lock and the clock: linux_os_services_base.h). It opens no web
// address and fetches nothing (the windows do both, as their users), so the
// service loads no HTTP library.

#include <string>

#include "platform/linux/instance_lock.h"
#include "platform/linux/linux_os_services_base.h"

namespace tarnwick {

struct ServiceOsServicesOptions {
    std::string autostartFolder = "/etc/xdg/autostart";
    std::string instanceLockFolder = InstanceLockFolder;
};

// Its command line is its own (--print-rows): the shared program logic sees
// no arguments.
class ServiceOsServices : public LinuxOsServicesBase {
public:
    explicit ServiceOsServices(ServiceOsServicesOptions options = {});

    // Nothing is opened: the address goes to standard error.
    void openWebAddress(const std::string& address) override;
    // Nothing is fetched: `done` gets the empty body at once.
    void httpGet(const std::string& address, int timeoutMs, std::function<void(std::string body)> done) override;
};

}  // namespace tarnwick
