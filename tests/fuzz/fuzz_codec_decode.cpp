// The scrambled form read back from files that anything may have written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/list_codec.h"
#include "fuzz_check.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ListCodec codec;
    std::size_t calls = 0;
    codec.processPendingEvents = [&calls] { ++calls; };

    const std::string plain = codec.decode(bytes);
    // A byte needs at least "d@" and a "$" before the next; a decoded text holds
    // no zero byte.
    FUZZ_CHECK(plain.size() <= (size + 1) / 3 + 1);
    FUZZ_CHECK(plain.find('\0') == std::string::npos);
    FUZZ_CHECK(calls <= size);

    // The same bytes taken as a plain text survive encoding and decoding,
    // apart from zero bytes, which a text cannot hold.
    std::string expected;
    for (char c : bytes)
        if (c != '\0') expected.push_back(c);
    const std::string scrambled = codec.encode(bytes);
    FUZZ_CHECK(scrambled.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(codec.decode(scrambled) == expected);
    return 0;
}
