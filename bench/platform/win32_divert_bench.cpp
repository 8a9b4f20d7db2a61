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
// Built in the Windows build configured with -DTARNWICK_BENCH=ON, into the
// driver double's folder:
//   scripts/wine-run.sh --prefix build-win/wine
//     build-win/tests/platform/win32/windivert/driver-double/win32_divert_bench.exe

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../../tests/platform/win32/windivert/test_packets.h"
#include "filter/classify.h"
#include "platform/win32/windivert/diversion_engine.h"
#include "platform/win32/windivert/windivert_api.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using Clock = std::chrono::steady_clock;

constexpr int Packets = 20000;
constexpr std::size_t Batch = 64;
constexpr int Rounds = 5;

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
// sends them; or nowhere.
class Actions : public DiversionActions {
public:
    Actions(const DriverLibrary* driver, HANDLE handle, const std::vector<DivertedPacket>& batch)
        : driver_(driver), handle_(handle), batch_(batch) {}
    void pass(std::size_t index) override {
        if (!driver_) return;
        buffer_.append(batch_[index].bytes.data(), batch_[index].bytes.size());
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
    void reset(std::size_t, const std::string&) override {}
    bool follow(const FlowKey&) override { return false; }
    void unfollow(const FlowKey&) override {}
    void hold(std::size_t, std::uint64_t) override {}
    void release(std::uint64_t, bool) override {}

private:
    const DriverLibrary* driver_;
    HANDLE handle_;
    const std::vector<DivertedPacket>& batch_;
    std::string buffer_;
    std::vector<WINDIVERT_ADDRESS> addresses_;
};

double nsPerPacket(Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / Packets;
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
            DiversionEngine engine([&](const FlowKey&, std::string_view text) {
                return classifyPacket(ruleSet, text).decision;
            });
            std::vector<DivertedPacket> batch;
            Actions actions(withSend ? driver : nullptr, handle, batch);
            start = Clock::now();
            for (std::size_t at = 0; at < packets.size(); at += Batch) {
                batch.clear();
                for (std::size_t i = at; i < std::min(packets.size(), at + Batch); ++i) batch.push_back({packets[i]});
                engine.handleBatch(batch, actions, Clock::now());
            }
            best[1 + withSend] = std::min(best[1 + withSend], nsPerPacket(Clock::now() - start));
        }
    }
    driver->close(handle);

    std::printf("Windows interception, per request packet (%d whole GET requests no rule matches,\n"
                "20000 site entries, 400 ad patterns; best of %d rounds; under Wine: not Windows figures)\n",
                Packets, Rounds);
    std::printf("  %-44s %9.0f ns  x%.2f\n", "classification alone", best[0], 1.0);
    std::printf("  %-44s %9.0f ns  x%.2f\n", "read + decide (engine, no send)", best[1], best[1] / best[0]);
    std::printf("  %-44s %9.0f ns  x%.2f\n", "read + decide + send back (batches of 64)", best[2], best[2] / best[0]);
    std::printf("(%zu blocked: 0 expected)\n", blocked);
    return 0;
}
