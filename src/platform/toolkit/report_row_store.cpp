/*
 * Stores each appended row as a run of varint-headed cells in chunks, with short repeated texts
 * kept once per column. append decides each cell's head in a first pass, then gets the row's bytes
 * from reserve in a single chunk and writes the heads and inline text. reserve also records where
 * the row starts. cell finds that start through rowData and walks the heads to the wanted column,
 * reading either the inline bytes or the column's shared value.
 */
#include "platform/toolkit/report_row_store.h"

#include <algorithm>
#include <cstring>

namespace tarnwick {

namespace {

// Cell heads are varints: a length shifted left by one for bytes that follow,
// or a shared value's number shifted left by one with the low bit set.
std::size_t varintSize(std::uint64_t v) {
    std::size_t n = 1;
    // Seven bits per byte: 127 takes one byte, 200 takes two.
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

std::uint8_t* putVarint(std::uint8_t* out, std::uint64_t v) {
    while (v >= 0x80) {
        *out++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(v);
    return out;
}

const std::uint8_t* getVarint(const std::uint8_t* in, std::uint64_t& v) {
    v = 0;
    int shift = 0;
    for (;;) {
        const std::uint8_t b = *in++;
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        // A byte without the top bit ends the number.
        if (!(b & 0x80)) return in;
        shift += 7;
    }
}

}  // namespace

ReportRowStore::ReportRowStore(int columnCount)
    : columnCount_(std::max(columnCount, 0)), columns_(static_cast<std::size_t>(columnCount_)) {}

std::uint8_t* ReportRowStore::reserve(std::size_t bytes) {
    // A new chunk, at least as large as the row, is opened when the current one cannot hold it, so
    // a row never spans two chunks.
    if (chunks_.empty() || chunkUsed_ + bytes > chunkSizes_.back()) {
        const std::size_t size = std::max(ChunkSize, bytes);
        chunks_.push_back(std::make_unique<std::uint8_t[]>(size));
        chunkSizes_.push_back(size);
        chunkUsed_ = 0;
    }
    // Chunk index in the high 32 bits, offset in the low ones: the second chunk at offset 100
    // gives (1 << 32) | 100.
    rowStarts_.push_back((static_cast<std::uint64_t>(chunks_.size() - 1) << 32) | chunkUsed_);
    std::uint8_t* at = chunks_.back().get() + chunkUsed_;
    chunkUsed_ += bytes;
    return at;
}

void ReportRowStore::append(const std::vector<std::string>& cells) {
    // First pass: decide per cell between a shared value and inline bytes.
    std::vector<std::uint64_t> heads(static_cast<std::size_t>(columnCount_));
    std::size_t bytes = 0;
    for (int c = 0; c < columnCount_; ++c) {
        const std::string empty;
        const std::string& text = static_cast<std::size_t>(c) < cells.size() ? cells[c] : empty;
        Column& column = columns_[static_cast<std::size_t>(c)];
        std::uint64_t head = static_cast<std::uint64_t>(text.size()) << 1;
        // Texts longer than SharedValueMaxLength are always inline; the empty text can be shared.
        if (text.size() <= SharedValueMaxLength) {
            auto found = column.ids.find(text);
            if (found != column.ids.end()) {
                head = (static_cast<std::uint64_t>(found->second) << 1) | 1;
            } else if (column.sharing) {
                // Values numbered already stay shared after this, but no new ones are added.
                if (column.values.size() >= SharedValuesPerColumn) {
                    column.sharing = false;
                } else {
                    const auto id = static_cast<std::uint32_t>(column.values.size());
                    auto inserted = column.ids.emplace(text, id).first;
                    // Points at the map's own key, whose address stays fixed when the
                    // unordered_map rehashes.
                    column.values.push_back(&inserted->first);
                    head = (static_cast<std::uint64_t>(id) << 1) | 1;
                }
            }
        }
        heads[static_cast<std::size_t>(c)] = head;
        // "abc" inline has head 3 << 1 = 6, so one head byte plus three text bytes; shared value 5
        // has head 11 and no text bytes.
        bytes += varintSize(head) + ((head & 1) ? 0 : text.size());
    }

    // A row of no bytes, as with no columns, still takes one byte.
    std::uint8_t* out = reserve(std::max<std::size_t>(bytes, 1));
    for (int c = 0; c < columnCount_; ++c) {
        const std::uint64_t head = heads[static_cast<std::size_t>(c)];
        out = putVarint(out, head);
        // Only inline cells with text copy bytes; a cell past the end of cells has length 0 and
        // reads nothing from it.
        if (!(head & 1) && (head >> 1) > 0) {
            std::memcpy(out, cells[static_cast<std::size_t>(c)].data(), head >> 1);
            out += head >> 1;
        }
    }
}

const std::uint8_t* ReportRowStore::rowData(std::size_t row) const {
    const std::uint64_t start = rowStarts_[row];
    return chunks_[static_cast<std::size_t>(start >> 32)].get() + (start & 0xFFFFFFFFu);
}

std::string_view ReportRowStore::cell(std::size_t row, int column) const {
    // A row or column out of range gives an empty view.
    if (row >= rowStarts_.size() || column < 0 || column >= columnCount_) return {};
    const std::uint8_t* in = rowData(row);
    for (int c = 0;; ++c) {
        std::uint64_t head = 0;
        in = getVarint(in, head);
        if (c == column) {
            if (head & 1) return *columns_[static_cast<std::size_t>(column)].values[head >> 1];
            return {reinterpret_cast<const char*>(in), static_cast<std::size_t>(head >> 1)};
        }
        // The inline bytes of earlier columns are skipped; shared cells have none.
        if (!(head & 1)) in += head >> 1;
    }
}

std::size_t ReportRowStore::bytesUsed() const {
    std::size_t total = 0;
    for (std::size_t size : chunkSizes_) total += size;
    total += rowStarts_.size() * sizeof(std::uint64_t);
    for (const Column& column : columns_)
        for (const std::string* value : column.values) total += sizeof(std::string) + value->capacity() + 32;
    return total;
}

}  // namespace tarnwick
