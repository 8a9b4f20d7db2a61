// What a decided row costs the Linux service and its windows: the service
// hands it to 0, 1, 4 or 16 windows over Unix socket pairs, and each window
// reads it back as a message (both sides' work, on one thread). Beside it,
// what making the row's message alone costs, and a window reading a row.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/service/service_socket.h"
#include "service/service_hub.h"

namespace tarnwick {
namespace {

class BenchStore : public ServiceStore {
public:
    CustomLists lists() override { return {{"good.example"}, {"ads.example"}}; }
    ServiceState state() override { return {"", "2026-07-18", false, true}; }
    OperationOutcome replaceList(ListKind, const std::vector<std::string>&) override { return OperationOutcome::Done; }
    OperationOutcome putHostOn(ListKind, std::string_view) override { return OperationOutcome::Done; }
    OperationOutcome changeSetting(ServiceSetting, bool) override { return OperationOutcome::Done; }
};

// Watches nobody: the benchmark drains the windows itself.
class NoWatch : public DescriptorWatch {
public:
    void watchReadable(int, std::function<void()>) override {}
    void unwatchReadable(int) override {}
    void watchWritable(int, std::function<void()>) override {}
    void unwatchWritable(int) override {}
};

const LogRow Row{"23点59分59秒", "firefox-esr (123456)", "ads.tracker.example.com自定义黑名单", "已经屏蔽",
                 "ads.tracker.example.com", false};

struct BenchWindow {
    OwnedFd fd;
    ClientId id = 0;
    MessageReader reader{Receiver::Window};
    std::size_t rows = 0;

    void read() {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) return;
            std::string_view input(buffer, static_cast<std::size_t>(got));
            for (;;) {
                ReadStep step = reader.read(input);
                if (!step.message) break;
                rows += std::holds_alternative<LogRow>(*step.message);
            }
        }
    }
};

void BM_RowToWindows(benchmark::State& state) {
    BenchStore store;
    NoWatch watch;
    ServiceHub hub(store);
    std::vector<std::unique_ptr<BenchWindow>> windows;
    for (int i = 0; i < state.range(0); ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        auto window = std::make_unique<BenchWindow>();
        window->fd = OwnedFd(pair[1]);
        window->id = *hub.admit(std::make_unique<SocketConnection>(OwnedFd(pair[0]), watch), true);
        const std::string hello = encodeMessage(Hello{});
        ::send(window->fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL);
        hub.onReadable(window->id);
        window->read();
        windows.push_back(std::move(window));
    }
    std::size_t published = 0;
    for (auto _ : state) {
        hub.publishRow(Row);
        ++published;
        // The windows read as their loops would, a few rows at a time.
        if (published % 16 == 0)
            for (auto& window : windows) {
                window->read();
                hub.onWritable(window->id);
            }
    }
    for (auto& window : windows) {
        window->read();
        hub.onWritable(window->id);
        window->read();
        if (window->rows != published) state.SkipWithError("a window missed rows");
    }
    if (hub.clientCount() != windows.size()) state.SkipWithError("a window was dropped");
    state.SetItemsProcessed(static_cast<std::int64_t>(published));
}
BENCHMARK(BM_RowToWindows)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

void BM_EncodeRow(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(encodeMessage(Row));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRow);

void BM_ReadRow(benchmark::State& state) {
    const std::string bytes = encodeMessage(Row);
    MessageReader reader(Receiver::Window);
    for (auto _ : state) {
        std::string_view input = bytes;
        benchmark::DoNotOptimize(reader.read(input));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRow);

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
