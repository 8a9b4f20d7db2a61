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

}  // namespace tarnwick::detail
