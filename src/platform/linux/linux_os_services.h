#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/curl_http_client.h"
#include "platform/linux/instance_lock.h"
#include "platform/linux/posix_files.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/os_services.h"

namespace tarnwick {

struct LinuxOsServicesOptions {
    // The command-line arguments, the program's own path not counted.
    std::vector<std::string> arguments;
    // Runs a function on the GUI thread (Toolkit::postToGuiThread); the
    // answers of httpGet go through it.
    std::function<void(std::function<void()>)> postToGuiThread;
    // Where the start-with-the-system entries lie.
    std::string autostartFolder = "/etc/xdg/autostart";
    // The program that opens web addresses with the desktop's handler.
    std::string webOpener = "xdg-open";
    // The environment the program was started with; null for its own. As
    // root, PKEXEC_UID or SUDO_UID there names the desktop user for whom web
    // addresses are opened.
    const char* const* environment = nullptr;
    // Where the users' runtime folders lie (one per user ID).
    std::string userRuntimeFolders = "/run/user";
    // Where the instance locks lie (instance_lock.h).
    std::string instanceLockFolder = InstanceLockFolder;
    // A PEM file of the certificate authorities that httpGet checks https
    // servers against instead of the system's (tests trust a CA of their
    // own this way); empty for the system's. Checking is never turned off.
    std::string trustedCaFile;
};

// The operating system services on Linux: /proc for the program's own path,
// a lock under /run for the single instance, INI files with Windows profile semantics, desktop
// autostart entries for the start-with-the-system value, xdg-open for web
// addresses, libcurl for HTTP, flock for the database lock.
class LinuxOsServices : public OsServices {
public:
    explicit LinuxOsServices(LinuxOsServicesOptions options);
    ~LinuxOsServices() override;

    std::string readWholeFile(const std::string& path) override;
    bool writeWholeFile(const std::string& path, const std::string& bytes) override;
    bool removeFile(const std::string& path) override;

    std::vector<std::string> commandLineArguments() override;
    std::string programDirectory() override;
    std::string programFileName() override;
    std::string pathSeparator() override;
    // The lock of the program's file name in instanceLockFolder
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

    // Only http and https addresses; the opener gets the address as its one
    // argument, no shell in between. Run by an ordinary user, the opener runs
    // as that user with the program's environment. Run as root, it runs as
    // the desktop user who started the program (desktop_user.h) with no
    // capability and that user's session variables; when no such user is
    // known, nothing is opened and the address is printed on standard error.
    void openWebAddress(const std::string& address) override;

    void httpGet(const std::string& address, int timeoutMs, std::function<void(std::string body)> done) override;

    // An exclusive lock (flock) on the file, held until the process ends; a
    // second holder, in this process or another, is refused. Programs that
    // open the file without asking for the lock are not kept out.
    bool holdFileSharingDenied(const std::string& path) override;

    LocalTime localTime() override;

private:
    LinuxOsServicesOptions options_;
    PosixFiles files_;
    XdgAutostart autostart_;
    std::unique_ptr<CurlHttpClient> http_;
    std::vector<int> heldFiles_;
};

// The running executable's path, from /proc/self/exe (the path it was
// started from, also once the file has been replaced).
std::string ownExecutablePath();

}  // namespace tarnwick
