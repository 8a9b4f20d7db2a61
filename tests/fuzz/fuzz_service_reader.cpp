// What a local program sends to the service's socket (and what a window
// reads from it), cut into pieces at places the input chooses: the message
// reader, then the service's sessions fed the same pieces.
//
// Input: one byte (bit 0: the window reads instead of the service; bits 1
// to 3: the number of cuts), the cuts (2 bytes each, most significant
// first), then the stream.
//
// The messages and the fault come out the same however the stream is cut;
// the reader keeps no more than one message; every message read is sent
// again as the same bytes' meaning. The sessions close a connection whose
// stream the reader cannot read, and survive anything.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "service/service_hub.h"
#include "service/service_protocol.h"

using namespace tarnwick;

namespace {

struct Read {
    std::vector<ServiceMessage> messages;
    ReadFault fault = ReadFault::None;
};

Read readPieces(Receiver receiver, const std::vector<std::string_view>& pieces) {
    MessageReader reader(receiver);
    Read out;
    for (std::string_view piece : pieces) {
        const std::string own(piece);  // its own buffer, for ASan
        std::string_view input = own;
        for (;;) {
            ReadStep step = reader.read(input);
            FUZZ_CHECK(reader.keptBytes() <= 4 + MaxServiceMessageBytes);
            if (step.fault != ReadFault::None) {
                out.fault = step.fault;
                return out;
            }
            if (!step.message) break;
            out.messages.push_back(std::move(*step.message));
        }
        FUZZ_CHECK(input.empty());
    }
    return out;
}

struct Wire {
    std::string incoming;
    bool closed = false;
};

class FuzzConnection : public ServiceConnection {
public:
    explicit FuzzConnection(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
    ~FuzzConnection() override { wire_->closed = true; }
    IoResult receive(char* into, std::size_t room) override {
        if (wire_->incoming.empty()) return {IoResult::Kind::WouldBlock, 0};
        const std::size_t n = std::min(room, wire_->incoming.size());
        std::copy_n(wire_->incoming.data(), n, into);
        wire_->incoming.erase(0, n);
        return {IoResult::Kind::Done, n};
    }
    IoResult send(std::string_view bytes) override { return {IoResult::Kind::Done, bytes.size()}; }
    void watchReadable(bool) override {}
    void watchWritable(bool) override {}

private:
    std::shared_ptr<Wire> wire_;
};

class FuzzStore : public ServiceStore {
public:
    CustomLists lists() override { return lists_; }
    ServiceState state() override { return state_; }
    OperationOutcome replaceList(ListKind kind, const std::vector<std::string>& entries) override {
        (kind == ListKind::White ? lists_.white : lists_.black) = entries;
        return OperationOutcome::Done;
    }
    OperationOutcome putHostOn(ListKind kind, std::string_view host) override {
        (kind == ListKind::White ? lists_.white : lists_.black).emplace_back(host);
        return OperationOutcome::Done;
    }
    OperationOutcome changeSetting(ServiceSetting setting, bool on) override {
        (setting == ServiceSetting::Autostart ? state_.autostart : state_.updateNotice) = on;
        return OperationOutcome::Done;
    }

    CustomLists lists_{{"a.example", "b.example"}, {"ads.example"}};
    ServiceState state_{"", "2026-07-18", false, true};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const Receiver receiver = (data[0] & 1) ? Receiver::Window : Receiver::Service;
    const std::size_t cutCount = (data[0] >> 1) & 7;
    if (size < 1 + 2 * cutCount) return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1 + 2 * cutCount), size - 1 - 2 * cutCount);

    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < cutCount; ++i)
        cuts.push_back(((static_cast<std::size_t>(data[1 + 2 * i]) << 8) | data[2 + 2 * i]) % (stream.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        pieces.push_back(stream.substr(from, cut - from));
        from = cut;
    }
    pieces.push_back(stream.substr(from));

    const Read whole = readPieces(receiver, {stream});
    const Read cut = readPieces(receiver, pieces);
    FUZZ_CHECK(cut.fault == whole.fault);
    FUZZ_CHECK(cut.messages == whole.messages);
    for (const ServiceMessage& message : whole.messages) {
        const std::string again = encodeMessage(message);
        FUZZ_CHECK(!again.empty());
        const Read back = readPieces(receiver, {again});
        FUZZ_CHECK(back.fault == ReadFault::None);
        FUZZ_CHECK(back.messages.size() == 1 && back.messages[0] == message);
    }

    if (receiver == Receiver::Service) {
        FuzzStore store;
        ServiceHub hub(store);
        auto bystander = std::make_shared<Wire>();
        const auto other = hub.admit(std::make_unique<FuzzConnection>(bystander), true);
        bystander->incoming = encodeMessage(Hello{});
        hub.onReadable(*other);
        auto wire = std::make_shared<Wire>();
        const auto id = hub.admit(std::make_unique<FuzzConnection>(wire), true);
        FUZZ_CHECK(id);
        for (std::string_view piece : pieces) {
            wire->incoming.append(piece);
            while (!wire->closed && !wire->incoming.empty()) hub.onReadable(*id);
            hub.publishRow({"0点0分0秒", "fuzz (1)", "x", "已经放行", "x", false});
        }
        if (whole.fault != ReadFault::None) FUZZ_CHECK(wire->closed);
        FUZZ_CHECK(!bystander->closed);  // one connection's stream ends that connection only
    }
    return 0;
}
