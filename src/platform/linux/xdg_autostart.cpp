#include "platform/linux/xdg_autostart.h"

#include <unistd.h>

#include <cerrno>

#include "platform/linux/ini_profile.h"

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
    return findIniItem(entry, EntrySection, "Exec").value_or(defaultText);
}

bool XdgAutostart::write(const std::string& name, const std::string& commandLine) {
    const std::string path = entryPath(name);
    if (path.empty() || commandLine.find_first_of("\r\n") != std::string::npos) return false;
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=" + name + "\n"
                        "Exec=" + commandLine + "\n"
                        "Terminal=false\n"
                        "X-GNOME-Autostart-enabled=true\n";
    return files_.writeWholeFile(path, entry);
}

bool XdgAutostart::remove(const std::string& name) {
    const std::string path = entryPath(name);
    if (path.empty()) return false;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace tarnwick
