#include "platform/linux/desktop_user.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace tarnwick {

namespace {

// Session and language variables the browser takes over from the program's
// own environment.
constexpr const char* PassedOn[] = {"DISPLAY",         "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP",
                                    "XDG_SESSION_TYPE", "DESKTOP_SESSION", "LANG",       "LANGUAGE",
                                    "LC_ALL",          "LC_CTYPE",        "LC_MESSAGES"};

std::optional<uid_t> userIdOf(const char* text) {
    if (!text || !*text || std::strlen(text) > 10) return std::nullopt;
    unsigned long long value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(*c - '0');
    }
    if (value == 0 || value >= static_cast<uid_t>(-1)) return std::nullopt;
    return static_cast<uid_t>(value);
}

bool ownedBy(const std::string& path, uid_t uid, mode_t type) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && info.st_uid == uid && (info.st_mode & S_IFMT) == type;
}

}  // namespace

const char* environmentValue(const char* const* environment, const char* name) {
    if (!environment) return nullptr;
    const std::size_t length = std::strlen(name);
    for (const char* const* entry = environment; *entry; ++entry)
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
    return nullptr;
}

std::optional<DesktopUser> desktopUserOf(const char* const* environment) {
    std::optional<uid_t> uid;
    for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
        if (const char* value = environmentValue(environment, variable)) {
            uid = userIdOf(value);
            break;  // a PKEXEC_UID that names nobody is not made up for by SUDO_UID
        }
    }
    if (!uid) return std::nullopt;

    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    DesktopUser user;
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
    user.name = found->pw_name ? found->pw_name : "";
    user.home = found->pw_dir ? found->pw_dir : "";
    user.shell = found->pw_shell ? found->pw_shell : "";
    if (user.uid == 0 || user.name.empty()) return std::nullopt;

    int count = 64;
    user.groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &count) < 0) {
        user.groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &count) < 0) count = 0;
    }
    user.groups.resize(static_cast<std::size_t>(count));
    return user;
}

std::vector<std::string> browserEnvironment(const DesktopUser& user, const char* const* environment,
                                            const std::string& runtimeFolders) {
    std::vector<std::string> out = {"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                                    "PATH=/usr/local/bin:/usr/bin:/bin"};
    if (!user.shell.empty()) out.push_back("SHELL=" + user.shell);
    for (const char* name : PassedOn)
        if (const char* value = environmentValue(environment, name)) out.push_back(std::string(name) + "=" + value);
    const std::string runtime = runtimeFolders + "/" + std::to_string(user.uid);
    if (ownedBy(runtime, user.uid, S_IFDIR)) {
        out.push_back("XDG_RUNTIME_DIR=" + runtime);
        if (ownedBy(runtime + "/bus", user.uid, S_IFSOCK))
            out.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
    return out;
}

pid_t startAsUser(const DesktopUser& user, const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment) {
    if (program.empty() || program.front() != '/' || user.uid == 0) return -1;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const int lastDescriptor = openMax > 0 && openMax < (1 << 20) ? static_cast<int>(openMax) : (1 << 20);

    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd < 0) return -1;
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(nullFd);
        return pid < 0 ? -1 : pid;
    }

    // The child: only calls that are safe after fork() in a threaded process.
    ::setsid();  // no controlling terminal of the program's
    if (::dup2(nullFd, STDIN_FILENO) < 0 || ::dup2(nullFd, STDOUT_FILENO) < 0 || ::dup2(nullFd, STDERR_FILENO) < 0)
        ::_exit(127);
    // The queue socket, the database lock and the rest stay with the program.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
        for (int fd = 3; fd < lastDescriptor; ++fd) ::close(fd);
    if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0)
        ::_exit(127);
    // Leaving root emptied the permitted, effective and ambient sets; the
    // inheritable one is emptied here.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, none) != 0 || ::getuid() != user.uid || ::geteuid() != user.uid) ::_exit(127);
    if (user.home.empty() || ::chdir(user.home.c_str()) != 0) {
        if (::chdir("/") != 0) ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

}  // namespace tarnwick
