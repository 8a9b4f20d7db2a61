#include "filter/string_index.h"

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

// ---- EntryIndex

namespace {

std::size_t hashBytes(std::string_view key) { return std::hash<std::string_view>{}(key); }

// The table is at most three quarters full.
std::size_t capacityFor(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity * 3 < count * 4) capacity *= 2;
    return capacity;
}

}  // namespace

std::uint8_t EntryIndex::tagOf(std::size_t hash) {
    // The top byte, which no table of a realistic size uses for the place,
    // folded to 1..255.
    const auto top = static_cast<std::uint8_t>(hash >> (8 * sizeof(std::size_t) - 8));
    return top == EmptyTag ? 1 : top;
}

std::string_view EntryIndex::entryAt(std::string_view text, std::uint32_t offset) {
    const std::size_t from = offset & ~WildcardBit;
    const std::size_t end = text.find('|', from);
    return text.substr(from, (end == std::string_view::npos ? text.size() : end) - from);
}

void EntryIndex::grow(std::string_view text, std::size_t capacity) {
    std::vector<std::uint8_t> oldTags(capacity, EmptyTag);
    std::vector<std::uint32_t> oldOffsets(capacity, 0);
    oldTags.swap(tags_);  // tags_ and offsets_ are the new, empty table now
    oldOffsets.swap(offsets_);
    const std::size_t mask = capacity - 1;
    for (std::size_t slot = 0; slot < oldTags.size(); ++slot) {
        if (oldTags[slot] == EmptyTag) continue;
        std::size_t i = hashBytes(entryAt(text, oldOffsets[slot])) & mask;
        while (tags_[i] != EmptyTag) i = (i + 1) & mask;
        tags_[i] = oldTags[slot];
        offsets_[i] = oldOffsets[slot];
    }
}

void EntryIndex::reserve(std::string_view text, std::size_t count) {
    const std::size_t capacity = capacityFor(count);
    if (capacity > tags_.size()) grow(text, capacity);
}

bool EntryIndex::insert(std::string_view text, std::size_t offset, Kind kind) {
    if (offset >= WildcardBit || offset > text.size()) return false;
    const std::uint32_t stored = static_cast<std::uint32_t>(offset) | (kind == Wildcard ? WildcardBit : 0u);
    const std::string_view key = entryAt(text, stored);
    const std::size_t hash = hashBytes(key);
    const std::uint8_t tag = tagOf(hash);
    if (tags_.empty()) {
        grow(text, 16);
    } else if ((count_ + 1) * 4 > tags_.size() * 3) {
        grow(text, tags_.size() * 2);
    }
    const std::size_t mask = tags_.size() - 1;
    std::size_t i = hash & mask;
    for (; tags_[i] != EmptyTag; i = (i + 1) & mask) {
        if (tags_[i] == tag && (offsets_[i] & WildcardBit) == (stored & WildcardBit) &&
            entryAt(text, offsets_[i]) == key)
            return false;
    }
    tags_[i] = tag;
    offsets_[i] = stored;
    ++count_;
    return true;
}

bool EntryIndex::contains(std::string_view text, std::string_view key, unsigned kinds) const {
    if (tags_.empty()) return false;
    const std::size_t mask = tags_.size() - 1;
    const std::size_t hash = hashBytes(key);
    const std::uint8_t tag = tagOf(hash);
    for (std::size_t i = hash & mask; tags_[i] != EmptyTag; i = (i + 1) & mask) {
        if (tags_[i] != tag) continue;
        const std::uint32_t offset = offsets_[i];
        if (!(kinds & ((offset & WildcardBit) ? Wildcard : Plain))) continue;
        // The member equals the key when the text holds the key at its
        // offset and the entry ends right after it.
        const std::size_t from = offset & ~WildcardBit;
        const std::size_t end = from + key.size();
        if (end <= text.size() && (end == text.size() || text[end] == '|') &&
            text.compare(from, key.size(), key) == 0)
            return true;
    }
    return false;
}

}  // namespace tarnwick::detail
