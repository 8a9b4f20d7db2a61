// The block log's report list: what a row costs in memory and in time to
// append while the list already holds many, and what the throttled
// processPendingEvents costs per call (the codec calls it once per byte).
//
// Runs under the offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include <QApplication>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "platform/qt/qt_toolkit.h"
#include "platform/qt/qt_window.h"
#include "platform/toolkit/report_row_store.h"
#include "ui/main_window.h"

namespace {

using tarnwick::ControlKind;
using tarnwick::ControlDescription;
using tarnwick::FormSpec;

std::vector<std::string> typicalRow(std::size_t i) {
    static const char* const callers[] = {"firefox-esr", "chromium", "wget", "curl", "thunderbird"};
    return {std::to_string(i / 3600 % 24) + "点" + std::to_string(i / 60 % 60) + "分" + std::to_string(i % 60) + "秒",
            callers[i % 5], "ads" + std::to_string(i % 4000) + ".tracker.example/banner/" + std::to_string(i) + ".gif",
            i % 4 ? "已屏蔽" : "已放行"};
}

std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

FormSpec logForm() {
    FormSpec f;
    f.name = "Bench";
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

// Heap bytes per row of the store alone, and as a list of std::string rows
// for comparison.
void BM_RowStoreMemory(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    double perRow = 0;
    for (auto _ : state) {
        const std::size_t before = heapInUse();
        auto* store = new tarnwick::ReportRowStore(4);
        for (std::size_t i = 0; i < rows; ++i) store->append(typicalRow(i));
        perRow = static_cast<double>(heapInUse() - before) / static_cast<double>(rows);
        delete store;
    }
    state.counters["heap_bytes_per_row"] = perRow;
}
BENCHMARK(BM_RowStoreMemory)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlainStringRowsMemory(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    double perRow = 0;
    for (auto _ : state) {
        const std::size_t before = heapInUse();
        auto* list = new std::vector<std::vector<std::string>>;
        for (std::size_t i = 0; i < rows; ++i) list->push_back(typicalRow(i));
        perRow = static_cast<double>(heapInUse() - before) / static_cast<double>(rows);
        delete list;
    }
    state.counters["heap_bytes_per_row"] = perRow;
}
BENCHMARK(BM_PlainStringRowsMemory)->Arg(500000)->Unit(benchmark::kMillisecond)->Iterations(1);

// What the hosts the log keeps beside its rows (for a row's menu) add per
// row: the typical rows' hosts (4,000 distinct, more than are shared), and
// a flood in which every row has a host of its own.
void BM_RowHostsMemory(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const bool distinct = state.range(1) != 0;
    double perRow = 0;
    for (auto _ : state) {
        const std::size_t before = heapInUse();
        auto* hosts = new tarnwick::RowHosts;
        for (std::size_t i = 0; i < rows; ++i)
            hosts->append("ads" + std::to_string(distinct ? i : i % 4000) + ".tracker.example", i % 4 == 0);
        perRow = static_cast<double>(heapInUse() - before) / static_cast<double>(rows);
        delete hosts;
    }
    state.counters["heap_bytes_per_row"] = perRow;
}
BENCHMARK(BM_RowHostsMemory)->Args({500000, 0})->Args({500000, 1})->Unit(benchmark::kMillisecond)->Iterations(1);

// The whole window: heap per row with the view on screen (model, view
// items), then the cost of one more row including the event loop pass that
// lays the view out again.
void BM_ReportListAppend(benchmark::State& state) {
    const auto prefill = static_cast<std::size_t>(state.range(0));
    tarnwick::QtToolkit toolkit;
    const std::size_t before = heapInUse();
    auto window = toolkit.loadWindow(logForm(), {});
    window->setVisible(true);
    for (std::size_t i = 0; i < prefill; ++i) window->appendReportRow("log", typicalRow(i));
    QCoreApplication::processEvents();
    const double perRow =
        prefill ? static_cast<double>(heapInUse() - before) / static_cast<double>(prefill) : 0.0;
    std::size_t i = prefill;
    for (auto _ : state) {
        window->appendReportRow("log", typicalRow(i++));
        QCoreApplication::processEvents();
    }
    state.counters["heap_bytes_per_row"] = perRow;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportListAppend)->Arg(1000)->Arg(100000)->Arg(500000)->Unit(benchmark::kMicrosecond);

// Appending rows in a burst, the view laid out once afterwards.
void BM_ReportListAppendBurst(benchmark::State& state) {
    tarnwick::QtToolkit toolkit;
    auto window = toolkit.loadWindow(logForm(), {});
    window->setVisible(true);
    std::size_t i = 0;
    for (auto _ : state) {
        for (int n = 0; n < 1000; ++n) window->appendReportRow("log", typicalRow(i++));
        QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReportListAppendBurst)->Unit(benchmark::kMillisecond);

void BM_ProcessPendingEventsThrottled(benchmark::State& state) {
    tarnwick::QtToolkit toolkit;
    for (auto _ : state) toolkit.processPendingEvents();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessPendingEventsThrottled);

void BM_ProcessEventsUnthrottled(benchmark::State& state) {
    for (auto _ : state) QCoreApplication::processEvents();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessEventsUnthrottled);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
