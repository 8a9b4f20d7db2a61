#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// One row of the block log: its four columns in order, and what the row
// is about without showing it.
struct BlockLogRow {
    std::string time;     // "时间"
    std::string caller;   // "调用者"
    std::string content;  // "屏蔽内容"
    std::string status;   // "状态"
    // The host the rules judged (also for a row that shows a path), and
    // whether an ad file pattern decided by the path.
    std::string host;
    bool byPath = false;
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

// The most bytes a row's content holds. Rows stay for the life of the
// program, and a request can be as long as its sender likes.
constexpr std::size_t MaxRowContentBytes = 1024;

// What stands where a content was cut.
constexpr std::string_view RowCutMark = "…";

// The text as a row shows it: every control character written as the
// escapes of its bytes ("\x1b"), and so is every byte that is no part of a
// well-formed UTF-8 character. Control characters are the bytes 0x00 to
// 0x1F and 0x7F and the characters U+0080 to U+009F. Anything else stays as
// it is, a backslash included.
std::string shownText(std::string_view text);

// A row's content: the shown form of `subject`, then `label`, in at most
// maxBytes bytes. When the whole does not fit, the subject is cut
// at the end of a character (an escape counts as one) and RowCutMark stands
// where it was cut, before the label.
std::string rowContent(std::string_view subject, std::string_view label = {},
                       std::size_t maxBytes = MaxRowContentBytes);

// One row as one line of text, as the programs print their rows: the four
// columns separated by tabs (a tab or line break in a cell becomes a
// space), and a line break.
std::string rowLine(const BlockLogRow& row);

}  // namespace tarnwick
