#include "platform/win32/win32_autostart.h"

#include "platform/win32/admin_only_path.h"

namespace tarnwick {

namespace {

constexpr const char* TaskDescription = "Tarnwick: 登录时在通知区域启动广告屏蔽器";

}  // namespace

Win32Autostart::Win32Autostart(RunKey runKey, ProgramCheck check)
    : runKey_(std::move(runKey)), check_(std::move(check)) {
    if (!check_) check_ = whoElseCanChangeProgram;
}

std::string Win32Autostart::read(const std::string& name, const std::string& defaultText) {
    std::string commandLine = tasks_.commandLine(name);
    return commandLine.empty() ? defaultText : commandLine;
}

bool Win32Autostart::write(const std::string& name, const std::string& commandLine, std::string* refusal) {
    const CommandLineParts parts = splitCommandLine(commandLine);
    if (parts.program.empty()) {
        if (refusal) *refusal = "no program in the command line";
        return false;
    }
    if (const std::string why = check_(parts.program); !why.empty()) {
        if (refusal) *refusal = std::string(AutostartRefusedText) + "\n(" + why + ")";
        return false;
    }
    std::string error;
    if (!tasks_.registerTask(name, logonTaskXml(parts, TaskDescription), &error)) {
        if (refusal) *refusal = error;
        return false;
    }
    runKey_.remove(name);
    return true;
}

bool Win32Autostart::remove(const std::string& name) {
    const bool taskGone = tasks_.remove(name);
    const bool valueGone = runKey_.remove(name);
    return taskGone && valueGone;
}

}  // namespace tarnwick
