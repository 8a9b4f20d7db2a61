#pragma once

#include <functional>
#include <string>

#include "platform/os_services.h"
#include "platform/win32/admin_only_path.h"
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
// only administrators can change (the installer's Program Files folder),
// with all that lies beside it: for any other program no task is written
// (ProgramNotProtected) and the refusal says who else can change it. The
// task starts the program by the path that was checked, where it really
// lies, never through a link or junction that could later lead elsewhere.
class Win32Autostart {
public:
    // Where the program at the path really lies, and why it may not be
    // started elevated (empty when it may); admin_only_path.h by default.
    using ProgramCheck = std::function<ProgramPlace(const std::string& programPath)>;
    // Registers the task from its XML (LogonTasks by default; tests see the
    // definition this way, as Wine stores none).
    using TaskRegistrar = std::function<bool(const std::string& name, const std::string& xml, std::string* error)>;

    explicit Win32Autostart(RunKey runKey = RunKey(), ProgramCheck check = {}, TaskRegistrar registrar = {});

    // The task's command line, or the default when there is none.
    std::string read(const std::string& name, const std::string& defaultText);
    // Written, or why not, with the details in `refusal`.
    RunValueWrite write(const std::string& name, const std::string& commandLine, std::string* refusal = nullptr);
    // True when neither a task nor a Run value of that name is left.
    bool remove(const std::string& name);

private:
    RunKey runKey_;
    LogonTasks tasks_;
    ProgramCheck check_;
    TaskRegistrar registrar_;
};

}  // namespace tarnwick
