#include "platform/linux/xdg_autostart.h"

#include <unistd.h>

#include <cerrno>

#include "platform/linux/ini_profile.h"
#include "platform/linux/root_only_files.h"

namespace tarnwick {

namespace {

bool isPlainName(const std::string& name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

constexpr const char* EntrySection = "Desktop Entry";
// How entries of older versions started the program, as root.
constexpr const char* OldLauncher = "pkexec ";

}  // namespace

XdgAutostart::XdgAutostart(std::string folder, FileAccess& files) : folder_(std::move(folder)), files_(files) {
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

std::string XdgAutostart::entryPath(const std::string& name) const {
    if (!isPlainName(name)) return {};
    return folder_ + "/" + lowered(name) + ".desktop";
}

std::string XdgAutostart::read(const std::string& name, const std::string& defaultText) {
    const std::string path = entryPath(name);
    if (path.empty()) return defaultText;
    const std::string entry = files_.readWholeFile(path);
    if (entry.empty()) return defaultText;
    const auto exec = findIniItem(entry, EntrySection, "Exec");
    if (!exec) return defaultText;
    return exec->starts_with(OldLauncher) ? defaultText : *exec;
}

std::string XdgAutostart::programOf(const std::string& commandLine) {
    if (!commandLine.empty() && commandLine.front() == '"') {
        const std::size_t end = commandLine.find('"', 1);
        return end == std::string::npos ? std::string() : commandLine.substr(1, end - 1);
    }
    return commandLine.substr(0, commandLine.find(' '));
}

RunValueWrite XdgAutostart::write(const std::string& name, const std::string& commandLine) {
    const std::string path = entryPath(name);
    if (path.empty() || commandLine.find_first_of("\r\n") != std::string::npos) return RunValueWrite::Failed;
    if (firstPathOthersCanChange(programOf(commandLine))) return RunValueWrite::ProgramNotProtected;
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=" + name + "\n"
                        "Exec=" + commandLine + "\n"
                        "Terminal=false\n"
                        "X-GNOME-Autostart-enabled=true\n";
    return files_.writeWholeFile(path, entry) ? RunValueWrite::Written : RunValueWrite::Failed;
}

bool XdgAutostart::remove(const std::string& name) {
    const std::string path = entryPath(name);
    if (path.empty()) return false;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace tarnwick
