#pragma once

// A set of byte strings for the rule lists. It keeps no string of its own:
// each member is a piece (offset, length) of a text that the owner holds and
// hands in on every call, so the owner's text may grow or move and the set
// stays valid, and a copy of owner and set together is a working copy.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwick::detail {

class StringIndex {
public:
    // Adds the piece of `text` at [offset, offset + length). Returns false
    // when an equal piece is already a member.
    bool insert(std::string_view text, std::size_t offset, std::size_t length);

    bool contains(std::string_view text, std::string_view key) const;

    std::size_t size() const { return count_; }
    void reserve(std::size_t count);

    // Bytes held by the table itself (not the owner's text).
    std::size_t memoryBytes() const { return slots_.capacity() * sizeof(Slot); }

private:
    struct Slot {
        std::uint64_t offset = 0;
        std::uint32_t length = EmptyLength;
        std::uint32_t hash = 0;
    };
    static constexpr std::uint32_t EmptyLength = 0xFFFFFFFFu;

    static std::size_t hashOf(std::string_view key);
    void grow(std::string_view text, std::size_t capacity);
    // The slot that holds the key, or the empty slot where it would go.
    std::size_t probe(std::string_view text, std::string_view key, std::size_t hash) const;

    std::vector<Slot> slots_;  // power-of-two size, linear probing
    std::size_t count_ = 0;
};

// A set of byte strings of two kinds for a list of hundreds of thousands of
// names, kept as 64-bit fingerprints only: 8 bytes a member and a bucket
// table of 1 byte a member, whatever the names' length. Two different
// strings share a fingerprint with a chance of about 1 in 2^64 each, so a
// look-up of a string that is not a member answers "member" with a chance
// of about size() / 2^64 (below 1 in 10^13 for the shipped list).
class FingerprintSet {
public:
    enum Kind : std::uint64_t { Plain = 0, Wildcard = 1 };

    // A member's fingerprint is withKind(bytesHash(bytes), kind): one hash
    // of a name serves a look-up of both kinds.
    static std::uint64_t bytesHash(std::string_view bytes);
    static std::uint64_t withKind(std::uint64_t hash, Kind kind);
    static std::uint64_t fingerprint(std::string_view bytes, Kind kind) { return withKind(bytesHash(bytes), kind); }

    // The fingerprints in any order; duplicates count once.
    void assign(std::vector<std::uint64_t> keys);
    bool contains(std::uint64_t key) const;
    bool contains(std::string_view bytes, Kind kind) const { return contains(fingerprint(bytes, kind)); }

    std::size_t size() const { return keys_.size(); }
    std::size_t memoryBytes() const {
        return keys_.capacity() * sizeof(std::uint64_t) + starts_.capacity() * sizeof(std::uint32_t);
    }

private:
    std::size_t bucketOf(std::uint64_t key) const { return bits_ == 0 ? 0 : static_cast<std::size_t>(key >> (64 - bits_)); }

    unsigned bits_ = 0;
    // The keys of bucket b (the top bits_ bits of a key) are
    // keys_[starts_[b] .. starts_[b + 1]), sorted.
    std::vector<std::uint32_t> starts_;
    std::vector<std::uint64_t> keys_;
};

}  // namespace tarnwick::detail
