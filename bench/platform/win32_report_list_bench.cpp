// The block log's report list on the Win32 toolkit: what one more row costs
// while the list already holds 10 to 10^6 rows (owner data: the list view
// keeps nothing per row), what a row costs in memory, and what the
// throttled processPendingEvents costs per call (the codec calls it once per
// byte). Google Benchmark is not built for mingw, so this harness measures
// by itself and prints each figure with its ratio to the smallest list,
// measured in the same run.
// Built in the Windows build configured with -DTARNWICK_BENCH=ON:
//   scripts/wine-run.sh --prefix build-win/wine build-win/bench/platform/win32_report_list_bench.exe

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32/toolkit/win32_toolkit.h"
#include "platform/win32/toolkit/win32_window.h"

namespace {

using namespace tarnwick;

std::vector<std::string> typicalRow(std::size_t i) {
    static const char* const callers[] = {"firefox.exe", "chrome.exe", "msedge.exe", "QQ.exe", "WeChat.exe"};
    return {std::to_string(i / 3600 % 24) + "点" + std::to_string(i / 60 % 60) + "分" + std::to_string(i % 60) + "秒",
            callers[i % 5], "ads" + std::to_string(i % 4000) + ".tracker.example/banner/" + std::to_string(i) + ".gif",
            i % 4 ? "已经屏蔽" : "已经放行"};
}

FormSpec logForm() {
    FormSpec f;
    f.name = "Bench";
    f.caption = "bench";
    f.width = 566;
    f.height = 301;
    f.sizeable = true;
    ControlDescription log;
    log.name = "log";
    log.kind = ControlKind::ReportListView;
    log.left = 5;
    log.top = 5;
    log.width = 541;
    log.height = 176;
    log.columns = {{"时间", 80}, {"调用者", 190}, {"屏蔽内容", 190}, {"状态", 60}};
    f.controls.push_back(log);
    return f;
}

double seconds() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / frequency;
}

// Committed private memory (the working set where the system reports no
// commit, as Wine does).
std::size_t memoryInUse() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
    return counters.PrivateUsage ? counters.PrivateUsage : counters.WorkingSetSize;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures {
    double appendOneUs;  // one row, then a pass of the event loop
    double appendUs;     // one row of a burst, without the loop
    double passUs;       // the pass of the loop after a burst of 1000 rows
    double bytesPerRow;
};

// Medians of five rounds each: the machine's load comes and goes.
Figures measure(Win32Toolkit& toolkit, std::size_t prefill) {
    const std::size_t before = memoryInUse();
    auto window = toolkit.loadWindow(logForm(), {});
    window->setVisible(true);
    for (std::size_t i = 0; i < prefill; ++i) window->appendReportRow("log", typicalRow(i));
    toolkit.dispatchPendingEventsNow();
    Figures f{};
    const std::size_t after = memoryInUse();
    // Small lists say nothing about rows: the window itself is most of it.
    f.bytesPerRow = prefill >= 100000 && after > before
                        ? static_cast<double>(after - before) / static_cast<double>(prefill)
                        : 0;

    std::size_t i = prefill;
    std::vector<double> one, append, pass;
    for (int round = 0; round < 5; ++round) {
        constexpr int Rows = 40;
        double started = seconds();
        for (int n = 0; n < Rows; ++n) {
            window->appendReportRow("log", typicalRow(i++));
            toolkit.dispatchPendingEventsNow();
        }
        one.push_back((seconds() - started) * 1e6 / Rows);

        constexpr int Burst = 1000;
        started = seconds();
        for (int n = 0; n < Burst; ++n) window->appendReportRow("log", typicalRow(i++));
        const double appended = seconds();
        toolkit.dispatchPendingEventsNow();
        append.push_back((appended - started) * 1e6 / Burst);
        pass.push_back((seconds() - appended) * 1e6);
    }
    f.appendOneUs = median(one);
    f.appendUs = median(append);
    f.passUs = median(pass);
    return f;
}

}  // namespace

int main() {
    Win32Toolkit toolkit;
    std::printf("%9s %14s %6s %14s %6s %18s %6s %10s\n", "rows", "row+pass (us)", "ratio", "append (us)", "ratio",
                "pass, 1000 (us)", "ratio", "bytes/row");
    Figures baseline{};
    for (std::size_t rows : {std::size_t{10}, std::size_t{1000}, std::size_t{100000}, std::size_t{1000000}}) {
        const Figures f = measure(toolkit, rows);
        if (rows == 10) baseline = f;
        std::printf("%9zu %14.0f %6.2f %14.2f %6.2f %18.0f %6.2f %10.0f\n", rows, f.appendOneUs,
                    f.appendOneUs / baseline.appendOneUs, f.appendUs, f.appendUs / baseline.appendUs, f.passUs,
                    f.passUs / baseline.passUs, f.bytesPerRow);
        std::fflush(stdout);
    }

    constexpr int Calls = 10000000;
    double started = seconds();
    for (int n = 0; n < Calls; ++n) toolkit.processPendingEvents();
    const double throttledNs = (seconds() - started) * 1e9 / Calls;
    constexpr int Passes = 10000;
    started = seconds();
    for (int n = 0; n < Passes; ++n) toolkit.dispatchPendingEventsNow();
    const double passNs = (seconds() - started) * 1e9 / Passes;
    std::printf("processPendingEvents, throttled: %.1f ns per call; a pass of the loop: %.0f ns (ratio %.0f)\n",
                throttledNs, passNs, passNs / throttledNs);
    return 0;
}
