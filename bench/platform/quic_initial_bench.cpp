// What reading a QUIC connection's first packets costs: the keys from the
// connection id, the header mask, the decryption and the ClientHello, once
// per connection.

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/packet/quic_initial.h"

namespace {

std::string fixture(const char* name) {
    std::ifstream in(std::string(TARNWICK_QUIC_FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void OneInitialPacket(benchmark::State& state) {
    std::unique_ptr<tarnwick::QuicCrypto> crypto = tarnwick::createQuicCrypto();
    const std::string packet = fixture("quic_example_initial.bin");
    for (auto _ : state) {
        tarnwick::QuicClientHelloReader reader(*crypto);
        benchmark::DoNotOptimize(reader.add(packet));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(OneInitialPacket);

void HelloOverTwoPackets(benchmark::State& state) {
    std::unique_ptr<tarnwick::QuicCrypto> crypto = tarnwick::createQuicCrypto();
    const std::string first = fixture("quic_two_packets_1.bin");
    const std::string second = fixture("quic_two_packets_2.bin");
    for (auto _ : state) {
        tarnwick::QuicClientHelloReader reader(*crypto);
        reader.add(first);
        benchmark::DoNotOptimize(reader.add(second));
    }
}
BENCHMARK(HelloOverTwoPackets);

}  // namespace

BENCHMARK_MAIN();
