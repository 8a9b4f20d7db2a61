#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_access.h"
#include "platform/local_time.h"

namespace tarnwick {

// The longest body an HTTP GET takes in; a longer answer counts as a failed
// fetch. The update file is a few lines.
inline constexpr std::size_t HttpBodyLimit = 64 * 1024;

// What became of writing the start-with-the-system value.
enum class RunValueWrite {
    Written,
    // Not written: no right to write there, or the value is not one that can
    // be written.
    Failed,
    // Not written because every user would start the program it names, and
    // others than the system's administrators can change that program or
    // the files and folders it starts from.
    ProgramNotProtected,
};

// Whether this start may run as the program's one instance.
enum class InstanceClaim {
    // This process now holds the machine-wide lock of the program's file
    // name, until it ends.
    Held,
    // Another process holds it: the program runs already.
    HeldElsewhere,
    // The lock cannot be had here (an ordinary user, who cannot intercept
    // either, may not take it): the start goes on.
    Unavailable,
};

// The operating system services the program uses. Results that the program
// does not look at are still returned, so that backends can be tested.
class OsServices : public FileAccess {
public:
    // Command-line arguments, the program's own path not counted.
    virtual std::vector<std::string> commandLineArguments() = 0;
    // The running executable's directory without a trailing separator.
    virtual std::string programDirectory() = 0;
    // The running executable's file name without directory.
    virtual std::string programFileName() = 0;
    // "/" or "\".
    virtual std::string pathSeparator() = 0;
    // Takes the lock that marks the program's file name as running on this
    // machine. Only the privileged side can hold it (root, administrators),
    // so no process of an ordinary user, whatever its name, counts.
    virtual InstanceClaim claimInstance() = 0;

    // INI (profile) items: section and key names without regard to case.
    virtual std::string readIniItem(const std::string& path, const std::string& section,
                                    const std::string& key, const std::string& defaultText) = 0;
    virtual bool writeIniItem(const std::string& path, const std::string& section,
                              const std::string& key, const std::string& value) = 0;

    // The machine-wide start-with-the-system value, by name.
    virtual std::string readRunValue(const std::string& name, const std::string& defaultText) = 0;
    virtual RunValueWrite writeRunValue(const std::string& name, const std::string& commandLine) = 0;
    virtual bool deleteRunValue(const std::string& name) = 0;

    // Hands the address to the desktop's default handler.
    virtual void openWebAddress(const std::string& address) = 0;

    // HTTP GET without blocking the caller: `done` receives the body (empty on
    // failure, after timeoutMs, or when the body or the headers are longer
    // than HttpBodyLimit) later, on the GUI thread, exactly once. An https
    // address has its server's certificate checked and follows redirects to
    // https addresses only.
    virtual void httpGet(const std::string& address, int timeoutMs,
                         std::function<void(std::string body)> done) = 0;

    // Opens the file with reading and writing by others denied and holds it
    // until the process ends. False when it could not be opened.
    virtual bool holdFileSharingDenied(const std::string& path) = 0;

    virtual LocalTime localTime() = 0;
};

}  // namespace tarnwick
