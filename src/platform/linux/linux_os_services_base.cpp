/*
 * Implements the shared Linux services mostly by handing work on: files to PosixFiles, INI items
 * to the ini_profile functions over the whole file text, and run values to XdgAutostart, which
 * shares the same files object. Descriptors of the instance lock and of files held with sharing
 * denied collect in heldFiles_. The destructor alone closes them, so each lock lasts as long as
 * this object. The program's path is read from /proc/self/exe on every call.
 */
#include "platform/linux/linux_os_services_base.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>

#include "platform/linux/ini_profile.h"
#include "platform/linux/instance_lock.h"
#include "platform/linux/proc_processes.h"

namespace tarnwick {

std::string ownExecutablePath() { return readExecutableLink("/proc/self/exe"); }

// autostart_ is given files_, which is declared before it and so is already constructed here.
LinuxOsServicesBase::LinuxOsServicesBase(std::vector<std::string> arguments, std::string autostartFolder,
                                         std::string instanceLockFolder)
    : arguments_(std::move(arguments)),
      instanceLockFolder_(std::move(instanceLockFolder)),
      autostart_(std::move(autostartFolder), files_) {}

LinuxOsServicesBase::~LinuxOsServicesBase() {
    // Closing each descriptor lets go of its flock lock.
    for (int fd : heldFiles_) ::close(fd);
}

std::string LinuxOsServicesBase::readWholeFile(const std::string& path) {
    return files_.readWholeFile(path);
}

bool LinuxOsServicesBase::writeWholeFile(const std::string& path, const std::string& bytes) {
    return files_.writeWholeFile(path, bytes);
}

bool LinuxOsServicesBase::removeFile(const std::string& path) {
    return files_.removeFile(path);
}

std::vector<std::string> LinuxOsServicesBase::commandLineArguments() {
    return arguments_;
}

// "/opt/t/bin/tarnwick" gives "/opt/t/bin", "/tarnwick" gives an empty string, and a path with no
// slash gives ".".
std::string LinuxOsServicesBase::programDirectory() {
    const std::string path = ownExecutablePath();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string() : path.substr(0, slash);
}

std::string LinuxOsServicesBase::programFileName() {
    const std::string path = ownExecutablePath();
    // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
    return path.substr(path.rfind('/') + 1);
}

std::string LinuxOsServicesBase::pathSeparator() {
    return "/";
}

InstanceClaim LinuxOsServicesBase::claimInstance() {
    const InstanceLock lock = takeInstanceLock(instanceLockFolder_, programFileName());
    // Only a held claim carries a descriptor; keeping it keeps the lock after this call.
    if (lock.fd >= 0) heldFiles_.push_back(lock.fd);
    return lock.claim;
}

std::string LinuxOsServicesBase::readIniItem(const std::string& path, const std::string& section,
                                             const std::string& key, const std::string& defaultText) {
    // The default is returned when the text has no such section or key.
    return findIniItem(files_.readWholeFile(path), section, key).value_or(defaultText);
}

bool LinuxOsServicesBase::writeIniItem(const std::string& path, const std::string& section, const std::string& key,
                                       const std::string& value) {
    // Rewrites the whole file. False when a name or the value cannot be written as one line, or
    // when the write fails.
    const auto updated = withIniItem(files_.readWholeFile(path), section, key, value);
    return updated && files_.writeWholeFile(path, *updated);
}

std::string LinuxOsServicesBase::readRunValue(const std::string& name, const std::string& defaultText) {
    return autostart_.read(name, defaultText);
}

RunValueWrite LinuxOsServicesBase::writeRunValue(const std::string& name, const std::string& commandLine) {
    return autostart_.write(name, commandLine);
}

bool LinuxOsServicesBase::deleteRunValue(const std::string& name) {
    return autostart_.remove(name);
}

bool LinuxOsServicesBase::holdFileSharingDenied(const std::string& path) {
    // No O_CREAT, so the file must already exist and be openable for reading and writing.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    heldFiles_.push_back(fd);
    return true;
}

LocalTime LinuxOsServicesBase::localTime() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    // tm_year counts from 1900 and tm_mon from 0, so January's 0 becomes 1.
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

}  // namespace tarnwick
