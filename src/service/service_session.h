#pragma once

// A window's side of its connection to the service: it greets the service,
// keeps the service's state and both custom lists as the service last sent
// them, hands on every row, sends operations and calls back each one's
// answer. Knows no socket and no event loop: the connection is reached
// through ServiceConnection, whose owner calls onReadable and onWritable
// when the loop says so. Every call is made on the loop's thread.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/custom_rule_store.h"
#include "service/service_hub.h"
#include "service/service_protocol.h"

namespace tarnwick {

// Why a session ended.
enum class SessionEnd {
    Refused,  // the service said no to the hello; its message says why
    Gone,     // the service closed the connection (it stopped, or dropped this window)
    Fault,    // the service sent what this window cannot read
};

// What the window hears of the service. Each may run a modal loop (a
// message box) and so nest other calls of the session; none may destroy the
// session.
struct SessionEvents {
    std::function<void()> accepted;
    // After the greeting, and whenever the service's state changes.
    std::function<void(const ServiceState&)> stateChanged;
    // A list came whole: its new content is in lists().
    std::function<void(ListKind)> listChanged;
    std::function<void(const LogRow&)> row;
    // Once; nothing comes afterwards. `message` is the service's own for a
    // refusal.
    std::function<void(SessionEnd, const std::string& message)> ended;
};

class ServiceSession {
public:
    using Answer = std::function<void(OperationOutcome)>;

    // Sends the hello at once.
    ServiceSession(std::unique_ptr<ServiceConnection> connection, SessionEvents events);
    ~ServiceSession();
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    void onReadable();
    void onWritable();

    bool isAccepted() const { return accepted_; }
    bool hasEnded() const { return ended_; }
    // Nothing until the first state has come.
    const std::optional<ServiceState>& state() const { return state_; }
    // Both lists as the service last sent them whole (empty until then).
    const CustomLists& lists() const { return lists_; }
    bool hasList(ListKind kind) const { return haveList_[index(kind)]; }
    // Operations sent whose answers have not come yet.
    std::size_t unanswered() const { return waiting_.size(); }

    // Operations. `answer` runs when the service has answered (after the
    // changed lists have come); never, when the session ends first. An
    // operation asked for after the end is dropped.
    void addEntry(ListKind kind, const std::string& text, Answer answer);
    void modifyEntry(ListKind kind, std::uint32_t position, const std::string& text, const std::string& newText,
                     Answer answer);
    void deleteEntry(ListKind kind, std::uint32_t position, const std::string& text, Answer answer);
    void putHostOn(ListKind kind, const std::string& host, Answer answer);
    void changeSetting(ServiceSetting setting, bool on, Answer answer);

    // Bytes read at most per call of onReadable, so that a service that
    // floods the window does not starve the window's own events.
    static constexpr std::size_t ReadBudgetBytes = 64 * 1024;

private:
    static std::size_t index(ListKind kind) { return kind == ListKind::White ? 0 : 1; }
    void send(const ServiceMessage& message, std::uint32_t request, Answer answer);
    void flush();
    void handle(ServiceMessage& message);
    void takePiece(ListContent& piece);
    void end(SessionEnd why, const std::string& message = {});

    std::unique_ptr<ServiceConnection> connection_;
    SessionEvents events_;
    MessageReader reader_{Receiver::Window};
    std::string out_;  // bytes not yet taken by the connection
    bool accepted_ = false;
    bool ended_ = false;
    std::optional<ServiceState> state_;
    CustomLists lists_;
    std::array<bool, 2> haveList_{false, false};
    // A list being received: its pieces so far.
    struct Incoming {
        std::uint64_t revision = 0;
        std::uint32_t total = 0;
        std::vector<std::string> entries;
        bool active = false;
    };
    std::array<Incoming, 2> incoming_;
    std::uint32_t nextRequest_ = 1;
    std::map<std::uint32_t, Answer> waiting_;
    // Messages read but not yet handled: a handler may run a modal loop in
    // which the next ones are handled, in order.
    std::deque<ServiceMessage> inbox_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnwick
