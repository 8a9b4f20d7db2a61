// Load time of the shipped database and decode throughput of the codec.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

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
        if (db.beginLoad(app) != 0 || db.finishLoad(app) != 0) state.SkipWithError("database refused");
        benchmark::DoNotOptimize(app.rules.siteListText.size());
    }
}

BENCHMARK(BM_DecodeShippedSiteList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeShippedSiteListWithEventHook)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeShippedSiteList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadShippedDatabase)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
