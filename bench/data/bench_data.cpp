// Load time and memory of the shipped database, and decode throughput of
// the codec.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "data/signature_database.h"
#include "platform/linux/posix_files.h"
#include "platform/memory/memory_files.h"

namespace {

using namespace tarnwick;

const std::string& databaseText() {
    static const std::string text = [] {
        PosixFiles files;
        std::string t = files.readWholeFile(TARNWICK_DATABASE_PATH);
        if (t.empty()) std::fprintf(stderr, "cannot read %s\n", TARNWICK_DATABASE_PATH);
        return t;
    }();
    return text;
}

const std::string& siteSection() {
    static const std::string section = [] {
        const std::string& db = databaseText();
        const std::size_t first = db.find("quenmira");
        const std::size_t second = db.find("quenmira", first + 8);
        if (first == std::string::npos || second == std::string::npos) return std::string();
        return db.substr(first + 8, second - first - 8);
    }();
    return section;
}

// MB/s of scrambled input; "plain_MB/s" counts the decoded site list.
void decodeSiteList(benchmark::State& state, bool withHook) {
    const std::string& scrambled = siteSection();
    if (scrambled.empty()) {
        state.SkipWithError("no database");
        return;
    }
    ListCodec codec;
    std::size_t calls = 0;
    if (withHook) codec.processPendingEvents = [&calls] { ++calls; };
    std::size_t plainBytes = 0;
    for (auto _ : state) {
        const std::string plain = codec.decode(scrambled);
        plainBytes = plain.size();
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * scrambled.size()));
    state.counters["plain_MB/s"] = benchmark::Counter(static_cast<double>(plainBytes) * state.iterations() / 1e6,
                                                      benchmark::Counter::kIsRate);
    state.counters["scrambled_MB"] = static_cast<double>(scrambled.size()) / 1e6;
    state.counters["plain_MB"] = static_cast<double>(plainBytes) / 1e6;
}

void BM_DecodeShippedSiteList(benchmark::State& state) { decodeSiteList(state, false); }
void BM_DecodeShippedSiteListWithEventHook(benchmark::State& state) { decodeSiteList(state, true); }

void BM_EncodeShippedSiteList(benchmark::State& state) {
    ListCodec codec;
    const std::string plain = codec.decode(siteSection());
    for (auto _ : state) {
        const std::string scrambled = codec.encode(plain);
        benchmark::DoNotOptimize(scrambled.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}

// The startup's whole database load: read, split, decode three sections,
// index the site list and the patterns.
void BM_LoadShippedDatabase(benchmark::State& state) {
    if (databaseText().empty()) {
        state.SkipWithError("no database");
        return;
    }
    PosixFiles files;
    ListCodec codec;
    const std::string path = TARNWICK_DATABASE_PATH;
    for (auto _ : state) {
        AppState app;
        app.appDir = path.substr(0, path.rfind('/') + 1);
        SignatureDatabase db(files, codec);
        if (db.beginLoad(app.appDir, app) != 0 || db.finishLoad(app, app.rules) != 0) state.SkipWithError("database refused");
        benchmark::DoNotOptimize(app.rules.siteListText.size());
    }
}

std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM"), 0 when absent.
double statusBytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024;
    return 0;
}

// What the loaded database holds once the load is over: heap_MB in all
// (malloc's count), of it the site list's index and the pattern matcher,
// and the size of the site list's text that the load lets go; peak_MB is how far the resident memory rose during the load
// above where it stood before (the peak is reset first, where the system
// lets it be).
void BM_ShippedDatabaseMemory(benchmark::State& state) {
    PosixFiles files;
    ListCodec codec;
    const std::string path = TARNWICK_DATABASE_PATH;
    double heap = 0, peak = 0, siteText = 0, siteIndex = 0, patterns = 0;
    for (auto _ : state) {
        auto app = std::make_unique<AppState>();
        app->appDir = path.substr(0, path.rfind('/') + 1);
        SignatureDatabase db(files, codec);
        std::ofstream("/proc/self/clear_refs") << "5";
        const double rssBefore = statusBytes("VmRSS");
        const std::size_t before = heapInUse();
        if (db.beginLoad(app->appDir, *app) != 0 || db.finishLoad(*app, app->rules) != 0) {
            state.SkipWithError("no database, or the database was refused");
            return;
        }
        // The decoded text, which the program lets go as soon as the load is over.
        siteText = static_cast<double>(app->rules.siteListText.text().capacity());
        app->rules.siteListText.releaseText();
        heap = static_cast<double>(heapInUse() - before);
        peak = statusBytes("VmHWM") - rssBefore;
        siteIndex = static_cast<double>(app->rules.siteListText.memoryBytes());
        patterns = static_cast<double>(app->rules.adPatterns.memoryBytes());
        state.PauseTiming();
        app.reset();
        state.ResumeTiming();
    }
    state.counters["heap_MB"] = heap / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["site_text_MB"] = siteText / 1e6;
    state.counters["site_index_MB"] = siteIndex / 1e6;
    state.counters["patterns_MB"] = patterns / 1e6;
}

BENCHMARK(BM_ShippedDatabaseMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DecodeShippedSiteList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeShippedSiteListWithEventHook)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeShippedSiteList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadShippedDatabase)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
