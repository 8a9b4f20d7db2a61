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

}  // namespace tarnwick::detail
