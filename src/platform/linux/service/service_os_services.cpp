#include "platform/linux/service/service_os_services.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/linux/ini_profile.h"
#include "platform/linux/proc_processes.h"

namespace tarnwick {

ServiceOsServices::ServiceOsServices(ServiceOsServicesOptions options)
    : options_(std::move(options)), autostart_(options_.autostartFolder, files_) {}

ServiceOsServices::~ServiceOsServices() {
    for (int fd : heldFiles_) ::close(fd);
}

std::string ServiceOsServices::executablePath() { return readExecutableLink("/proc/self/exe"); }

std::string ServiceOsServices::programDirectory() {
    const std::string path = executablePath();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string() : path.substr(0, slash);
}

std::string ServiceOsServices::programFileName() {
    const std::string path = executablePath();
    return path.substr(path.rfind('/') + 1);
}

InstanceClaim ServiceOsServices::claimInstance() {
    const InstanceLock lock = takeInstanceLock(options_.instanceLockFolder, programFileName());
    if (lock.fd >= 0) heldFiles_.push_back(lock.fd);
    return lock.claim;
}

std::string ServiceOsServices::readIniItem(const std::string& path, const std::string& section,
                                           const std::string& key, const std::string& defaultText) {
    return findIniItem(files_.readWholeFile(path), section, key).value_or(defaultText);
}

bool ServiceOsServices::writeIniItem(const std::string& path, const std::string& section, const std::string& key,
                                     const std::string& value) {
    const auto updated = withIniItem(files_.readWholeFile(path), section, key, value);
    return updated && files_.writeWholeFile(path, *updated);
}

void ServiceOsServices::openWebAddress(const std::string& address) {
    std::fprintf(stderr, "tarnwickd: a service opens no web address: %s\n", address.c_str());
}

void ServiceOsServices::httpGet(const std::string&, int, std::function<void(std::string body)> done) {
    if (done) done({});
}

bool ServiceOsServices::holdFileSharingDenied(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    heldFiles_.push_back(fd);
    return true;
}

LocalTime ServiceOsServices::localTime() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

}  // namespace tarnwick
