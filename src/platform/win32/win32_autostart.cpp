/*
 * Keeps a program's start-at-logon entry as a scheduled logon task rather than a Run value. write
 * splits the command line, has check_ vet the program's place, builds the task XML from the
 * checked path and the arguments, and hands it to registrar_. Only after registration succeeds is
 * the Run value of that name deleted. read answers from the task alone, and remove deletes both
 * the task and the Run value.
 */
#include "platform/win32/win32_autostart.h"

#include "platform/win32/admin_only_path.h"

namespace tarnwick {

namespace {

constexpr const char* TaskDescription = "Tarnwick: 登录时在通知区域启动广告屏蔽器";

}  // namespace

Win32Autostart::Win32Autostart(RunKey runKey, ProgramCheck check, TaskRegistrar registrar)
    : runKey_(std::move(runKey)), check_(std::move(check)), registrar_(std::move(registrar)) {
    // Empty callbacks fall back to the real place check and to LogonTasks.
    if (!check_) check_ = [](const std::string& programPath) { return checkProgramPlace(programPath); };
    if (!registrar_)
        registrar_ = [](const std::string& name, const std::string& xml, std::string* error) {
            return LogonTasks().registerTask(name, xml, error);
        };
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
    const ProgramPlace place = check_(parts.program);
    // A refusal and an empty path both refuse. With no refusal text, the message names the program
    // followed by ": not checked".
    if (!place.refusal.empty() || place.path.empty()) {
        if (refusal) *refusal = place.refusal.empty() ? parts.program + ": not checked" : place.refusal;
        return RunValueWrite::ProgramNotProtected;
    }
    std::string error;
    if (!registrar_(name, logonTaskXml({place.path, parts.arguments}, TaskDescription), &error)) {
        if (refusal) *refusal = error;
        return RunValueWrite::Failed;
    }
    runKey_.remove(name);
    return RunValueWrite::Written;
}

bool Win32Autostart::remove(const std::string& name) {
    const bool taskGone = tasks_.remove(name);
    const bool valueGone = runKey_.remove(name);
    // Both removals run before the && is evaluated, so a failure on one side still lets the other
    // be attempted.
    return taskGone && valueGone;
}

}  // namespace tarnwick
