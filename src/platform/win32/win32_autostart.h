#pragma once

#include <functional>
#include <string>

#include "platform/win32/logon_task.h"
#include "platform/win32/run_key.h"

namespace tarnwick {

// Start with Windows for a program that needs administrator rights. Windows
// does not start such a program from a Run value at logon, so the value
// named N is a logon task named N with the highest run level (Task
// Scheduler), holding the same command line. Only the task may start the
// program: writing it deletes a Run value of the same name, and so does
// deleting it (or the program would meet its own single-instance refusal at
// every logon).
//
// A task that runs elevated at every logon may only start a program that
// only administrators can change (the installer's Program Files folder):
// for any other program no task is written and the refusal says why.
class Win32Autostart {
public:
    // Tells why the program at the path may not be started elevated, or
    // gives the empty text when it may (admin_only_path.h by default).
    using ProgramCheck = std::function<std::string(const std::string& programPath)>;

    explicit Win32Autostart(RunKey runKey = RunKey(), ProgramCheck check = {});

    // The task's command line, or the default when there is none.
    std::string read(const std::string& name, const std::string& defaultText);
    // False with the reason in `refusal` when the task was not written.
    bool write(const std::string& name, const std::string& commandLine, std::string* refusal = nullptr);
    // True when neither a task nor a Run value of that name is left.
    bool remove(const std::string& name);

private:
    RunKey runKey_;
    LogonTasks tasks_;
    ProgramCheck check_;
};

// The refusal shown when the program lies where others than administrators
// can change it.
inline constexpr const char* AutostartRefusedText =
    "程序所在的文件夹不是只有管理员才能修改的位置（例如安装到的 Program Files），"
    "开机自动启动会以管理员权限运行它，因此没有设置。请用安装程序安装后再打开此项。";

}  // namespace tarnwick
