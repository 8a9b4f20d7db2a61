#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/curl_http_client.h"
#include "platform/linux/instance_lock.h"
#include "platform/linux/linux_os_services_base.h"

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

// The operating system services of the Linux programs with a window (the
// service's window, the one-process program): those the filtering service
// has too (linux_os_services_base.h), and xdg-open for web addresses and
// libcurl for HTTP.
class LinuxOsServices : public LinuxOsServicesBase {
public:
    explicit LinuxOsServices(LinuxOsServicesOptions options);
    ~LinuxOsServices() override;

    // Only http and https addresses; the opener gets the address as its one
    // argument, no shell in between. Run by an ordinary user, the opener runs
    // as that user with the program's environment. Run as root, it runs as
    // the desktop user who started the program (desktop_user.h) with no
    // capability and that user's session variables; when no such user is
    // known, nothing is opened and the address is printed on standard error.
    void openWebAddress(const std::string& address) override;

    void httpGet(const std::string& address, int timeoutMs, std::function<void(std::string body)> done) override;

private:
    LinuxOsServicesOptions options_;
    std::unique_ptr<CurlHttpClient> http_;
};

}  // namespace tarnwick
