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

RunValueWrite Win32Autostart::write(const std::string& name, const std::string& commandLine, std::string* refusal) {
    const CommandLineParts parts = splitCommandLine(commandLine);
    if (parts.program.empty()) {
        if (refusal) *refusal = "no program in the command line";
        return RunValueWrite::Failed;
    }
    if (const std::string why = check_(parts.program); !why.empty()) {
        if (refusal) *refusal = why;
        return RunValueWrite::ProgramNotProtected;
    }
    std::string error;
    if (!tasks_.registerTask(name, logonTaskXml(parts, TaskDescription), &error)) {
        if (refusal) *refusal = error;
        return RunValueWrite::Failed;
    }
    runKey_.remove(name);
    return RunValueWrite::Written;
}

bool Win32Autostart::remove(const std::string& name) {
    const bool taskGone = tasks_.remove(name);
    const bool valueGone = runKey_.remove(name);
    return taskGone && valueGone;
}

}  // namespace tarnwick
