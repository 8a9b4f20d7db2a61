#include "platform/win32/logon_task.h"

#include <windows.h>
#include <initguid.h>
#include <oleauto.h>
#include <taskschd.h>

#include <cstdio>

#include "platform/win32/win32_text.h"

namespace tarnwick {

namespace {

std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string hresultText(const char* call, HRESULT result) {
    char text[96];
    std::snprintf(text, sizeof text, "%s: 0x%08lX", call, static_cast<unsigned long>(result));
    return text;
}

// COM on this thread for the time of one call; a thread that has COM
// already (in either model) keeps it as it is.
class ComScope {
public:
    ComScope() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(result_)) ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT result_;
};

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T** out() {
        reset();
        return &pointer_;
    }
    T* operator->() const { return pointer_; }
    T* get() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    void reset() {
        if (pointer_) pointer_->Release();
        pointer_ = nullptr;
    }

private:
    T* pointer_ = nullptr;
};

class Bstr {
public:
    explicit Bstr(const std::string& text) : value_(::SysAllocString(widen(text).c_str())) {}
    Bstr() = default;
    ~Bstr() { ::SysFreeString(value_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return value_; }
    BSTR* out() {
        ::SysFreeString(value_);
        value_ = nullptr;
        return &value_;
    }
    std::string text() const { return value_ ? narrow(std::wstring_view(value_, ::SysStringLen(value_))) : std::string(); }

private:
    BSTR value_ = nullptr;
};

VARIANT emptyVariant() {
    VARIANT v;
    ::VariantInit(&v);
    return v;
}

// The root task folder of the local Task Scheduler.
HRESULT rootFolder(ComPtr<ITaskFolder>& folder, std::string* error) {
    ComPtr<ITaskService> service;
    HRESULT result = ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                        reinterpret_cast<void**>(service.out()));
    if (FAILED(result)) {
        if (error) *error = hresultText("CoCreateInstance(TaskScheduler)", result);
        return result;
    }
    result = service->Connect(emptyVariant(), emptyVariant(), emptyVariant(), emptyVariant());
    if (FAILED(result)) {
        if (error) *error = hresultText("ITaskService::Connect", result);
        return result;
    }
    Bstr root("\\");
    result = service->GetFolder(root.get(), folder.out());
    if (FAILED(result) && error) *error = hresultText("ITaskService::GetFolder", result);
    return result;
}

}  // namespace

CommandLineParts splitCommandLine(const std::string& commandLine) {
    CommandLineParts parts;
    std::size_t rest = 0;
    if (!commandLine.empty() && commandLine.front() == '"') {
        const std::size_t close = commandLine.find('"', 1);
        parts.program = commandLine.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        rest = close == std::string::npos ? commandLine.size() : close + 1;
    } else {
        rest = commandLine.find(' ');
        if (rest == std::string::npos) rest = commandLine.size();
        parts.program = commandLine.substr(0, rest);
    }
    while (rest < commandLine.size() && commandLine[rest] == ' ') ++rest;
    parts.arguments = commandLine.substr(rest);
    return parts;
}

std::string joinCommandLine(const CommandLineParts& parts) {
    std::string line = "\"" + parts.program + "\"";
    if (!parts.arguments.empty()) line += " " + parts.arguments;
    return line;
}

std::string logonTaskXml(const CommandLineParts& parts, const std::string& description) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
        "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
        "  <RegistrationInfo>\r\n"
        "    <Description>" + xmlEscaped(description) + "</Description>\r\n"
        "  </RegistrationInfo>\r\n"
        "  <Triggers>\r\n"
        "    <LogonTrigger>\r\n"
        "      <Enabled>true</Enabled>\r\n"
        "    </LogonTrigger>\r\n"
        "  </Triggers>\r\n"
        "  <Principals>\r\n"
        "    <Principal id=\"Author\">\r\n"
        "      <GroupId>S-1-5-32-544</GroupId>\r\n"
        "      <RunLevel>HighestAvailable</RunLevel>\r\n"
        "    </Principal>\r\n"
        "  </Principals>\r\n"
        "  <Settings>\r\n"
        "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
        "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
        "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
        "    <AllowHardTerminate>true</AllowHardTerminate>\r\n"
        "    <StartWhenAvailable>false</StartWhenAvailable>\r\n"
        "    <AllowStartOnDemand>true</AllowStartOnDemand>\r\n"
        "    <Enabled>true</Enabled>\r\n"
        "    <Hidden>false</Hidden>\r\n"
        "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
        "    <Priority>7</Priority>\r\n"
        "  </Settings>\r\n"
        "  <Actions Context=\"Author\">\r\n"
        "    <Exec>\r\n"
        "      <Command>" + xmlEscaped(parts.program) + "</Command>\r\n";
    if (!parts.arguments.empty()) xml += "      <Arguments>" + xmlEscaped(parts.arguments) + "</Arguments>\r\n";
    xml +=
        "    </Exec>\r\n"
        "  </Actions>\r\n"
        "</Task>\r\n";
    return xml;
}

bool LogonTasks::registerTask(const std::string& name, const std::string& xml, std::string* error) {
    ComScope com;
    ComPtr<ITaskFolder> folder;
    if (FAILED(rootFolder(folder, error))) return false;
    Bstr path(name);
    Bstr text(xml);
    ComPtr<IRegisteredTask> task;
    // The principal (the Administrators group) comes from the definition.
    const HRESULT result = folder->RegisterTask(path.get(), text.get(), TASK_CREATE_OR_UPDATE, emptyVariant(),
                                                emptyVariant(), TASK_LOGON_GROUP, emptyVariant(), task.out());
    if (FAILED(result)) {
        if (error) *error = hresultText("ITaskFolder::RegisterTask", result);
        return false;
    }
    return true;
}

std::string LogonTasks::commandLine(const std::string& name) {
    ComScope com;
    ComPtr<ITaskFolder> folder;
    if (FAILED(rootFolder(folder, nullptr))) return {};
    Bstr path(name);
    ComPtr<IRegisteredTask> task;
    if (FAILED(folder->GetTask(path.get(), task.out())) || !task) return {};
    ComPtr<ITaskDefinition> definition;
    if (FAILED(task->get_Definition(definition.out())) || !definition) return {};
    ComPtr<IActionCollection> actions;
    if (FAILED(definition->get_Actions(actions.out())) || !actions) return {};
    LONG count = 0;
    if (FAILED(actions->get_Count(&count))) return {};
    for (LONG i = 1; i <= count; ++i) {  // the collection counts from 1
        ComPtr<IAction> action;
        if (FAILED(actions->get_Item(i, action.out())) || !action) continue;
        ComPtr<IExecAction> exec;
        if (FAILED(action->QueryInterface(IID_IExecAction, reinterpret_cast<void**>(exec.out()))) || !exec) continue;
        Bstr program, arguments;
        if (FAILED(exec->get_Path(program.out()))) continue;
        exec->get_Arguments(arguments.out());
        CommandLineParts parts;
        parts.program = program.text();
        // A program given with its quotation marks in the definition.
        if (parts.program.size() >= 2 && parts.program.front() == '"' && parts.program.back() == '"')
            parts.program = parts.program.substr(1, parts.program.size() - 2);
        parts.arguments = arguments.text();
        if (parts.program.empty()) continue;
        return joinCommandLine(parts);
    }
    return {};
}

bool LogonTasks::exists(const std::string& name) {
    ComScope com;
    ComPtr<ITaskFolder> folder;
    if (FAILED(rootFolder(folder, nullptr))) return false;
    Bstr path(name);
    ComPtr<IRegisteredTask> task;
    return SUCCEEDED(folder->GetTask(path.get(), task.out())) && task;
}

bool LogonTasks::remove(const std::string& name) {
    ComScope com;
    ComPtr<ITaskFolder> folder;
    if (FAILED(rootFolder(folder, nullptr))) return false;
    Bstr path(name);
    const HRESULT result = folder->DeleteTask(path.get(), 0);
    return SUCCEEDED(result) || result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

}  // namespace tarnwick
