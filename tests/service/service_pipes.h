#pragma once

// A connection in memory, both ends, and a service's lists and settings in
// memory: enough to join windows' sessions to a real hub.

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/custom_rule_store.h"
#include "service/service_hub.h"

namespace tarnwick {

// One direction of a connection: bytes written, not yet read.
struct Pipe {
    std::string bytes;
    bool writerClosed = false;
    bool readerGone = false;
    // Bytes one send takes at most; 0: the reader has stopped reading.
    std::size_t room = std::numeric_limits<std::size_t>::max();
    // Bytes one receive gives at most.
    std::size_t chunk = std::numeric_limits<std::size_t>::max();
};

// One end of an in-memory connection.
class PipeEnd : public ServiceConnection {
public:
    PipeEnd(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
    ~PipeEnd() override {
        out_->writerClosed = true;
        in_->readerGone = true;
    }
    IoResult receive(char* into, std::size_t room) override {
        if (in_->bytes.empty()) return {in_->writerClosed ? IoResult::Kind::Closed : IoResult::Kind::WouldBlock, 0};
        const std::size_t n = std::min({room, in_->bytes.size(), in_->chunk});
        std::copy_n(in_->bytes.data(), n, into);
        in_->bytes.erase(0, n);
        return {IoResult::Kind::Done, n};
    }
    IoResult send(std::string_view bytes) override {
        if (out_->readerGone) return {IoResult::Kind::Closed, 0};
        const std::size_t n = std::min(bytes.size(), out_->room);
        if (n == 0) return {IoResult::Kind::WouldBlock, 0};
        out_->bytes.append(bytes.substr(0, n));
        return {IoResult::Kind::Done, n};
    }
    void watchReadable(bool on) override { readable = on; }
    void watchWritable(bool on) override { writable = on; }

    bool readable = false;
    bool writable = false;

private:
    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
};

// Lists and settings in memory, as the service keeps them.
class MemoryStore : public ServiceStore {
public:
    CustomLists lists() override { return lists_; }
    ServiceState state() override { return state_; }
    OperationOutcome replaceList(ListKind kind, const std::vector<std::string>& entries) override {
        if (failSaves) return OperationOutcome::SaveFailed;
        (kind == ListKind::White ? lists_.white : lists_.black) = entries;
        return OperationOutcome::Done;
    }
    OperationOutcome putHostOn(ListKind kind, std::string_view host) override {
        if (failSaves) return OperationOutcome::SaveFailed;
        lists_ = withHostOn(lists_, kind, host);
        return OperationOutcome::Done;
    }
    OperationOutcome changeSetting(ServiceSetting setting, bool on) override {
        (setting == ServiceSetting::Autostart ? state_.autostart : state_.updateNotice) = on;
        return settingOutcome;
    }

    CustomLists lists_{{"a.example", "b.example", "c.example"}, {"ads.example"}};
    ServiceState state_{"", "2026-07-18", false, true};
    bool failSaves = false;
    OperationOutcome settingOutcome = OperationOutcome::Done;  // saved, and then this
};

}  // namespace tarnwick
