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

// The entries of a list text in which each entry ends at a "|" or at the
// end of the text, for a list of hundreds of thousands of names. A member
// costs one tag byte and one 32-bit offset per slot; its length is where its
// "|" stands. A look-up walks the tag bytes and reads the text only where a
// tag agrees. Each member is plain or a wildcard (an entry "*." + tail, kept
// as its tail); a plain and a wildcard member may hold the same bytes. Like
// StringIndex it keeps no text of its own: the owner hands the text in on
// every call and never changes what it has indexed.
class EntryIndex {
public:
    enum Kind : unsigned { Plain = 1, Wildcard = 2 };

    // Adds the piece at `offset`, which ends at the next "|" or at the end
    // of the text. Returns false when a member of that kind and those bytes
    // is there already, or the offset is beyond the index's reach (2 GiB).
    bool insert(std::string_view text, std::size_t offset, Kind kind);

    // Whether a member of one of the kinds (an or of Kind) equals the key.
    bool contains(std::string_view text, std::string_view key, unsigned kinds) const;

    std::size_t size() const { return count_; }
    void reserve(std::string_view text, std::size_t count);

    // Bytes held by the table itself (not the owner's text).
    std::size_t memoryBytes() const { return tags_.capacity() + offsets_.capacity() * sizeof(std::uint32_t); }

private:
    static constexpr std::uint8_t EmptyTag = 0;
    static constexpr std::uint32_t WildcardBit = 0x80000000u;

    static std::uint8_t tagOf(std::size_t hash);
    // The member's bytes in the text.
    static std::string_view entryAt(std::string_view text, std::uint32_t offset);
    void grow(std::string_view text, std::size_t capacity);

    // Power-of-two size, linear probing. A slot's tag is EmptyTag when it is
    // free, otherwise a byte of the member's hash that the place does not
    // use; its offset has WildcardBit set for a wildcard member.
    std::vector<std::uint8_t> tags_;
    std::vector<std::uint32_t> offsets_;
    std::size_t count_ = 0;
};

}  // namespace tarnwick::detail
