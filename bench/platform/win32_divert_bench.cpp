// The per-packet user-mode cost of the Windows interception component:
// reading a diverted request, deciding it with the classifier and sending it
// back into the driver, beside the classification alone and the same loop
// without the send. It runs against the test double of the driver library
// (no driver loads under Wine), which hands each sent-back packet straight
// to its wire count: so the send figure is the library call's own cost, not
// the driver's. Under Wine these are not Windows figures; compare the
// columns of one run with each other, not with another machine.
// The GUI thread's hand-over is not in it (that is a thread switch per
// decided request, as on Linux's GUI-thread reading).
//
// Two more loads compare the shipped filter with the one before it, which
// diverted only the first piece of a request and followed a split request
// on a second handle (the second piece then escaped when it was sent
// before that handle was open):
// - bulk upload: full segments of one connection to port 443. Before,
//   none was diverted (the figure is the filter's evaluation alone); now
//   each is diverted, read, found to carry no request, and sent back.
// - split hello: ClientHellos of 1,953 bytes (a post-quantum key share)
//   in two segments, the server name in the second. Before, only ordered
//   pieces could be judged: the first piece, a second handle opened for its
//   connection, the second piece read there, the handle closed. Now both
//   pieces come back to back on the main handle. Median and worst per hello.
//
// DNS questions over UDP, one after another, through the interception
// component itself (its worker, its hand-over to a GUI thread that runs the
// rules and writes the row, its answer), as the Linux benchmark runs them
// through the service: the time from a question sent to its answer read,
// median and 99th percentile, for an unlisted name (a DNS server's handle
// below the component answers it) and a black-listed one (the component
// answers it itself), beside the unlisted name with no component. The
// server and the asking program are handles of the double, the server below
// the component as the network is, the asker below both as the local socket
// is; in rounds that alternate with and without the component, so that the
// machine's load falls on both alike. The component decides a question
// once the GUI thread has written its row, whose caller is looked up in the
// system's socket tables: the black-listed name is measured again with the
// caller given, to show what that look-up costs (under Wine, much more than
// on Windows).
// Here the double plays the driver in user mode: it evaluates the filters
// with the real library and queues and copies packets, so its work is in
// the figures too, standing for the driver's.
// Built in the Windows build configured with -DTARNWICK_BENCH=ON, into the
// driver double's folder:
//   scripts/wine-run.sh --prefix build-win/wine
//     build-win/tests/platform/win32/windivert/driver-double/win32_divert_bench.exe

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/platform/packet/dns_builders.h"
#include "../../tests/platform/packet/test_packets.h"
#include "filter/classify.h"
#include "platform/packet/dns_answer.h"
#include "platform/win32/win32_files.h"
#include "platform/win32/windivert/connection_filter.h"
#include "platform/packet/packet_engine.h"
#include "platform/win32/windivert/provider_filter.h"
#include "platform/win32/windivert/windivert_api.h"
#include "platform/win32/windivert/windivert_interceptor.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using Clock = std::chrono::steady_clock;

constexpr int Packets = 20000;
constexpr std::size_t Batch = 64;
constexpr int Rounds = 5;
// The interception component's: a filter without state, resets sent from
// here.
constexpr PacketMechanism DriverMechanism{PacketMechanism::Filter::Stateless, PacketMechanism::Refusal::Answered};

std::string programDirectory() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    while (n > 0 && path[n - 1] != L'\\') --n;
    path[n ? n - 1 : 0] = 0;
    char narrow[MAX_PATH * 3];
    WideCharToMultiByte(CP_UTF8, 0, path, -1, narrow, sizeof narrow, nullptr, nullptr);
    return narrow;
}

RuleSet rules() {
    RuleSet r;
    for (int i = 0; i < 50; ++i) {
        r.customBlackText.append("black" + std::to_string(i) + ".example");
        r.customWhiteText.append("white" + std::to_string(i) + ".example");
    }
    std::string sites;
    for (int i = 0; i < 20000; ++i) sites += (i % 8 ? "" : "*.") + std::string("site") + std::to_string(i) + ".test|";
    sites += "tracker.com|";
    r.siteListText.assign(sites);
    std::vector<std::string> patterns;
    for (int i = 0; i < 400; ++i) patterns.push_back("/adslot" + std::to_string(i) + "/");
    r.adPatterns.assign(patterns);
    return r;
}

// Whole requests that no rule matches: every list is asked and the whole
// path scanned, the most a packet costs.
std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (int i = 0; i < Packets; ++i)
        out.push_back(tcpPacket(v4(static_cast<unsigned>(20000 + i % 40000)), 1000u + static_cast<unsigned>(i),
                                getHead("www" + std::to_string(i % 997) + ".clean.test",
                                        "/news/2026/story" + std::to_string(i) + ".html?ref=home")));
    return out;
}

// Passes go back through a handle of the double, in batches as the worker
// sends them; or nowhere. A packet's id is its place in the batch.
class Actions : public PacketActions {
public:
    Actions(const DriverLibrary* driver, HANDLE handle, const std::vector<OutgoingPacket>& batch)
        : driver_(driver), handle_(handle), batch_(batch) {}
    void pass(PacketId id) override {
        if (!driver_) return;
        buffer_.append(batch_[id].bytes.data(), batch_[id].bytes.size());
        WINDIVERT_ADDRESS address{};
        address.Outbound = 1;
        addresses_.push_back(address);
    }
    void flush() override {
        if (!driver_ || addresses_.empty()) return;
        driver_->sendEx(handle_, buffer_.data(), static_cast<UINT>(buffer_.size()), nullptr, 0, addresses_.data(),
                        static_cast<UINT>(addresses_.size() * sizeof(WINDIVERT_ADDRESS)), nullptr);
        buffer_.clear();
        addresses_.clear();
    }
    void drop(PacketId) override {}
    void refuse(PacketId) override {}
    void answer(PacketId, const std::string&) override {}

private:
    const DriverLibrary* driver_;
    HANDLE handle_;
    const std::vector<OutgoingPacket>& batch_;
    std::string buffer_;
    std::vector<WINDIVERT_ADDRESS> addresses_;
};

// The filter shipped before the web ports were diverted whole.
const char* const FilterBefore =
    "outbound and ((tcp.PayloadLength > 0 and ((tcp.Payload[0] == 0x16 and tcp.Payload[1] == 0x03 and "
    "tcp.Payload[5] == 0x01) or (tcp.Payload[0] >= 0x41 and tcp.Payload[0] <= 0x5A and tcp.Payload[1] >= 0x41 and "
    "tcp.Payload[1] <= 0x5A and tcp.Payload[2] >= 0x41 and tcp.Payload[2] <= 0x5A and (tcp.Payload[3] == 0x20 or "
    "(tcp.Payload[3] >= 0x41 and tcp.Payload[3] <= 0x5A)) and tcp.Payload32[0] != 0x48545450))) or "
    "(udp.DstPort == 443 and udp.PayloadLength >= 1200 and udp.Payload[0] >= 0xC0 and udp.Payload[0] <= 0xCF))";

// The engine over the double, as the component's worker drives it: the
// main handle and a handle per followed connection, read without waiting
// (the bench reads only a handle it has just sent packets to).
class OverTheDouble : public PacketActions {
public:
    OverTheDouble(const DriverLibrary& driver, HANDLE main) : driver_(driver), main_(main), buffer_(2 * 65535) {}

    // Reads what is queued on `handle` and hands it to the engine.
    void readAndHandle(HANDLE handle, PacketEngine& engine) {
        WINDIVERT_ADDRESS addresses[64];
        UINT addressBytes = sizeof addresses;
        UINT received = 0;
        if (!driver_.recvEx(handle, buffer_.data(), static_cast<UINT>(buffer_.size()), &received, 0, addresses,
                            &addressBytes, nullptr))
            return;
        batch_.clear();
        addresses_.clear();
        const char* at = buffer_.data();
        UINT left = received;
        for (UINT i = 0; i < addressBytes / sizeof(WINDIVERT_ADDRESS) && left > 0; ++i) {
            PVOID next = nullptr;
            UINT nextLength = 0;
            if (!driver_.parsePacket(at, left, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, &next, &nextLength))
                break;
            const UINT length = next ? static_cast<UINT>(static_cast<const char*>(next) - at) : left;
            batch_.push_back({static_cast<PacketId>(batch_.size()), std::string_view(at, length)});
            addresses_.push_back(addresses[i]);
            at += length;
            left -= length;
        }
        engine.handleBatch(batch_, *this, Clock::now());
    }

    HANDLE followed(const FlowKey& flow) const {
        for (const auto& [f, h] : follows_)
            if (f == flow) return h;
        return INVALID_HANDLE_VALUE;
    }

    void pass(PacketId id) override {
        sendBuffer_.append(batch_[id].bytes.data(), batch_[id].bytes.size());
        sendAddresses_.push_back(addresses_[id]);
    }
    void drop(PacketId) override {}
    void refuse(PacketId) override {}
    void flush() override {
        if (sendAddresses_.empty()) return;
        driver_.sendEx(main_, sendBuffer_.data(), static_cast<UINT>(sendBuffer_.size()), nullptr, 0,
                       sendAddresses_.data(), static_cast<UINT>(sendAddresses_.size() * sizeof(WINDIVERT_ADDRESS)),
                       nullptr);
        sendBuffer_.clear();
        sendAddresses_.clear();
    }
    void answer(PacketId, const std::string&) override {}
    bool follow(const FlowKey& flow) override {
        HANDLE h = driver_.open(connectionFilter(flow).c_str(), WINDIVERT_LAYER_NETWORK, FollowHandlePriority, 0);
        if (h == INVALID_HANDLE_VALUE) return false;
        follows_.emplace_back(flow, h);
        return true;
    }
    void unfollow(const FlowKey& flow) override {
        for (auto it = follows_.begin(); it != follows_.end(); ++it)
            if (it->first == flow) {
                driver_.shutdown(it->second, WINDIVERT_SHUTDOWN_RECV);
                driver_.close(it->second);
                follows_.erase(it);
                return;
            }
    }

private:
    const DriverLibrary& driver_;
    HANDLE main_;
    std::vector<char> buffer_;
    std::vector<OutgoingPacket> batch_;
    std::vector<WINDIVERT_ADDRESS> addresses_;
    std::string sendBuffer_;
    std::vector<WINDIVERT_ADDRESS> sendAddresses_;
    std::vector<std::pair<FlowKey, HANDLE>> follows_;
};

// Packets a program sends, through the sender handle: each goes to the
// handles below it whose filter matches, else to the wire.
void programSends(const DriverLibrary& driver, HANDLE sender, const std::vector<const std::string*>& packets) {
    std::string bytes;
    std::vector<WINDIVERT_ADDRESS> addresses;
    for (const std::string* p : packets) {
        bytes += *p;
        WINDIVERT_ADDRESS address{};
        address.Layer = WINDIVERT_LAYER_NETWORK;
        address.Outbound = 1;
        address.IPChecksum = address.TCPChecksum = address.UDPChecksum = 1;
        addresses.push_back(address);
    }
    driver.sendEx(sender, bytes.data(), static_cast<UINT>(bytes.size()), nullptr, 0, addresses.data(),
                  static_cast<UINT>(addresses.size() * sizeof(WINDIVERT_ADDRESS)), nullptr);
}

struct Spread {
    double medianUs = 0;
    double worstUs = 0;
};

Spread spreadOf(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us.back()};
}

// A ClientHello of 1,953 bytes whose server name comes after a large key
// share, as browsers permute them, in two segments of one connection.
std::pair<std::string, std::string> splitHello(unsigned localPort, unsigned remotePort) {
    const std::string hello =
        tlsRecord(clientHelloMessage(extension(0x0033, std::string(1216, 'k')) + extension(0x0015, std::string(590, '\0')) +
                                     serverNameExtension("www" + std::to_string(localPort % 997) + ".clean.test")));
    const std::size_t cut = 1460;
    const Endpoints e = v4(localPort, remotePort);
    return {tcpPacket(e, 1000, hello.substr(0, cut)), tcpPacket(e, 1000 + static_cast<std::uint32_t>(cut), hello.substr(cut))};
}

double nsPerPacket(Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / Packets;
}

// --- DNS questions through the component ---

// The GUI thread the component hands its questions to: posted functions run
// one at a time, in order, as the window toolkit's loop runs them.
class GuiThread {
public:
    GuiThread() : thread_([this] { loop(); }) {}
    ~GuiThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void post(std::function<void()> f) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(f));
        }
        wake_.notify_one();
    }
    // Runs `f` there and waits for it.
    template <typename F>
    auto run(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                f = std::move(queue_.front());
                queue_.pop_front();
            }
            f();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// Rows counted, not kept.
class CountingLog : public BlockLogSink {
public:
    void appendRow(const BlockLogRow&) override { ++rows; }
    std::size_t rows = 0;  // GUI thread only
};

// The caller already named: the rules and the row without the system's
// socket tables read.
class NamedCaller : public InterceptedConnection {
public:
    explicit NamedCaller(const InterceptedConnection&) {}
    std::string callerText() const override { return "bench.exe (1)"; }
};

// A question for the A records of `name`, as a stub resolver sends it.
std::string dnsQuestionFor(unsigned id, const std::string& name) {
    std::string wire;
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t end = std::min(name.find('.', at), name.size());
        wire += u8(static_cast<unsigned>(end - at)) + name.substr(at, end - at);
        at = end + 1;
    }
    return dnsHeader(id, 0x0100, 1) + dnsQuestion(wire + u8(0));
}

// A server's answer to a question message: one A record.
std::string serverAnswer(std::string_view question) {
    std::string answer(question);
    answer[2] = static_cast<char>(0x81);  // QR, RD
    answer[3] = static_cast<char>(0x80);  // RA, NOERROR
    answer[7] = 1;                        // one answer
    return answer + dnsPointer(12) + u16(1) + u16(1) + u32(60) + u16(4) + RemoteV4;
}

// One handle's packet, waited for; a packet that never comes ends the run
// (its read stays with the double, so nothing of it may go away).
std::string receive(const DriverLibrary& driver, HANDLE handle, WINDIVERT_ADDRESS& address) {
    static std::vector<char> bytes(65535);
    static UINT addressBytes = 0;
    static WINDIVERT_ADDRESS received{};
    static OVERLAPPED overlapped{};
    if (!overlapped.hEvent) overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    addressBytes = sizeof received;
    UINT length = 0;
    if (!driver.recvEx(handle, bytes.data(), static_cast<UINT>(bytes.size()), &length, 0, &received, &addressBytes,
                       &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING || WaitForSingleObject(overlapped.hEvent, 20000) != WAIT_OBJECT_0) {
            std::fprintf(stderr, "a DNS packet did not come within 20 s\n");
            ExitProcess(1);
        }
        length = static_cast<UINT>(overlapped.InternalHigh);
    }
    address = received;
    return std::string(bytes.data(), length);
}

// The answer count of the DNS message in a datagram; -1 when none.
int answerCount(const std::string& packet) {
    const std::optional<UdpDatagram> datagram = parseUdpDatagram(packet);
    if (!datagram || datagram->payload.size() < 12) return -1;
    return static_cast<unsigned char>(datagram->payload[6]) << 8 | static_cast<unsigned char>(datagram->payload[7]);
}

struct Percentiles {
    double medianUs = 0;
    double p99Us = 0;
};

Percentiles percentilesOf(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Each question's time from its send to its answer read, in microseconds;
// empty when an answer is missing or not the expected one.
std::vector<double> askAll(const DriverLibrary& driver, HANDLE sender, HANDLE server, HANDLE asker,
                           const std::vector<std::string>& questions, bool answeredByTarnwick) {
    std::vector<double> out;
    for (const std::string& question : questions) {
        const auto start = Clock::now();
        programSends(driver, sender, {&question});
        if (!answeredByTarnwick) {
            WINDIVERT_ADDRESS address{};
            const std::string heard = receive(driver, server, address);
            const std::optional<UdpDatagram> datagram = parseUdpDatagram(heard);
            if (!datagram) return {};
            const std::string reply = buildDatagramToSender(*datagram, serverAnswer(datagram->payload));
            address.Outbound = 0;
            driver.sendEx(server, reply.data(), static_cast<UINT>(reply.size()), nullptr, 0, &address, sizeof address,
                          nullptr);
        }
        WINDIVERT_ADDRESS address{};
        const std::string answer = receive(driver, asker, address);
        out.push_back(static_cast<double>(
                          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
                      1000.0);
        if (answerCount(answer) != (answeredByTarnwick ? 0 : 1)) return {};
    }
    return out;
}

}  // namespace

int main() {
    const DriverLibrary* driver = loadDriverLibrary(programDirectory());
    if (!driver) {
        std::fprintf(stderr, "no WinDivert.dll (the test double) beside the benchmark\n");
        return 1;
    }
    HANDLE handle = driver->open("outbound and tcp.PayloadLength > 0", WINDIVERT_LAYER_NETWORK, 0, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "the double refused the open (%lu)\n", GetLastError());
        return 1;
    }
    const RuleSet ruleSet = rules();
    const std::vector<std::string> packets = requests();
    std::vector<std::string> texts;
    // Their payloads: after the 20-byte IPv4 and TCP headers.
    for (const std::string& p : packets) texts.push_back(p.substr(40));

    double best[3] = {1e30, 1e30, 1e30};
    std::size_t blocked = 0;
    for (int round = 0; round < Rounds; ++round) {
        // 1. The classification alone, of the request texts.
        auto start = Clock::now();
        for (const std::string& text : texts)
            blocked += classifyPacket(ruleSet, text).decision == Decision::Block;
        best[0] = std::min(best[0], nsPerPacket(Clock::now() - start));

        // 2 and 3. The engine over batches (reading the headers, the
        // request, the decision), without and with the send back.
        for (int withSend = 0; withSend < 2; ++withSend) {
            PacketEngine engine(DriverMechanism, [&](const FlowKey&, std::string_view text) {
                return classifyPacket(ruleSet, text).decision;
            });
            std::vector<OutgoingPacket> batch;
            Actions actions(withSend ? driver : nullptr, handle, batch);
            start = Clock::now();
            for (std::size_t at = 0; at < packets.size(); at += Batch) {
                batch.clear();
                for (std::size_t i = at; i < std::min(packets.size(), at + Batch); ++i)
                    batch.push_back({static_cast<PacketId>(i - at), packets[i]});
                engine.handleBatch(batch, actions, Clock::now());
            }
            best[1 + withSend] = std::min(best[1 + withSend], nsPerPacket(Clock::now() - start));
        }
    }
    driver->close(handle);

    // --- bulk upload and split hellos, the filter before and the shipped one ---
    const std::string shipped = filterFromProviderText(Win32Files().readWholeFile(TARNWICK_PROVIDER_FILE));
    if (shipped.empty()) {
        std::fprintf(stderr, "the provider file %s cannot be read\n", TARNWICK_PROVIDER_FILE);
        return 1;
    }
    const RequestDecider decide = [&](const FlowKey&, std::string_view text) {
        return classifyPacket(ruleSet, text).decision;
    };
    HANDLE sender = driver->open("false", WINDIVERT_LAYER_NETWORK, 30000, 0);
    if (sender == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "the double refused the sender's open (%lu)\n", GetLastError());
        return 1;
    }

    constexpr int UploadSegments = 20000;
    std::vector<std::string> upload;
    for (int i = 0; i < UploadSegments; ++i)
        upload.push_back(tcpPacket(v4(40000, 443), 1000u + 1460u * static_cast<unsigned>(i), std::string(1460, 'u')));
    double uploadNs[2] = {1e30, 1e30};
    for (int round = 0; round < Rounds; ++round)
        for (int shippedFilter = 0; shippedFilter < 2; ++shippedFilter) {
            HANDLE main = driver->open(shippedFilter ? shipped.c_str() : FilterBefore, WINDIVERT_LAYER_NETWORK,
                                       MainHandlePriority, 0);
            PacketEngine engine(DriverMechanism, decide);
            OverTheDouble over(*driver, main);
            const auto start = Clock::now();
            for (std::size_t at = 0; at < upload.size(); at += Batch) {
                std::vector<const std::string*> some;
                for (std::size_t i = at; i < std::min(upload.size(), at + Batch); ++i) some.push_back(&upload[i]);
                programSends(*driver, sender, some);
                if (shippedFilter) over.readAndHandle(main, engine);
            }
            const double ns = static_cast<double>(
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
                              UploadSegments;
            uploadNs[shippedFilter] = std::min(uploadNs[shippedFilter], ns);
            driver->close(main);
        }

    // Tarnwick's own part of it: the engine alone over the same segments.
    double uploadEngineNs = 1e30;
    for (int round = 0; round < Rounds; ++round) {
        PacketEngine engine(DriverMechanism, decide);
        std::vector<OutgoingPacket> batch;
        Actions nowhere(nullptr, nullptr, batch);
        const auto start = Clock::now();
        for (std::size_t at = 0; at < upload.size(); at += Batch) {
            batch.clear();
            for (std::size_t i = at; i < std::min(upload.size(), at + Batch); ++i)
                batch.push_back({static_cast<PacketId>(i - at), upload[i]});
            engine.handleBatch(batch, nowhere, Clock::now());
        }
        uploadEngineNs = std::min(uploadEngineNs,
                                  static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          Clock::now() - start)
                                                          .count()) /
                                      UploadSegments);
    }

    constexpr int Hellos = 2000;
    std::vector<double> before, shippedUs;
    for (int shippedFilter = 0; shippedFilter < 2; ++shippedFilter) {
        HANDLE main = driver->open(shippedFilter ? shipped.c_str() : FilterBefore, WINDIVERT_LAYER_NETWORK,
                                   MainHandlePriority, 0);
        PacketEngine engine(DriverMechanism, decide);
        OverTheDouble over(*driver, main);
        for (int i = 0; i < Hellos; ++i) {
            // Before, on a port the engine still follows: the only order in
            // which the old design judged a split hello.
            const auto [first, second] = splitHello(static_cast<unsigned>(20000 + i), shippedFilter ? 443 : 8443);
            const auto start = Clock::now();
            if (shippedFilter) {
                programSends(*driver, sender, {&first, &second});  // back to back
                over.readAndHandle(main, engine);
            } else {
                programSends(*driver, sender, {&first});
                over.readAndHandle(main, engine);
                programSends(*driver, sender, {&second});  // once the first has gone on
                over.readAndHandle(over.followed(parseTcpSegment(first)->flow), engine);
            }
            (shippedFilter ? shippedUs : before)
                .push_back(static_cast<double>(
                               std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
                           1000.0);
            if (engine.counts().judged != static_cast<std::size_t>(i + 1)) {
                std::fprintf(stderr, "split hello %d was not judged\n", i);
                return 1;
            }
        }
        driver->close(main);
    }
    driver->close(sender);
    const Spread splitBefore = spreadOf(before);
    const Spread splitShipped = spreadOf(shippedUs);

    // --- DNS questions through the component, with and without it ---
    constexpr int Questions = 2000;
    constexpr int DnsRounds = 3;
    std::vector<std::string> unlisted, black;
    for (int i = 0; i < Questions; ++i) {
        unlisted.push_back(
            udpPacket(v4(static_cast<unsigned>(20000 + i), 53), dnsQuestionFor(static_cast<unsigned>(i), "www.unlisted-site.test")));
        black.push_back(
            udpPacket(v4(static_cast<unsigned>(30000 + i), 53), dnsQuestionFor(static_cast<unsigned>(i), "black7.example")));
    }
    // The network below the component, the asking socket below both.
    HANDLE dnsServer = driver->open("outbound and udp.DstPort == 53", WINDIVERT_LAYER_NETWORK, 100, 0);
    HANDLE asker = driver->open("inbound and udp.SrcPort == 53", WINDIVERT_LAYER_NETWORK, 50, 0);
    sender = driver->open("false", WINDIVERT_LAYER_NETWORK, 30000, 0);
    if (dnsServer == INVALID_HANDLE_VALUE || asker == INVALID_HANDLE_VALUE || sender == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "the double refused a DNS handle's open (%lu)\n", GetLastError());
        return 1;
    }
    std::vector<double> dnsWithout, dnsWith, dnsBlocked, dnsBlockedNamed;
    std::size_t dnsRows = 0;
    // The component over the double, started and ended on the GUI thread;
    // `lookUpCallers` false: the row's caller is given, not looked up.
    auto startComponent = [&](GuiThread& gui, const std::shared_ptr<CountingLog>& log, bool lookUpCallers) {
        return gui.run([&] {
            std::unique_ptr<PacketInterceptor> c = createWinDivertInterceptor(
                {[&gui](std::function<void()> f) { gui.post(std::move(f)); }, programDirectory()});
            const PacketEventHandler handler = [&ruleSet, log, lookUpCallers](const InterceptedConnection& connection,
                                                                              const InterceptedPacket& packet) {
                const auto clock = [] { return LocalTime{}; };
                if (lookUpCallers) return onPacketIntercepted(ruleSet, *log, clock, connection, packet);
                return onPacketIntercepted(ruleSet, *log, clock, NamedCaller(connection), packet);
            };
            if (!c->install(TARNWICK_PROVIDER_FILE) || !c->start(handler)) c.reset();
            return c;
        });
    };
    for (int round = 0; round < DnsRounds; ++round) {
        const std::vector<double> without = askAll(*driver, sender, dnsServer, asker, unlisted, false);
        std::vector<double> with, blocked, blockedNamed;
        for (const bool lookUpCallers : {true, false}) {
            GuiThread gui;
            auto log = std::make_shared<CountingLog>();
            std::unique_ptr<PacketInterceptor> component = startComponent(gui, log, lookUpCallers);
            if (!component) {
                std::fprintf(stderr, "the interception component did not start over the double\n");
                return 1;
            }
            if (lookUpCallers) {
                with = askAll(*driver, sender, dnsServer, asker, unlisted, false);
                blocked = askAll(*driver, sender, dnsServer, asker, black, true);
            } else {
                blockedNamed = askAll(*driver, sender, dnsServer, asker, black, true);
            }
            gui.run([&] {
                component.reset();
                dnsRows += log->rows;
                return 0;
            });
        }
        if (without.empty() || with.empty() || blocked.empty() || blockedNamed.empty()) {
            std::fprintf(stderr, "DNS round %d: an answer was missing or not the one expected\n", round);
            return 1;
        }
        dnsWithout.insert(dnsWithout.end(), without.begin(), without.end());
        dnsWith.insert(dnsWith.end(), with.begin(), with.end());
        dnsBlocked.insert(dnsBlocked.end(), blocked.begin(), blocked.end());
        dnsBlockedNamed.insert(dnsBlockedNamed.end(), blockedNamed.begin(), blockedNamed.end());
    }
    driver->close(sender);
    driver->close(asker);
    driver->close(dnsServer);
    const Percentiles dnsBase = percentilesOf(dnsWithout);
    const Percentiles dnsThrough = percentilesOf(dnsWith);
    const Percentiles dnsAnswered = percentilesOf(dnsBlocked);
    const Percentiles dnsAnsweredNamed = percentilesOf(dnsBlockedNamed);

    std::printf("Windows interception, per request packet (%d whole GET requests no rule matches,\n"
                "20000 site entries, 400 ad patterns; best of %d rounds; under Wine: not Windows figures)\n",
                Packets, Rounds);
    std::printf("  %-44s %9.0f ns  x%.2f\n", "classification alone", best[0], 1.0);
    std::printf("  %-44s %9.0f ns  x%.2f\n", "read + decide (engine, no send)", best[1], best[1] / best[0]);
    std::printf("  %-44s %9.0f ns  x%.2f\n", "read + decide + send back (batches of 64)", best[2], best[2] / best[0]);
    std::printf("(%zu blocked: 0 expected)\n", blocked);
    std::printf("\nBulk upload: %d full segments of one connection to port 443, per segment (best of %d rounds;\n"
                "the double's filter evaluation and queueing stand for the driver's)\n",
                UploadSegments, Rounds);
    std::printf("  %-44s %9.0f ns  x%.2f\n", "filter before: not diverted", uploadNs[0], 1.0);
    std::printf("  %-44s %9.0f ns  x%.2f\n", "shipped filter: diverted, read, sent back", uploadNs[1],
                uploadNs[1] / uploadNs[0]);
    std::printf("  %-44s %9.0f ns  (Tarnwick's own part of the line above)\n", "engine alone: read, carries no request",
                uploadEngineNs);
    std::printf("\nSplit hello: %d ClientHellos of 1,953 bytes in two segments, server name in the second,\n"
                "per hello from the first piece sent to the last piece judged\n",
                Hellos);
    std::printf("  %-44s median %7.1f us  worst %8.1f us\n", "before: ordered pieces, second handle", splitBefore.medianUs,
                splitBefore.worstUs);
    std::printf("  %-44s median %7.1f us  worst %8.1f us  (median x%.2f)\n", "shipped: back to back, main handle",
                splitShipped.medianUs, splitShipped.worstUs, splitShipped.medianUs / splitBefore.medianUs);
    std::printf("\nDNS questions over UDP, %d a round one after another, %d rounds, through the interception\n"
                "component (its worker, the GUI thread's rules and row, its answer); from the question sent to\n"
                "the answer read, median and 99th percentile\n",
                Questions, DnsRounds);
    std::printf("  %-44s median %7.1f us  99th %7.1f us\n", "unlisted name, without Tarnwick", dnsBase.medianUs,
                dnsBase.p99Us);
    std::printf("  %-44s median %7.1f us  99th %7.1f us  (added: median %+.1f us, 99th %+.1f us)\n",
                "unlisted name, through Tarnwick", dnsThrough.medianUs, dnsThrough.p99Us,
                dnsThrough.medianUs - dnsBase.medianUs, dnsThrough.p99Us - dnsBase.p99Us);
    std::printf("  %-44s median %7.1f us  99th %7.1f us\n", "black-listed name, answered by Tarnwick",
                dnsAnswered.medianUs, dnsAnswered.p99Us);
    std::printf("  %-44s median %7.1f us  99th %7.1f us  (the caller's look-up: median %+.1f us)\n",
                "black-listed name, the caller given", dnsAnsweredNamed.medianUs, dnsAnsweredNamed.p99Us,
                dnsAnswered.medianUs - dnsAnsweredNamed.medianUs);
    std::printf("(%zu rows: %d expected, one for each black-listed question)\n", dnsRows, 2 * Questions * DnsRounds);
    return 0;
}
