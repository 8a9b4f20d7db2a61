#pragma once

// What the service holds: the rules (the built-in database and both custom
// lists), the interception component and its decisions, and the settings in
// Config.ini, all in the program's folder. It runs the startup the desktop
// program ran before it had a service, without a window: a fault is kept
// (with the message the windows show) instead of ending the process, so that
// every window that connects can show it. The windows see and change the
// lists and settings through it (ServiceStore); every decided row goes to
// the row receiver.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "data/custom_rule_store.h"
#include "data/list_codec.h"
#include "filter/block_log.h"
#include "platform/os_services.h"
#include "platform/packet_interceptor.h"
#include "service/service_hub.h"

namespace tarnwick {

// The window program's file name, beside the service's: the start entry of
// "打开电脑后自动启动" names it.
inline constexpr const char* WindowProgramName = "tarnwick";

enum class ServiceStart {
    Filtering,       // everything in place
    Faulted,         // the database or the interception failed: see startupFault()
    AlreadyRunning,  // another service holds the program's lock; nothing was done
};

class FilterService : public ServiceStore, private BlockLogSink {
public:
    FilterService(OsServices& os, PacketInterceptorFactory createInterceptor);
    ~FilterService() override;
    FilterService(const FilterService&) = delete;
    FilterService& operator=(const FilterService&) = delete;

    // Receives every decided row, on the thread that decides (the loop's).
    void setRowReceiver(std::function<void(const BlockLogRow&)> receiver) { rowReceiver_ = std::move(receiver); }

    // The single instance, the settings, the database, the rules, the
    // custom lists, the interception, the database's lock, in that order.
    ServiceStart start();

    // The message of the step that failed; empty while filtering.
    const std::string& startupFault() const { return startupFault_; }
    const AppState& appState() const { return state_; }

    // ServiceStore. While the startup's fault stands, nothing can be changed
    // (Unavailable): the custom lists were never read, and a change would
    // write over them.
    CustomLists lists() override;
    ServiceState state() override;
    OperationOutcome replaceList(ListKind kind, const std::vector<std::string>& entries) override;
    OperationOutcome putHostOn(ListKind kind, std::string_view host) override;
    OperationOutcome changeSetting(ServiceSetting setting, bool on) override;

private:
    void appendRow(const BlockLogRow& row) override;
    ServiceStart fail(const std::string& message);
    std::string autostartCommand();
    CustomRuleStore listStore();
    bool ready() const { return started_ && startupFault_.empty(); }

    OsServices& os_;
    PacketInterceptorFactory createInterceptor_;
    AppState state_;
    ListCodec codec_;
    // The lists as white.db and black.db hold them, entry by entry.
    CustomLists lists_;
    bool autostart_ = false;
    bool updateNotice_ = true;
    bool started_ = false;
    std::string startupFault_;
    std::function<void(const BlockLogRow&)> rowReceiver_;
};

}  // namespace tarnwick
