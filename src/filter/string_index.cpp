#include "filter/string_index.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace tarnwick::detail {

std::size_t StringIndex::hashOf(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

std::size_t StringIndex::probe(std::string_view text, std::string_view key,
                               std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const auto shortHash = static_cast<std::uint32_t>(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.length == EmptyLength) return i;
        if (slot.hash == shortHash && slot.length == key.size() &&
            text.compare(slot.offset, slot.length, key) == 0)
            return i;
    }
}

void StringIndex::grow(std::string_view text, std::size_t capacity) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(capacity, Slot{});
    const std::size_t mask = capacity - 1;
    for (const Slot& slot : old) {
        if (slot.length == EmptyLength) continue;
        // Re-place by the full hash of the piece; the stored hash is only the
        // low half of it.
        const std::size_t hash = hashOf(text.substr(slot.offset, slot.length));
        std::size_t i = hash & mask;
        while (slots_[i].length != EmptyLength) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

void StringIndex::reserve(std::size_t count) {
    // Keep the table at most three quarters full.
    std::size_t capacity = 16;
    while (capacity * 3 < count * 4) capacity *= 2;
    if (capacity > slots_.size() && count_ == 0) slots_.assign(capacity, Slot{});
}

bool StringIndex::insert(std::string_view text, std::size_t offset, std::size_t length) {
    if (length >= EmptyLength || offset > text.size() || length > text.size() - offset)
        return false;
    const std::string_view key = text.substr(offset, length);
    const std::size_t hash = hashOf(key);
    if (slots_.empty()) {
        slots_.assign(16, Slot{});
    } else if ((count_ + 1) * 4 > slots_.size() * 3) {
        grow(text, slots_.size() * 2);
    }
    const std::size_t i = probe(text, key, hash);
    if (slots_[i].length != EmptyLength) return false;
    slots_[i] = Slot{offset, static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(hash)};
    ++count_;
    return true;
}

bool StringIndex::contains(std::string_view text, std::string_view key) const {
    if (slots_.empty()) return false;
    const std::size_t i = probe(text, key, hashOf(key));
    return slots_[i].length != EmptyLength;
}

// ---- FingerprintSet

std::uint64_t FingerprintSet::bytesHash(std::string_view bytes) {
    // A multiply-and-shift mix over 8-byte words.
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
    constexpr int r = 47;
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ (bytes.size() * m);
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t k;
        std::memcpy(&k, bytes.data() + at, 8);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    if (at < bytes.size()) {
        std::uint64_t k = 0;
        std::memcpy(&k, bytes.data() + at, bytes.size() - at);
        h ^= k;
        h *= m;
    }
    return h;
}

std::uint64_t FingerprintSet::withKind(std::uint64_t hash, Kind kind) {
    // A full avalanche, so that every bit of the hash and the kind reaches
    // every bit of the fingerprint, the top bits (the bucket) included.
    std::uint64_t x = hash ^ (kind == Wildcard ? 0x2545f4914f6cdd1dull : 0);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

void FingerprintSet::assign(std::vector<std::uint64_t> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    keys.shrink_to_fit();
    // About four keys a bucket.
    bits_ = 0;
    while (bits_ < 32 && (std::size_t{4} << bits_) < keys.size()) ++bits_;
    starts_.assign((std::size_t{1} << bits_) + 1, 0);
    for (const std::uint64_t key : keys) ++starts_[bucketOf(key) + 1];
    for (std::size_t b = 1; b < starts_.size(); ++b) starts_[b] += starts_[b - 1];
    keys_ = std::move(keys);
}

bool FingerprintSet::contains(std::uint64_t key) const {
    if (keys_.empty()) return false;
    const std::size_t bucket = bucketOf(key);
    for (std::uint32_t i = starts_[bucket]; i < starts_[bucket + 1]; ++i) {
        if (keys_[i] >= key) return keys_[i] == key;
    }
    return false;
}

}  // namespace tarnwick::detail
