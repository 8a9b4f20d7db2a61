#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/toolkit/report_row_store.h"

namespace tarnwick {
namespace {

using Row = std::vector<std::string>;

std::vector<Row> readAll(const ReportRowStore& store) {
    std::vector<Row> rows;
    for (std::size_t r = 0; r < store.rowCount(); ++r) {
        Row row;
        for (int c = 0; c < store.columnCount(); ++c) row.emplace_back(store.cell(r, c));
        rows.push_back(row);
    }
    return rows;
}

TEST(ReportRowStore, GivesBackEveryCellAsAppended) {
    // Shared and inline cells mixed; a value longer than a shared one may
    // be, empty cells, a cell holding bytes of every value but zero.
    std::string everyByte;
    for (int b = 1; b < 256; ++b) everyByte += static_cast<char>(b);
    const std::vector<Row> rows = {
        {"9点5分3秒", "firefox", "ads.example", "已屏蔽"},
        {"9点5分4秒", "firefox", std::string(300, 'x'), "已放行"},
        {"", "", "", ""},
        {"9点5分5秒", "curl", everyByte, "已屏蔽"},
        {"9点5分3秒", "firefox", "ads.example", "已屏蔽"},
    };
    ReportRowStore store(4);
    for (const Row& row : rows) store.append(row);
    EXPECT_EQ(readAll(store), rows);
}

TEST(ReportRowStore, FillsMissingCellsAndDropsExtraOnes) {
    ReportRowStore store(3);
    store.append({"a"});
    store.append({"b", "c", "d", "e"});
    store.append({});
    EXPECT_EQ(readAll(store), (std::vector<Row>{{"a", "", ""}, {"b", "c", "d"}, {"", "", ""}}));
    EXPECT_EQ(store.cell(3, 0), "");
    EXPECT_EQ(store.cell(0, 3), "");
    EXPECT_EQ(store.cell(0, -1), "");
}

TEST(ReportRowStore, KeepsRowsRightAcrossChunksAndBeyondTheSharedValues) {
    // Past the number of values a column shares, past many chunks, with a
    // row bigger than a chunk in between.
    ReportRowStore store(4);
    std::vector<Row> rows;
    const std::size_t count = 3 * ReportRowStore::SharedValuesPerColumn + 20000;
    for (std::size_t i = 0; i < count; ++i) {
        Row row = {std::to_string(i), i % 3 ? "chrome" : "wget", "host" + std::to_string(i % 1500) + ".example",
                   i % 2 ? "已屏蔽" : "已放行"};
        if (i == 5000) row[2] = std::string(ReportRowStore::ChunkSize * 2, 'z');
        store.append(row);
        rows.push_back(std::move(row));
    }
    ASSERT_EQ(store.rowCount(), count);
    for (std::size_t i = 0; i < count; i += 997)
        for (int c = 0; c < 4; ++c) ASSERT_EQ(store.cell(i, c), rows[i][static_cast<std::size_t>(c)]) << i;
    EXPECT_EQ(store.cell(5000, 2).size(), ReportRowStore::ChunkSize * 2);
    EXPECT_EQ(store.cell(count - 1, 0), std::to_string(count - 1));
}

}  // namespace
}  // namespace tarnwick
