#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_services.h"
#include "platform/win32/win32_autostart.h"
#include "platform/win32/win32_files.h"
#include "platform/win32/win32_handles.h"
#include "platform/win32/winhttp_client.h"

namespace tarnwick {

struct Win32OsServicesOptions {
    // The command-line arguments, the program's own path not counted; by
    // default those of this process.
    std::optional<std::vector<std::string>> arguments;
    // Runs a function on the GUI thread (Toolkit::postToGuiThread); the
    // answers of httpGet go through it.
    std::function<void(std::function<void()>)> postToGuiThread;
    // Where the Run values lie under HKEY_LOCAL_MACHINE (tests use a key of
    // their own), and the check of the program's place before a logon task
    // is written (admin_only_path.h unless replaced).
    std::wstring runKeyPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    Win32Autostart::ProgramCheck programCheck;
};

// The operating system services on Windows: a Global\ mutex for the single
// instance, the profile API for INI items, a logon task for the start-with-Windows
// value (win32_autostart.h), the shell for web addresses, WinHTTP for HTTP,
// a handle opened with sharing denied for the database lock. Texts are UTF-8;
// the ANSI code page is met at the files and the update answer.
class Win32OsServices : public OsServices {
public:
    explicit Win32OsServices(Win32OsServicesOptions options = {});
    ~Win32OsServices() override;

    std::string readWholeFile(const std::string& path) override;
    bool writeWholeFile(const std::string& path, const std::string& bytes) override;
    bool removeFile(const std::string& path) override;
    std::string textFromFile(const std::string& bytes) override;
    std::string textForFile(const std::string& text) override;

    std::vector<std::string> commandLineArguments() override;
    std::string programDirectory() override;
    std::string programFileName() override;
    std::string pathSeparator() override;
    // The mutex of the program's file name (instance_mutex.h), held until
    // these services are destroyed.
    InstanceClaim claimInstance() override;

    // GetPrivateProfileStringW / WritePrivateProfileStringW: a new file is
    // written in the ANSI code page.
    std::string readIniItem(const std::string& path, const std::string& section, const std::string& key,
                            const std::string& defaultText) override;
    bool writeIniItem(const std::string& path, const std::string& section, const std::string& key,
                      const std::string& value) override;

    std::string readRunValue(const std::string& name, const std::string& defaultText) override;
    RunValueWrite writeRunValue(const std::string& name, const std::string& commandLine) override;
    bool deleteRunValue(const std::string& name) override;
    // Why the last writeRunValue wrote nothing; empty after one that did.
    const std::string& lastRunValueRefusal() const { return lastRefusal_; }

    // Only http and https addresses, handed to the shell as they are. From an
    // elevated process they are opened through the desktop's shell, so the
    // browser runs at the user's normal level; when that cannot be done
    // nothing is opened (an elevated browser is worse than none).
    void openWebAddress(const std::string& address) override;

    // WinHTTP; the answer is taken as text in the ANSI code page.
    void httpGet(const std::string& address, int timeoutMs, std::function<void(std::string body)> done) override;

    // A handle opened for reading and writing with no sharing, held until the
    // process ends (or these services are destroyed): every other opener,
    // in this process or another, is refused.
    bool holdFileSharingDenied(const std::string& path) override;

    LocalTime localTime() override;

private:
    Win32OsServicesOptions options_;
    Win32Files files_;
    Win32Autostart autostart_;
    std::unique_ptr<WinHttpClient> http_;
    std::vector<UniqueKernelHandle> heldHandles_;  // kept open while the program runs
    std::string lastRefusal_;
};

// True when the address starts with http:// or https:// (any case) and
// holds no blank, control character or quotation mark.
bool isWebAddress(const std::string& address);

// Whether this process runs elevated (its token is an administrator's with
// the rights switched on).
bool processIsElevated();

// Asks the desktop's shell (the process that shows the desktop, running at
// the user's normal level) to open the address. False when there is no such
// shell or it refused.
bool openThroughDesktopShell(const std::string& address);

}  // namespace tarnwick
