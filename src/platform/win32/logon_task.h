#pragma once

#include <string>

namespace tarnwick {

// A command line split into the program and its arguments:
// "\"C:\\Program Files\\Tarnwick\\tarnwick.exe\" /c" gives the program
// C:\Program Files\Tarnwick\tarnwick.exe and the arguments "/c". A program
// without quotes ends at the first blank.
struct CommandLineParts {
    std::string program;
    std::string arguments;
};
CommandLineParts splitCommandLine(const std::string& commandLine);
// The program in quotation marks, then a blank and the arguments if any.
std::string joinCommandLine(const CommandLineParts& parts);

// The Task Scheduler definition (XML, version 1.2) of a task that starts
// `parts` at the logon of any member of the Administrators group, in that
// user's session, with the highest run level the user has (elevated, without
// a prompt). One instance at a time, no time limit, no battery conditions.
std::string logonTaskXml(const CommandLineParts& parts, const std::string& description);

// Tasks in the root folder of the Task Scheduler, by name. Registering and
// deleting need administrator rights.
class LogonTasks {
public:
    // Registers (or replaces) the task named `name` from its XML definition.
    // False with the reason in `error` (the failing call and its HRESULT).
    bool registerTask(const std::string& name, const std::string& xml, std::string* error = nullptr);
    // The command line of the task's first program action; empty when there
    // is no such task or it starts no program.
    std::string commandLine(const std::string& name);
    bool exists(const std::string& name);
    // True when no task of that name is there afterwards.
    bool remove(const std::string& name);
};

}  // namespace tarnwick
