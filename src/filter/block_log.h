#pragma once

#include <string>
#include <vector>

namespace tarnwick {

// One row of the block log, in column order.
struct BlockLogRow {
    std::string time;     // "时间"
    std::string caller;   // "调用者"
    std::string content;  // "屏蔽内容"
    std::string status;   // "状态"
};

// Receives log rows; each row goes after all rows already there.
class BlockLogSink {
public:
    virtual ~BlockLogSink() = default;
    virtual void appendRow(const BlockLogRow& row) = 0;
};

// The block log where no window exists.
class MemoryBlockLog : public BlockLogSink {
public:
    void appendRow(const BlockLogRow& row) override { rows.push_back(row); }
    std::vector<BlockLogRow> rows;
};

}  // namespace tarnwick
