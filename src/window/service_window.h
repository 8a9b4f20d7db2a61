#pragma once

// The window of the Linux service: the main window's and the rules window's
// data come from the service over its session, and their changes go to it
// as operations. The forms, the log, the icon, the links and the update
// check are the program's own; only where the data lives differs.

#include <functional>
#include <memory>
#include <string>

#include "filter/block_log.h"
#include "platform/os_services.h"
#include "platform/toolkit.h"
#include "service/service_session.h"
#include "ui/window_context.h"

namespace tarnwick {

// What the window says when it cannot work with the service (title
// "Orvandel"), and the notices of an operation that did not go through
// (title "提示").
inline constexpr const char* ServiceNotRunningMessage = "广告屏蔽服务没有运行，请检查程序的完整性。";
inline constexpr const char* ServiceStoppedMessage = "广告屏蔽服务已经停止，窗口将关闭。";
inline constexpr const char* EntryChangedMessage = "该网址已被其他窗口修改或删除，请重新选择";
inline constexpr const char* EntryTooLongMessage = "网址太长，没有保存";
inline constexpr const char* ServiceUnavailableMessage = "软件没有正常启动，现在不能修改设置";

// How far a window got towards the service.
enum class ServiceReach {
    Reached,
    NotPermitted,  // the socket is closed to this user
    NotRunning,    // nobody listens, or the connect failed
};

struct ServiceOpening {
    std::unique_ptr<ServiceSession> session;  // with Reached
    ServiceReach reach = ServiceReach::NotRunning;
};

// The platform's way to the service: connects and starts a session whose
// events are these.
using ServiceOpener = std::function<ServiceOpening(SessionEvents events)>;

// Whether this window may run: false when another window of the same
// desktop session runs already.
using WindowClaimer = std::function<bool()>;

// The notice for an operation's outcome, and its title; empty for none.
struct OutcomeNotice {
    std::string message;
    std::string title;
};
OutcomeNotice outcomeNotice(OperationOutcome outcome);

class ServiceWindow {
public:
    struct Options {
        std::string makerSite;
        ServiceOpener open;
        WindowClaimer claimWindow;
        // The service's data date as the update check compares it.
        std::string* dataDate = nullptr;
    };

    ServiceWindow(Toolkit& toolkit, OsServices& os, Options options);
    ~ServiceWindow();
    ServiceWindow(const ServiceWindow&) = delete;
    ServiceWindow& operator=(const ServiceWindow&) = delete;

    // The main window's created event: visibility, one window per session,
    // the connection. Closes the window when it cannot go on; the service's
    // state, lists and rows come later, as the loop runs.
    void start(Window& mainWindow, BlockLogSink& blockLog);

    // What the main window's controls do.
    void onAutostartClicked(Window& mainWindow);
    void onUpdateClicked(Window& mainWindow);
    void putHostOn(ListKind kind, const std::string& host);
    // The rules window, modal over its owner, its lists as the service sends
    // them.
    void openRulesWindow(Window& owner);

    // The rules window's changes: the entry named by its position and its
    // text as the window shows it.
    void addEntry(ListKind kind, const std::string& text);
    void modifyEntry(ListKind kind, int position, const std::string& text, const std::string& newText);
    void deleteEntry(ListKind kind, int position, const std::string& text);

    // The main window's controls bound to the above.
    ChangesElsewhere changes();

    ServiceSession* session() { return session_.get(); }

private:
    void onState(const ServiceState& state);
    void onEnded(SessionEnd why, const std::string& message);
    void fillRulesWindow();
    void tell(OperationOutcome outcome);
    ServiceSession::Answer answer();
    void applySettings(const ServiceState& state);
    void endWith(const std::string& message);


    Toolkit& toolkit_;
    OsServices& os_;
    Options options_;
    std::unique_ptr<ServiceSession> session_;
    Window* main_ = nullptr;
    BlockLogSink* blockLog_ = nullptr;
    Window* rules_ = nullptr;  // the open rules window
    bool stateSeen_ = false;
    bool ending_ = false;
    // Answers that come after this window is gone find the token expired.
    std::shared_ptr<ServiceWindow*> alive_ = std::make_shared<ServiceWindow*>(this);
};

}  // namespace tarnwick
