// The Windows program: the Win32 window toolkit, the Windows operating
// system services and the packet interception component over the packet
// driver beside the program, handed to the program.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "app/program.h"
#include "platform/win32/toolkit/win32_toolkit.h"
#include "platform/win32/win32_os_services.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/windivert/windivert_interceptor.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Read before anything else can look at the command line.
    std::vector<std::string> arguments = tarnwick::commandLineArguments();

    tarnwick::Win32Toolkit toolkit;
    tarnwick::Win32OsServicesOptions osOptions;
    osOptions.arguments = std::move(arguments);
    osOptions.postToGuiThread = [&toolkit](std::function<void()> fn) { toolkit.postToGuiThread(std::move(fn)); };
    tarnwick::Win32OsServices os(std::move(osOptions));

    const tarnwick::PacketInterceptorFactory createInterceptor = [&toolkit, &os] {
        tarnwick::WinDivertOptions options;
        options.postToGuiThread = [&toolkit](std::function<void()> fn) { toolkit.postToGuiThread(std::move(fn)); };
        options.programDirectory = os.programDirectory();
        return tarnwick::createWinDivertInterceptor(std::move(options));
    };
    return tarnwick::runProgram(toolkit, os, createInterceptor);
}
