#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/memory/call_log.h"
#include "platform/memory/memory_files.h"
#include "platform/os_services.h"

namespace tarnwick {

// Operating system services in memory: scripted answers, recorded calls.
// HTTP answers wait until the test delivers them.
class MemoryOsServices : public OsServices {
public:
    std::string readWholeFile(const std::string& path) override;
    bool writeWholeFile(const std::string& path, const std::string& bytes) override;
    bool removeFile(const std::string& path) override;

    std::vector<std::string> commandLineArguments() override;
    std::string programDirectory() override;
    std::string programFileName() override;
    std::string pathSeparator() override { return separator; }
    InstanceClaim claimInstance() override;

    std::string readIniItem(const std::string& path, const std::string& section, const std::string& key,
                            const std::string& defaultText) override;
    bool writeIniItem(const std::string& path, const std::string& section, const std::string& key,
                      const std::string& value) override;

    std::string readRunValue(const std::string& name, const std::string& defaultText) override;
    RunValueWrite writeRunValue(const std::string& name, const std::string& commandLine) override;
    bool deleteRunValue(const std::string& name) override;

    void openWebAddress(const std::string& address) override;
    void httpGet(const std::string& address, int timeoutMs, std::function<void(std::string body)> done) override;
    bool holdFileSharingDenied(const std::string& path) override;
    LocalTime localTime() override;

    // Hands the body to the oldest waiting request; false when none waits.
    bool deliverHttp(const std::string& body);

    SharedCallLog log = std::make_shared<CallLog>();

    MemoryFiles files;
    std::vector<std::string> arguments;
    std::string directory = "/opt/tarnwick";
    std::string fileName = "tarnwick";
    std::string separator = "/";
    // What claimInstance gives.
    InstanceClaim instanceClaim = InstanceClaim::Held;
    // INI items by "path|section|key" (section and key lower-cased).
    std::map<std::string, std::string> ini;
    bool iniWritesFail = false;  // writes give false and change nothing
    static std::string iniKey(const std::string& path, const std::string& section, const std::string& key);
    std::map<std::string, std::string> runValues;
    bool registryWritesFail = false;          // writes give Failed, deletes false
    bool runValueProgramNotProtected = false;  // writes give ProgramNotProtected
    std::vector<std::string> openedAddresses;

    struct HttpRequest {
        std::string address;
        int timeoutMs = 0;
        std::function<void(std::string)> done;
    };
    std::vector<HttpRequest> httpRequests;  // waiting for an answer

    std::vector<std::string> heldFiles;
    LocalTime clock{2026, 5, 1, 9, 5, 3};
};

}  // namespace tarnwick
