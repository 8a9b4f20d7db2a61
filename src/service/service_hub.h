#pragma once

// The service's side of the windows' sessions: who is connected, what each
// is sent, and the operations they ask for. Knows no socket and no event
// loop: a connection is reached through ServiceConnection, whose owner calls
// onReadable and onWritable when the loop says so. Every call is made on the
// loop's thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/custom_rule_store.h"
#include "service/service_protocol.h"

namespace tarnwick {

// What the service says to a peer it refuses, in the program's language.
inline constexpr const char* NotPermittedMessage =
    "你没有使用本软件的权限，请让管理员把你加入用户组tarnwick，然后重新登录！";
inline constexpr const char* OtherVersionMessage = "窗口和服务的版本不一致，请重新安装本软件！";
inline constexpr const char* TooManyWindowsMessage = "打开的窗口太多，请关闭其他窗口后再试！";

// What a read or a write did. Neither ever waits.
struct IoResult {
    enum class Kind { Done, WouldBlock, Closed } kind = Kind::Done;
    std::size_t bytes = 0;  // with Done: how many (a read gives at least one)
};

// One window's connection, as the hub drives it.
class ServiceConnection {
public:
    virtual ~ServiceConnection() = default;
    // Up to `room` bytes that have come; WouldBlock when none wait, Closed
    // when the peer is gone (or the connection failed).
    virtual IoResult receive(char* into, std::size_t room) = 0;
    // As much of `bytes` as the connection takes now; WouldBlock when it
    // takes none.
    virtual IoResult send(std::string_view bytes) = 0;
    // Whether the owner is to call ServiceHub::onReadable when bytes wait,
    // and onWritable when the connection takes bytes again. Both start off.
    virtual void watchReadable(bool on) = 0;
    virtual void watchWritable(bool on) = 0;
};

// What the windows see and change. The service fills it in with its list
// store and settings; a change is saved before it returns.
class ServiceStore {
public:
    virtual ~ServiceStore() = default;
    // The two custom lists as they are now.
    virtual CustomLists lists() = 0;
    // The startup's fault, the data date and the settings as they are now.
    virtual ServiceState state() = 0;
    // Replaces one list with `entries`, saved atomically.
    virtual OperationOutcome replaceList(ListKind kind, const std::vector<std::string>& entries) = 0;
    // Puts the host onto one list and takes its matching entries off the
    // other, as one change of both.
    virtual OperationOutcome putHostOn(ListKind kind, std::string_view host) = 0;
    virtual OperationOutcome changeSetting(ServiceSetting setting, bool on) = 0;
};

struct HubLimits {
    // Windows connected at once (refused peers do not count).
    std::size_t maxClients = 16;
    // What a window may be behind, beyond one copy of both lists: a window
    // that lets more wait is dropped. About 4,000 rows, on top of what the
    // connection itself holds.
    std::size_t sendQueueBytes = 1024 * 1024;
    // Bytes read from one window per call of onReadable, so that one busy
    // window does not keep the others waiting.
    std::size_t readBudgetBytes = 64 * 1024;
};

using ClientId = std::uint64_t;

class ServiceHub {
public:
    explicit ServiceHub(ServiceStore& store, HubLimits limits = {});
    ~ServiceHub();
    ServiceHub(const ServiceHub&) = delete;
    ServiceHub& operator=(const ServiceHub&) = delete;

    // A new connection whose peer may (`permitted`) or may not use the
    // service. A peer that may not, and one beyond maxClients, is told why
    // and closed at once: nothing then, the connection is gone. Otherwise
    // the hub keeps it, waiting for its hello, and every row published from
    // now on is kept for it.
    std::optional<ClientId> admit(std::unique_ptr<ServiceConnection> connection, bool permitted);

    // The owner's calls when the loop says so; an id that is gone is ignored.
    void onReadable(ClientId id);
    void onWritable(ClientId id);

    // A decided row for every window. Never waits: a window whose queue is
    // over its bound is dropped.
    void publishRow(const LogRow& row);
    // The state or the lists changed outside an operation (the startup, a
    // load): every window is sent what differs from what it was sent.
    void publishState();
    void publishLists();

    // Windows connected, greeted or not.
    std::size_t clientCount() const;

private:
    struct Client;
    using Frame = std::shared_ptr<const std::string>;

    Client* find(ClientId id);
    void handle(Client& client, ServiceMessage& message);
    void greet(Client& client);
    OperationOutcome apply(const ServiceMessage& operation);
    OperationOutcome editList(ListKind kind, std::uint32_t position, const std::string& named,
                              const std::string* newText);
    void queue(Client& client, const Frame& frame);
    void flush(Client& client);
    void close(Client& client);
    void sendToGreeted(const std::vector<Frame>& frames);
    void sendChangedLists();
    void sendChangedState();
    void rebuildListFrames(bool white, bool black);
    std::size_t queueBound() const;
    void resumeReading();
    void removeClosed();

    class CallDepth;

    ServiceStore& store_;
    HubLimits limits_;
    std::map<ClientId, std::unique_ptr<Client>> clients_;
    ClientId nextId_ = 1;
    // What every greeted window was last sent.
    CustomLists sentLists_;
    std::uint64_t whiteRevision_ = 1;
    std::uint64_t blackRevision_ = 1;
    // The lists in pieces as sent, shared by every window's queue.
    std::vector<Frame> whiteFrames_;
    std::vector<Frame> blackFrames_;
    std::size_t listsWireBytes_ = 0;
    ServiceState sentState_;
    // An operation is being applied: its saving may dispatch events, and
    // a second operation waits until it is done.
    bool applying_ = false;
    int depth_ = 0;
};

}  // namespace tarnwick
