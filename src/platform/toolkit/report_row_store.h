#pragma once

// Append-only storage for the rows of a report list view. The log grows for
// the life of the window, to hundreds of thousands of rows, so rows are kept
// compactly: every cell is a length-prefixed run of bytes in a chunked arena,
// and short values that repeat in a column (the caller, the status) are
// stored once and referred to by number.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwick {

class ReportRowStore {
public:
    explicit ReportRowStore(int columnCount = 0);

    int columnCount() const { return columnCount_; }
    // Missing cells are stored empty, cells beyond the column count dropped.
    void append(const std::vector<std::string>& cells);
    std::size_t rowCount() const { return rowStarts_.size(); }
    // The cell's text; valid until the next append.
    std::string_view cell(std::size_t row, int column) const;

    // Bytes held for the rows (arena, row index, shared values), for
    // measuring.
    std::size_t bytesUsed() const;

    // A column stops sharing new values once this many distinct ones have
    // been seen in it: beyond that it holds unique texts such as times.
    static constexpr std::size_t SharedValuesPerColumn = 1024;
    static constexpr std::size_t SharedValueMaxLength = 64;
    static constexpr std::size_t ChunkSize = 64 * 1024;

private:
    struct Column {
        std::unordered_map<std::string, std::uint32_t> ids;
        std::vector<const std::string*> values;  // by id; keys of `ids`
        bool sharing = true;
    };

    std::uint8_t* reserve(std::size_t bytes);
    const std::uint8_t* rowData(std::size_t row) const;

    int columnCount_;
    std::vector<Column> columns_;
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
    std::vector<std::size_t> chunkSizes_;
    std::size_t chunkUsed_ = 0;
    std::deque<std::uint64_t> rowStarts_;  // chunk index << 32 | offset
};

}  // namespace tarnwick
