// Puts the program's two windows on the screen for docs/take-windows-
// screenshots.sh: the program on the Win32 toolkit in a folder of its own,
// with a few rules and a few packets from an in-memory interceptor. For
// each window, and then for the main window with the menu of an ad file
// row open, it writes NAME.ready (the rectangle to take on the screen: left
// top width height) into the folder given, then waits for NAME.done there.
//   win32_screenshot_stage.exe FOLDER

#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/program.h"
#include "data/list_codec.h"
#include "platform/memory/memory_interceptor.h"
#include "platform/win32/toolkit/win32_toolkit.h"
#include "platform/win32/toolkit/win32_window.h"
#include "platform/win32/win32_os_services.h"
#include "platform/win32/win32_text.h"

namespace {

using namespace tarnwick;

bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

void put(const std::string& path, const std::string& bytes) {
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// Tells where the window is (with `also`, the rectangle holding both) and
// waits (dispatching) until told to go on.
void stage(Win32Toolkit& toolkit, HWND window, const std::string& folder, const std::string& name,
           HWND also = nullptr) {
    const ULONGLONG settle = GetTickCount64() + 1500;
    while (GetTickCount64() < settle) {
        toolkit.dispatchPendingEventsNow();
        Sleep(20);
    }
    RECT r;
    GetWindowRect(window, &r);
    if (also) {
        RECT other;
        GetWindowRect(also, &other);
        UnionRect(&r, &r, &other);
    }
    put(folder + "\\" + name + ".ready", std::to_string(r.left) + " " + std::to_string(r.top) + " " +
                                            std::to_string(r.right - r.left) + " " +
                                            std::to_string(r.bottom - r.top) + "\n");
    const ULONGLONG limit = GetTickCount64() + 120000;
    while (!exists(folder + "\\" + name + ".done") && GetTickCount64() < limit) {
        toolkit.dispatchPendingEventsNow();
        Sleep(20);
    }
}

class StageServices : public Win32OsServices {
public:
    StageServices(std::string directory, Win32OsServicesOptions options)
        : Win32OsServices(std::move(options)), directory_(std::move(directory)) {}
    std::string programDirectory() override { return directory_; }
    // Alone on the machine, whatever else runs under Wine.
    InstanceClaim claimInstance() override { return InstanceClaim::Held; }
    void openWebAddress(const std::string&) override {}

private:
    std::string directory_;
};

std::string request(const std::string& host, const std::string& path = "/") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: win32_screenshot_stage FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];

    ListCodec codec;
    put(folder + "\\quenmira.db", codec.encode("2026-05-01") + "quenmira" +
                                      codec.encode("malware-host.com|phish-login.com|ad-tracker.com|") + "quenmira" +
                                      codec.encode("/ads/$/banner/$ad_channel="));
    std::string white, black;
    for (const char* entry : {"*.bank.example", "www.school.example", "新闻.example"})
        white += codec.encode(utf8ToAnsi(entry)) + "\r\n";
    for (const char* entry : {"*.casino.example", "popup.example"}) black += codec.encode(utf8ToAnsi(entry)) + "\r\n";
    put(folder + "\\white.db", white);
    put(folder + "\\black.db", black);

    Win32Toolkit toolkit;
    Win32OsServicesOptions options;
    options.arguments = std::vector<std::string>{};
    options.postToGuiThread = [&toolkit](std::function<void()> fn) { toolkit.postToGuiThread(std::move(fn)); };
    StageServices os(folder, std::move(options));
    auto interceptor = std::make_shared<MemoryInterceptorScript>();
    Program program(toolkit, os, memoryInterceptorFactory(interceptor));
    Window& window = program.start();
    if (window.isClosed()) return 1;

    const struct {
        const char* caller;
        std::string packet;
    } traffic[] = {
        {"chrome.exe", request("www.ad-tracker.com")},
        {"firefox.exe", request("news.example", "/ads/top.gif")},
        {"QQ.exe", request("popup.example")},
        {"chrome.exe", request("www.bank.example")},
        {"msedge.exe", request("cdn.example", "/banner/728x90.jpg")},
        {"firefox.exe", request("malware-host.com", "/setup.exe")},
    };
    for (const auto& packet : traffic) interceptor->raise(packet.packet, packet.caller);

    auto& native = static_cast<Win32Window&>(window);
    stage(toolkit, native.hwnd(), folder, "main");

    // The rules window is modal: it is staged from a timer inside its loop.
    static Win32Toolkit* stageToolkit = &toolkit;
    static std::string stageFolder = folder;
    SetTimer(nullptr, 0, 100, [](HWND, UINT, UINT_PTR id, DWORD) {
        HWND rules = FindWindowW(Win32Window::ClassName, widen("自定义网站过滤规则").c_str());
        if (!rules || !IsWindowVisible(rules)) return;
        KillTimer(nullptr, id);
        HWND white = FindWindowExW(FindWindowExW(rules, nullptr, L"Button", nullptr), nullptr, L"ListBox", nullptr);
        SendMessageW(white, LB_SETCURSEL, 1, 0);
        stage(*stageToolkit, rules, stageFolder, "rules");
        PostMessageW(rules, WM_CLOSE, 0, 0);
    });
    HWND link = native.controlHwnd("标签4");
    SendMessageW(link, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(3, 3));
    SendMessageW(link, WM_LBUTTONUP, 0, MAKELPARAM(3, 3));  // returns when the rules window has closed

    // The menu of the ad file row (the first), as a right-click on it
    // opens it; staged from a timer inside the menu's loop, then closed.
    SetTimer(nullptr, 0, 100, [](HWND, UINT, UINT_PTR id, DWORD) {
        HWND menu = FindWindowW(L"#32768", nullptr);
        if (!menu || !IsWindowVisible(menu)) return;
        KillTimer(nullptr, id);
        stage(*stageToolkit, FindWindowW(Win32Window::ClassName, nullptr), stageFolder, "menu", menu);
        EndMenu();
    });
    HWND log = native.controlHwnd("超级列表框1");
    RECT row{};
    row.left = LVIR_BOUNDS;
    SendMessageW(log, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&row));
    POINT at{row.left + 120, (row.top + row.bottom) / 2};
    ClientToScreen(log, &at);
    SendMessageW(log, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(log), MAKELPARAM(at.x, at.y));  // returns when closed
    window.close();
    program.run();
    return 0;
}
