#pragma once

// The whole program on the Qt toolkit: the real forms and window logic, the
// Linux services working in temporary folders, an in-memory interceptor.

#include <QSystemTrayIcon>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "app/program.h"
#include "data/list_codec.h"
#include "platform/linux/linux_os_services.h"
#include "platform/memory/memory_interceptor.h"
#include "platform/qt/qt_toolkit.h"
#include "platform/qt/qt_window.h"
#include "qt_test_support.h"

namespace tarnwick::testing {

namespace fs = std::filesystem;

inline constexpr const char* Site = "http://maker.test";

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/qt-program-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The Linux services with the program's place, and the folder of its
// instance lock, moved into a temporary folder, and web addresses recorded
// instead of opened.
class PlacedServices : public LinuxOsServices {
public:
    PlacedServices(const fs::path& directory, LinuxOsServicesOptions options)
        : LinuxOsServices(locksIn(directory, std::move(options))), directory_(directory.string()) {}
    static LinuxOsServicesOptions locksIn(const fs::path& directory, LinuxOsServicesOptions options) {
        options.instanceLockFolder = (directory / "run").string();
        return options;
    }
    std::string programDirectory() override { return directory_; }
    std::string programFileName() override { return "tarnwick"; }
    void openWebAddress(const std::string& address) override { opened.push_back(address); }

    std::vector<std::string> opened;

private:
    std::string directory_;
};

inline std::string getRequest(const std::string& host) {
    return "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// The program as started with the arguments given. The toolkit's question
// whether the desktop has a notification area gets the fixture's answer
// (the offscreen platform has none), and the questions are counted.
class QtProgram : public ::testing::Test {
protected:
    QtProgram() {
        toolkit.setNotificationAreaQuestion([this] {
            ++notificationAreaQuestions;
            return notificationArea;
        });
    }

    void SetUp() override {
        ListCodec codec;
        std::ofstream(dir.path() / "quenmira.db", std::ios::binary)
            << codec.encode("2026-04-01") + "quenmira" + codec.encode("bad.example|tracker.com|") + "quenmira" +
                   codec.encode("/ads/$/banner");
    }

    void start(std::vector<std::string> arguments = {}) {
        LinuxOsServicesOptions options;
        options.arguments = std::move(arguments);
        options.autostartFolder = autostart.path().string();
        options.postToGuiThread = [this](std::function<void()> fn) { toolkit.postToGuiThread(std::move(fn)); };
        os = std::make_unique<PlacedServices>(dir.path(), std::move(options));
        ProgramOptions programOptions;
        programOptions.makerSite = Site;
        program = std::make_unique<Program>(toolkit, *os, memoryInterceptorFactory(interceptor), programOptions);
        program->start();
        QCoreApplication::processEvents();
    }

    Window& window() { return *program->mainWindow().window(); }
    QWidget* widget() { return static_cast<QtWindow&>(window()).widget(); }
    QSystemTrayIcon* tray() { return widget()->findChild<QSystemTrayIcon*>("trayIcon"); }
    bool centred() {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const Rect outer = window().geometry("");
        return std::abs(outer.left + outer.width / 2 - screen.center().x()) <= 1 &&
               std::abs(outer.top + outer.height / 2 - screen.center().y()) <= 1;
    }
    std::string config() { return readFile(dir.path() / "Config.ini"); }

    TempFolder dir;
    TempFolder autostart;
    QtToolkit toolkit;
    std::shared_ptr<MemoryInterceptorScript> interceptor = std::make_shared<MemoryInterceptorScript>();
    std::unique_ptr<PlacedServices> os;
    std::unique_ptr<Program> program;
    bool notificationArea = true;
    int notificationAreaQuestions = 0;
};

}  // namespace tarnwick::testing
