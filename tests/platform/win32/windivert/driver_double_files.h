#pragma once

// The test double of the driver library (driver_double.c) plays a script
// and keeps a record of what it was given, both files in a folder that two
// environment variables name: writing the one, reading the other.

#include <windows.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "../win32_test_support.h"

namespace tarnwick::test {

// Bytes as the record writes them.
inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class DriverDoubleFiles {
public:
    explicit DriverDoubleFiles(std::string folder) : folder_(std::move(folder)) {}

    // Points the double at the folder, in this process and in those it
    // starts from now on; forgetting does the opposite.
    void pointDoubleHere() const {
        SetEnvironmentVariableA("TARNWICK_TEST_DRIVER_LOG", (folder_ + "\\driver.log").c_str());
        SetEnvironmentVariableA("TARNWICK_TEST_DRIVER_SCRIPT", (folder_ + "\\script.txt").c_str());
    }
    static void forgetDouble() {
        SetEnvironmentVariableA("TARNWICK_TEST_DRIVER_LOG", nullptr);
        SetEnvironmentVariableA("TARNWICK_TEST_DRIVER_SCRIPT", nullptr);
    }

    // A packet the script sends: its file's path.
    std::string packetFile(const std::string& bytes) {
        const std::string path = folder_ + "\\packet" + std::to_string(packets_++) + ".bin";
        testing::putFile(path, bytes);
        return path;
    }

    void script(const std::vector<std::string>& lines) const {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        testing::putFile(folder_ + "\\script.txt", text);
    }

    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::istringstream in(testing::fileBytes(folder_ + "\\driver.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    bool logHas(const std::string& line) const {
        const std::vector<std::string> lines = log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The lines that begin with `prefix`, in order.
    std::vector<std::string> logLines(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& line : log())
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }

private:
    std::string folder_;
    int packets_ = 0;
};

}  // namespace tarnwick::test
