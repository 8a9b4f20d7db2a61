#include "platform/win32/win32_os_services.h"

#include <windows.h>
#include <exdisp.h>
#include <servprov.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>

#include "platform/win32/instance_mutex.h"
#include "platform/win32/win32_processes.h"
#include "platform/win32/win32_text.h"

namespace tarnwick {

namespace {

std::size_t lastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

template <typename T>
void release(T*& pointer) {
    if (pointer) pointer->Release();
    pointer = nullptr;
}

}  // namespace

bool isWebAddress(const std::string& address) {
    auto startsWithNoCase = [&](const char* prefix) {
        const std::string_view wanted(prefix);
        if (address.size() <= wanted.size()) return false;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            char c = address[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != wanted[i]) return false;
        }
        return true;
    };
    if (!startsWithNoCase("http://") && !startsWithNoCase("https://")) return false;
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7F || c == '"') return false;
    return true;
}

bool processIsElevated() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    const UniqueKernelHandle owned(token);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool elevated = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                          elevation.TokenIsElevated != 0;
    return elevated;
}

bool openThroughDesktopShell(const std::string& address) {
    const HRESULT initialised = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool opened = false;
    IShellWindows* windows = nullptr;
    IDispatch* desktop = nullptr;
    IServiceProvider* services = nullptr;
    IShellBrowser* browser = nullptr;
    IShellView* view = nullptr;
    IDispatch* background = nullptr;
    IShellFolderViewDual* folderView = nullptr;
    IDispatch* application = nullptr;
    IShellDispatch2* shell = nullptr;
    VARIANT none;
    ::VariantInit(&none);
    long window = 0;
    // The shell window of the desktop, its view, and the shell automation
    // object of the process behind it (the user's explorer).
    if (SUCCEEDED(::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                     reinterpret_cast<void**>(&windows))) &&
        windows->FindWindowSW(&none, &none, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, &desktop) == S_OK && desktop &&
        SUCCEEDED(desktop->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&services))) &&
        SUCCEEDED(services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, reinterpret_cast<void**>(&browser))) &&
        SUCCEEDED(browser->QueryActiveShellView(&view)) &&
        SUCCEEDED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, reinterpret_cast<void**>(&background))) &&
        SUCCEEDED(background->QueryInterface(IID_IShellFolderViewDual, reinterpret_cast<void**>(&folderView))) &&
        SUCCEEDED(folderView->get_Application(&application)) && application &&
        SUCCEEDED(application->QueryInterface(IID_IShellDispatch2, reinterpret_cast<void**>(&shell)))) {
        BSTR file = ::SysAllocString(widen(address).c_str());
        BSTR verb = ::SysAllocString(L"open");
        VARIANT operation;
        ::VariantInit(&operation);
        operation.vt = VT_BSTR;
        operation.bstrVal = verb;
        VARIANT show;
        ::VariantInit(&show);
        show.vt = VT_I4;
        show.lVal = SW_SHOWNORMAL;
        opened = file && SUCCEEDED(shell->ShellExecute(file, none, none, operation, show));
        ::SysFreeString(file);
        ::SysFreeString(verb);
    }
    release(shell);
    release(application);
    release(folderView);
    release(background);
    release(view);
    release(browser);
    release(services);
    release(desktop);
    release(windows);
    if (SUCCEEDED(initialised)) ::CoUninitialize();
    return opened;
}

Win32OsServices::Win32OsServices(Win32OsServicesOptions options)
    : options_(std::move(options)), autostart_(RunKey(options_.runKeyPath), options_.programCheck) {
    if (!options_.postToGuiThread) options_.postToGuiThread = [](std::function<void()> fn) { fn(); };
    http_ = std::make_unique<WinHttpClient>(options_.postToGuiThread);
}

Win32OsServices::~Win32OsServices() {
    http_.reset();
    heldHandles_.clear();
}

std::string Win32OsServices::readWholeFile(const std::string& path) { return files_.readWholeFile(path); }

bool Win32OsServices::writeWholeFile(const std::string& path, const std::string& bytes) {
    return files_.writeWholeFile(path, bytes);
}

bool Win32OsServices::removeFile(const std::string& path) { return files_.removeFile(path); }

std::string Win32OsServices::textFromFile(const std::string& bytes) { return files_.textFromFile(bytes); }

std::string Win32OsServices::textForFile(const std::string& text) { return files_.textForFile(text); }

std::vector<std::string> Win32OsServices::commandLineArguments() {
    if (options_.arguments) return *options_.arguments;
    return tarnwick::commandLineArguments();
}

std::string Win32OsServices::programDirectory() {
    const std::string path = ownExecutablePath();
    const std::size_t separator = lastSeparator(path);
    return separator == std::string::npos ? std::string(".") : path.substr(0, separator);
}

std::string Win32OsServices::programFileName() {
    const std::string path = ownExecutablePath();
    const std::size_t separator = lastSeparator(path);
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string Win32OsServices::pathSeparator() { return "\\"; }

InstanceClaim Win32OsServices::claimInstance() {
    const InstanceMutex mutex = takeInstanceMutex(programFileName());
    if (mutex.handle) heldHandles_.emplace_back(mutex.handle);
    return mutex.claim;
}

std::string Win32OsServices::readIniItem(const std::string& path, const std::string& section, const std::string& key,
                                         const std::string& defaultText) {
    const std::wstring file = widen(path), sectionName = widen(section), keyName = widen(key),
                       fallback = widen(defaultText);
    std::wstring buffer(256, L'\0');
    for (;;) {
        const DWORD length = ::GetPrivateProfileStringW(sectionName.c_str(), keyName.c_str(), fallback.c_str(),
                                                        buffer.data(), static_cast<DWORD>(buffer.size()), file.c_str());
        // A value that fills the buffer may have been cut.
        if (length + 1 < buffer.size() || buffer.size() >= (1u << 20)) return narrow(std::wstring_view(buffer.data(), length));
        buffer.resize(buffer.size() * 4);
    }
}

bool Win32OsServices::writeIniItem(const std::string& path, const std::string& section, const std::string& key,
                                   const std::string& value) {
    return ::WritePrivateProfileStringW(widen(section).c_str(), widen(key).c_str(), widen(value).c_str(),
                                        widen(path).c_str()) != FALSE;
}

std::string Win32OsServices::readRunValue(const std::string& name, const std::string& defaultText) {
    return autostart_.read(name, defaultText);
}

RunValueWrite Win32OsServices::writeRunValue(const std::string& name, const std::string& commandLine) {
    lastRefusal_.clear();
    return autostart_.write(name, commandLine, &lastRefusal_);
}

bool Win32OsServices::deleteRunValue(const std::string& name) { return autostart_.remove(name); }

void Win32OsServices::openWebAddress(const std::string& address) {
    if (!isWebAddress(address)) return;
    if (processIsElevated()) {
        openThroughDesktopShell(address);
        return;
    }
    ::ShellExecuteW(nullptr, L"open", widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void Win32OsServices::httpGet(const std::string& address, int timeoutMs, std::function<void(std::string body)> done) {
    http_->get(address, timeoutMs, [done = std::move(done)](std::string body) { done(ansiToUtf8(body)); });
}

bool Win32OsServices::holdFileSharingDenied(const std::string& path) {
    UniqueFile file(::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    heldHandles_.emplace_back(file.take());
    return true;
}

LocalTime Win32OsServices::localTime() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

}  // namespace tarnwick
