#include "platform/linux/linux_os_services.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/linux/desktop_user.h"
#include "platform/linux/ini_profile.h"
#include "platform/linux/proc_processes.h"

extern char** environ;

namespace tarnwick {

namespace {

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The opener's path: as given when it holds a "/", else found in the
// system's binary folders.
std::string findOpener(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    for (const char* folder : {"/usr/local/bin/", "/usr/bin/", "/bin/"}) {
        const std::string path = folder + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

}  // namespace

std::string ownExecutablePath() { return readExecutableLink("/proc/self/exe"); }

LinuxOsServices::LinuxOsServices(LinuxOsServicesOptions options)
    : options_(std::move(options)), autostart_(options_.autostartFolder, files_) {
    if (!options_.postToGuiThread) options_.postToGuiThread = [](std::function<void()> fn) { fn(); };
    http_ = std::make_unique<CurlHttpClient>(options_.postToGuiThread, options_.trustedCaFile);
}

LinuxOsServices::~LinuxOsServices() {
    http_.reset();
    for (int fd : heldFiles_) ::close(fd);
}

std::string LinuxOsServices::readWholeFile(const std::string& path) {
    return files_.readWholeFile(path);
}

bool LinuxOsServices::writeWholeFile(const std::string& path, const std::string& bytes) {
    return files_.writeWholeFile(path, bytes);
}

bool LinuxOsServices::removeFile(const std::string& path) {
    return files_.removeFile(path);
}

std::vector<std::string> LinuxOsServices::commandLineArguments() {
    return options_.arguments;
}

std::string LinuxOsServices::programDirectory() {
    const std::string path = ownExecutablePath();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string() : path.substr(0, slash);
}

std::string LinuxOsServices::programFileName() {
    const std::string path = ownExecutablePath();
    return path.substr(path.rfind('/') + 1);
}

std::string LinuxOsServices::pathSeparator() {
    return "/";
}

InstanceClaim LinuxOsServices::claimInstance() {
    const InstanceLock lock = takeInstanceLock(options_.instanceLockFolder, programFileName());
    if (lock.fd >= 0) heldFiles_.push_back(lock.fd);
    return lock.claim;
}

std::string LinuxOsServices::readIniItem(const std::string& path, const std::string& section, const std::string& key,
                                         const std::string& defaultText) {
    return findIniItem(files_.readWholeFile(path), section, key).value_or(defaultText);
}

bool LinuxOsServices::writeIniItem(const std::string& path, const std::string& section, const std::string& key,
                                   const std::string& value) {
    const auto updated = withIniItem(files_.readWholeFile(path), section, key, value);
    return updated && files_.writeWholeFile(path, *updated);
}

std::string LinuxOsServices::readRunValue(const std::string& name, const std::string& defaultText) {
    return autostart_.read(name, defaultText);
}

RunValueWrite LinuxOsServices::writeRunValue(const std::string& name, const std::string& commandLine) {
    return autostart_.write(name, commandLine);
}

bool LinuxOsServices::deleteRunValue(const std::string& name) {
    return autostart_.remove(name);
}

void LinuxOsServices::openWebAddress(const std::string& address) {
    if (!startsWithNoCase(address, "http://") && !startsWithNoCase(address, "https://")) return;
    std::string program = options_.webOpener;
    std::string argument = address;
    pid_t pid = 0;
    if (::geteuid() != 0) {
        char* argv[] = {program.data(), argument.data(), nullptr};
        if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    } else {
        const char* const* environment = options_.environment ? options_.environment : environ;
        const std::optional<DesktopUser> user = desktopUserOf(environment);
        const std::string opener = findOpener(program);
        if (!user || opener.empty()) {
            std::fprintf(stderr, "Tarnwick runs as root and knows no desktop user to open this address for: %s\n",
                         address.c_str());
            return;
        }
        pid = startAsUser(*user, opener, {argument},
                          browserEnvironment(*user, environment, options_.userRuntimeFolders));
        if (pid < 0) return;
    }
    // The opener usually hands over to the browser and ends at once; its
    // exit is collected aside so that it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

void LinuxOsServices::httpGet(const std::string& address, int timeoutMs, std::function<void(std::string body)> done) {
    http_->get(address, timeoutMs, std::move(done));
}

bool LinuxOsServices::holdFileSharingDenied(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    heldFiles_.push_back(fd);
    return true;
}

LocalTime LinuxOsServices::localTime() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

}  // namespace tarnwick
