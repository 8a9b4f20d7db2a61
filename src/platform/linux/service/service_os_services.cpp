/*
 * Gives the service the shared Linux services, with opening a web address reduced to a line on
 * standard error and every fetch answered empty.
 */
#include "platform/linux/service/service_os_services.h"

#include <cstdio>

namespace tarnwick {

ServiceOsServices::ServiceOsServices(ServiceOsServicesOptions options)
    : LinuxOsServicesBase({}, std::move(options.autostartFolder), std::move(options.instanceLockFolder)) {}

void ServiceOsServices::openWebAddress(const std::string& address) {
    std::fprintf(stderr, "tarnwickd: a service opens no web address: %s\n", address.c_str());
}

// A null `done` is skipped; otherwise it runs before httpGet returns.
void ServiceOsServices::httpGet(const std::string&, int, std::function<void(std::string body)> done) {
    if (done) done({});
}

}  // namespace tarnwick
