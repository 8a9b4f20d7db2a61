// What one DNS question costs before it is judged, and what the answer to a
// blocked one costs: reading the message, building the answer and the
// datagram that carries it back; and the TCP stream reader over messages cut
// as TCP cuts them. The question is the one the C library sends (an A
// question with an OPT record).

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "filter/classify.h"
#include "platform/packet/dns_answer.h"
#include "platform/packet/dns_query.h"
#include "platform/packet/dns_stream.h"

namespace {

using namespace tarnwick;

std::string fixture(const char* name) {
    std::ifstream in(std::string(TARNWICK_DNS_FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

UdpDatagram askedOverIpv4(const std::string& message) {
    UdpDatagram datagram;
    datagram.flow.family = 4;
    datagram.flow.protocol = FlowKey::Udp;
    datagram.flow.local = {192, 168, 1, 7};
    datagram.flow.remote = {192, 168, 1, 1};
    datagram.flow.localPort = 50123;
    datagram.flow.remotePort = 53;
    datagram.payload = message;
    datagram.payloadLength = message.size();
    return datagram;
}

void ReadQuestion(benchmark::State& state) {
    const std::string message = fixture("dns_glibc_a.bin");
    for (auto _ : state) benchmark::DoNotOptimize(readDnsQuery(message));
}
BENCHMARK(ReadQuestion);

// Reading, judging by the four host rules (the name is listed by its
// wildcard form), the answer and its datagram: all a blocked question costs
// here.
void ReadJudgeAndAnswer(benchmark::State& state) {
    const std::string message = fixture("dns_glibc_a.bin");
    RuleSet rules;
    rules.customBlackText.append("tracker.test");
    rules.customWhiteText.append("news.test");
    rules.siteListText.assign("bad.test|*.example.com|");
    const UdpDatagram asked = askedOverIpv4(message);
    for (auto _ : state) {
        const DnsMessage query = readDnsQuery(message);
        const Verdict verdict = classifyHost(rules, query.questions.front().host);
        benchmark::DoNotOptimize(verdict);
        benchmark::DoNotOptimize(buildDatagramToSender(asked, buildBlockedDnsAnswer(query)));
    }
}
BENCHMARK(ReadJudgeAndAnswer);

// A connection's questions (A and AAAA, written back to back), each length
// prefix in a segment of its own as some resolvers send it.
void StreamOfQuestions(benchmark::State& state) {
    const std::string a = fixture("dns_glibc_a.bin");
    const std::string aaaa = fixture("dns_glibc_aaaa.bin");
    const auto prefix = [](const std::string& m) {
        return std::string{static_cast<char>(m.size() >> 8), static_cast<char>(m.size() & 0xff)};
    };
    const std::string segments[] = {prefix(a), a, prefix(aaaa), aaaa};
    for (auto _ : state) {
        DnsStreamReader reader;
        std::uint32_t sequence = 1;
        std::size_t messages = 0;
        for (const std::string& segment : segments) {
            messages += reader.add(sequence, segment).messages.size();
            sequence += static_cast<std::uint32_t>(segment.size());
        }
        benchmark::DoNotOptimize(messages);
    }
}
BENCHMARK(StreamOfQuestions);

}  // namespace

BENCHMARK_MAIN();
