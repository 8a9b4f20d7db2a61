// Cost of classifying one packet, by site list size and ad pattern count.
// The packets are requests that no rule matches: every list is asked and the
// whole path is scanned, the most a packet can cost.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "filter/classify.h"

namespace tarnwick {
namespace {

const char* const kSyllables[] = {"ad", "am", "bel", "cor", "da", "en", "fi", "gon", "ha", "in", "jo",  "ka",
                                  "lu", "mor", "na", "ox", "pi", "qu", "ra", "sol", "ti", "um", "vex", "wa",
                                  "xi", "yo", "zen", "net", "web", "cdn", "img", "api", "mail", "shop"};
const char* const kTlds[] = {"com", "net", "org", "info", "ru", "cn", "de", "xyz", "top", "co.uk"};

template <std::size_t N>
const char* pickFrom(const char* const (&items)[N], std::mt19937& random) {
    return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
}

std::string label(std::mt19937& random) {
    std::string out;
    const int parts = std::uniform_int_distribution<int>(2, 4)(random);
    for (int i = 0; i < parts; ++i) out += pickFrom(kSyllables, random);
    if (random() % 3 == 0) out += std::to_string(random() % 100);
    return out;
}

std::string hostName(std::mt19937& random) {
    std::string host;
    const int extra = static_cast<int>(random() % 3);  // subdomain labels
    for (int i = 0; i < extra; ++i) host += label(random) + ".";
    return host + label(random) + "." + pickFrom(kTlds, random);
}

// A site list of `count` entries, about one in eight of them wildcards.
std::string siteListText(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string text;
    text.reserve(count * 24);
    for (std::size_t i = 0; i < count; ++i) {
        if (random() % 8 == 0) text += "*.";
        text += hostName(random);
        text += '|';
    }
    return text;
}

// Plain substring rules of the shared filter list, lowercased; synthetic
// path fragments when the file is not there.
std::vector<std::string> allPatterns() {
    std::vector<std::string> patterns;
    std::ifstream in(TARNWICK_EASYLIST_PATH);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '!' || line.starts_with("@@")) continue;
        if (line.find_first_of("*^|$#") != std::string::npos) continue;
        for (char& c : line)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        patterns.push_back(line);
    }
    if (patterns.size() < 5000) {
        std::mt19937 random(7);
        while (patterns.size() < 5000)
            patterns.push_back("/" + label(random) + (random() % 2 ? "/" : "_") + label(random) + ".");
    }
    return patterns;
}

const std::vector<std::string>& patternPool() {
    static const std::vector<std::string> pool = allPatterns();
    return pool;
}

std::vector<std::string> firstPatterns(std::size_t count) {
    const auto& pool = patternPool();
    return {pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(count)};
}

bool plainMatch(const std::vector<std::string>& patterns, const std::string& path) {
    for (const auto& pattern : patterns)
        if (!pattern.empty() && path.find(pattern) != std::string::npos) return true;
    return false;
}

// Realistic request paths that none of the patterns matches.
const std::vector<std::string>& cleanPaths() {
    static const std::vector<std::string> paths = [] {
        const char* const dirs[] = {"static", "assets", "js", "css", "images", "news", "article", "user",
                                    "v2",     "search", "media", "fonts", "docs", "blog", "product", "cart"};
        const char* const files[] = {"main.js", "style.css", "logo.png", "index.html", "photo.jpg",
                                     "bundle.js", "feed.json", "font.woff2", "page.php", "view.aspx"};
        const auto& patterns = patternPool();
        std::mt19937 random(11);
        std::vector<std::string> out;
        while (out.size() < 256) {
            std::string path;
            const int depth = std::uniform_int_distribution<int>(1, 4)(random);
            for (int i = 0; i < depth; ++i) {
                path += "/";
                path += dirs[random() % std::size(dirs)];
                if (random() % 2) path += std::to_string(random() % 10000);
            }
            path += "/";
            path += files[random() % std::size(files)];
            path += "?id=" + std::to_string(random() % 1000000) + "&lang=en&session=" +
                    std::to_string(random());
            if (!plainMatch(patterns, path)) out.push_back(path);
        }
        return out;
    }();
    return paths;
}

// Hosts that no list holds.
const std::vector<std::string>& cleanHosts() {
    static const std::vector<std::string> hosts = [] {
        std::mt19937 random(13);
        std::vector<std::string> out;
        for (int i = 0; i < 256; ++i) out.push_back("www." + label(random) + "-clean." + pickFrom(kTlds, random));
        return out;
    }();
    return hosts;
}

std::vector<std::string> cleanPackets() {
    std::vector<std::string> packets;
    for (std::size_t i = 0; i < 256; ++i) {
        packets.push_back("GET " + cleanPaths()[i] + " HTTP/1.1\r\nHost: " + cleanHosts()[i] +
                          "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
                          "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                          "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n"
                          "Connection: keep-alive\r\n\r\n");
    }
    return packets;
}

const RuleSet& rulesFor(std::size_t siteEntries, std::size_t patterns) {
    static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<RuleSet>> cache;
    auto& slot = cache[{siteEntries, patterns}];
    if (!slot) {
        slot = std::make_unique<RuleSet>();
        std::mt19937 random(17);
        for (int i = 0; i < 50; ++i) {
            slot->customBlackText.append(hostName(random));
            slot->customWhiteText.append(hostName(random));
        }
        slot->siteListText.assign(siteListText(siteEntries, 23));
        slot->adPatterns.assign(firstPatterns(patterns));
    }
    return *slot;
}

void BM_Classify(benchmark::State& state) {
    const auto siteEntries = static_cast<std::size_t>(state.range(0));
    const auto patterns = static_cast<std::size_t>(state.range(1));
    const RuleSet& rules = rulesFor(siteEntries, patterns);
    const std::vector<std::string> packets = cleanPackets();
    std::size_t i = 0;
    for (auto _ : state) {
        Verdict verdict = classifyPacket(rules, packets[i++ & 255]);
        benchmark::DoNotOptimize(verdict);
    }
    state.counters["site_MB"] = static_cast<double>(rules.siteListText.memoryBytes()) / 1e6;
    state.counters["site_index_MB"] =
        static_cast<double>(rules.siteListText.memoryBytes() - rules.siteListText.text().capacity()) / 1e6;
    state.counters["patterns_MB"] = static_cast<double>(rules.adPatterns.memoryBytes()) / 1e6;
}
BENCHMARK(BM_Classify)->ArgsProduct({{1000, 10000, 100000, 350000}, {100, 5000}});

// The ad pattern step alone, as the one-pass matcher and as the plain loop
// over the same patterns and paths.
void BM_AdPatternsOnePass(benchmark::State& state) {
    AdPatternList list;
    list.assign(firstPatterns(static_cast<std::size_t>(state.range(0))));
    const auto& paths = cleanPaths();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(list.firstMatch(paths[i++ & 255]));
}
BENCHMARK(BM_AdPatternsOnePass)->Arg(100)->Arg(5000);

void BM_AdPatternsPlainLoop(benchmark::State& state) {
    const std::vector<std::string> patterns = firstPatterns(static_cast<std::size_t>(state.range(0)));
    const auto& paths = cleanPaths();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(plainMatch(patterns, paths[i++ & 255]));
}
BENCHMARK(BM_AdPatternsPlainLoop)->Arg(100)->Arg(5000);

// Building the site list index, as a database load does once.
void BM_SiteListAssign(benchmark::State& state) {
    const std::string text = siteListText(static_cast<std::size_t>(state.range(0)), 23);
    for (auto _ : state) {
        SiteList list;
        list.assign(text);
        benchmark::DoNotOptimize(list.size());
    }
}
BENCHMARK(BM_SiteListAssign)->Arg(350000)->Unit(benchmark::kMillisecond);

// A page that sends 5,000 requests for 30 KB ad paths: every one is blocked
// and written as a row. rows_MB is the heap the log holds afterwards (the
// rows never go away), per_row_B the same per row; the time is that of the
// whole flood.
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

class FloodPacket : public InterceptedPacket {
public:
    std::string_view packetText() const override { return text; }
    std::string text;
};

class FloodConnection : public InterceptedConnection {
public:
    std::string callerText() const override { return "firefox-esr (4242)"; }
};

void BM_BlockedRowFlood(benchmark::State& state) {
    constexpr int Requests = 5000;
    constexpr std::size_t PathBytes = 30 * 1024;
    RuleSet rules;
    rules.adPatterns.assign({"/ads/"});
    std::vector<FloodPacket> packets(Requests);
    for (int i = 0; i < Requests; ++i) {
        std::string path = "/ads/" + std::to_string(i) + "/";
        path.append(PathBytes - path.size(), 'a');
        packets[static_cast<std::size_t>(i)].text =
            "GET " + path + " HTTP/1.1\r\nHost: news.example\r\nAccept: */*\r\n\r\n";
    }
    const FloodConnection connection;
    const std::function<LocalTime()> clock = [] { return LocalTime{}; };
    double rowsBytes = 0;
    for (auto _ : state) {
        auto log = std::make_unique<MemoryBlockLog>();
        const std::size_t before = heapInUse();
        for (const FloodPacket& packet : packets)
            benchmark::DoNotOptimize(onPacketIntercepted(rules, *log, clock, connection, packet));
        rowsBytes = static_cast<double>(heapInUse() - before);
        if (log->rows.size() != static_cast<std::size_t>(Requests)) state.SkipWithError("a request was not logged");
        state.PauseTiming();
        log.reset();
        state.ResumeTiming();
    }
    state.counters["rows_MB"] = rowsBytes / 1e6;
    state.counters["per_row_B"] = rowsBytes / Requests;
}
BENCHMARK(BM_BlockedRowFlood)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
