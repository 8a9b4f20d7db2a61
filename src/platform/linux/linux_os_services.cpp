/*
 * Implements the window programs' services on top of the shared Linux base. Web addresses go to an
 * opener program started without a shell: directly as the current user, or, when running as root,
 * as the desktop user named in the environment. HTTP requests go to a libcurl client whose answers
 * are posted through the GUI-thread function.
 */
#include "platform/linux/linux_os_services.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/linux/desktop_user.h"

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
    // Searches only these fixed folders, not PATH: "xdg-open" becomes "/usr/bin/xdg-open" when
    // that file is executable there, and an empty string when none is.
    if (name.find('/') != std::string::npos) return name;
    for (const char* folder : {"/usr/local/bin/", "/usr/bin/", "/bin/"}) {
        const std::string path = folder + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

}  // namespace

LinuxOsServices::LinuxOsServices(LinuxOsServicesOptions options)
    : LinuxOsServicesBase(options.arguments, options.autostartFolder, options.instanceLockFolder),
      options_(std::move(options)) {
    // Without a posting function, HTTP answers run directly on whatever thread delivers them; this
    // is filled in before the client that is given it is made.
    if (!options_.postToGuiThread) options_.postToGuiThread = [](std::function<void()> fn) { fn(); };
    http_ = std::make_unique<CurlHttpClient>(options_.postToGuiThread, options_.trustedCaFile);
}

LinuxOsServices::~LinuxOsServices() {
    http_.reset();
}

void LinuxOsServices::openWebAddress(const std::string& address) {
    if (!startsWithNoCase(address, "http://") && !startsWithNoCase(address, "https://")) return;
    std::string program = options_.webOpener;
    std::string argument = address;
    pid_t pid = 0;
    // As an ordinary user, posix_spawnp looks the opener up in PATH and passes the program's own
    // environment.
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
        // A negative pid means the opener could not be started.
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

}  // namespace tarnwick
