#include "platform/memory/memory_os_services.h"

namespace tarnwick {
namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::string MemoryOsServices::readWholeFile(const std::string& path) {
    log->add("readWholeFile " + path);
    return files.readWholeFile(path);
}

bool MemoryOsServices::writeWholeFile(const std::string& path, const std::string& bytes) {
    log->add("writeWholeFile " + path);
    return files.writeWholeFile(path, bytes);
}

bool MemoryOsServices::removeFile(const std::string& path) {
    log->add("removeFile " + path);
    return files.removeFile(path);
}

std::vector<std::string> MemoryOsServices::commandLineArguments() {
    log->add("commandLineArguments");
    return arguments;
}

std::string MemoryOsServices::programDirectory() {
    log->add("programDirectory");
    return directory;
}

std::string MemoryOsServices::programFileName() { return fileName; }

InstanceClaim MemoryOsServices::claimInstance() {
    log->add("claimInstance");
    return instanceClaim;
}

std::string MemoryOsServices::iniKey(const std::string& path, const std::string& section, const std::string& key) {
    return path + "|" + lower(section) + "|" + lower(key);
}

std::string MemoryOsServices::readIniItem(const std::string& path, const std::string& section,
                                          const std::string& key, const std::string& defaultText) {
    log->add("readIniItem " + section + " " + key);
    const auto found = ini.find(iniKey(path, section, key));
    return found == ini.end() ? defaultText : found->second;
}

bool MemoryOsServices::writeIniItem(const std::string& path, const std::string& section, const std::string& key,
                                    const std::string& value) {
    log->add("writeIniItem " + section + " " + key + " " + value);
    if (iniWritesFail) return false;
    ini[iniKey(path, section, key)] = value;
    return true;
}

std::string MemoryOsServices::readRunValue(const std::string& name, const std::string& defaultText) {
    log->add("readRunValue " + name);
    const auto found = runValues.find(name);
    return found == runValues.end() ? defaultText : found->second;
}

RunValueWrite MemoryOsServices::writeRunValue(const std::string& name, const std::string& commandLine) {
    log->add("writeRunValue " + name + " " + commandLine);
    if (runValueProgramNotProtected) return RunValueWrite::ProgramNotProtected;
    if (registryWritesFail) return RunValueWrite::Failed;
    runValues[name] = commandLine;
    return RunValueWrite::Written;
}

bool MemoryOsServices::deleteRunValue(const std::string& name) {
    log->add("deleteRunValue " + name);
    if (registryWritesFail) return false;
    return runValues.erase(name) > 0;
}

void MemoryOsServices::openWebAddress(const std::string& address) {
    log->add("openWebAddress " + address);
    openedAddresses.push_back(address);
}

void MemoryOsServices::httpGet(const std::string& address, int timeoutMs,
                               std::function<void(std::string body)> done) {
    log->add("httpGet " + address);
    httpRequests.push_back({address, timeoutMs, std::move(done)});
}

bool MemoryOsServices::deliverHttp(const std::string& body) {
    if (httpRequests.empty()) return false;
    HttpRequest request = std::move(httpRequests.front());
    httpRequests.erase(httpRequests.begin());
    if (request.done) request.done(body);
    return true;
}

bool MemoryOsServices::holdFileSharingDenied(const std::string& path) {
    log->add("holdFileSharingDenied " + path);
    heldFiles.push_back(path);
    return true;
}

LocalTime MemoryOsServices::localTime() { return clock; }

}  // namespace tarnwick
