#pragma once

// One small wrapper per kind of control. Each makes its native control from
// the form's row and handles the notifications that its parent hands back to
// it (WM_COMMAND, WM_NOTIFY, WM_CTLCOLOR*), saying whether it did.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/toolkit.h"
#include "platform/toolkit/form_core.h"
#include "platform/win32/win32_handles.h"

namespace tarnwick {

class ReportRowStore;

struct ControlCreateArgs {
    HWND parent = nullptr;
    int id = 0;
    const ControlDescription* described = nullptr;
    HFONT font = nullptr;      // the system's message font
    HFONT linkFont = nullptr;  // for link labels
};

class FormControl {
public:
    virtual ~FormControl() = default;
    FormControl(const FormControl&) = delete;
    FormControl& operator=(const FormControl&) = delete;

    HWND hwnd() const { return hwnd_; }
    ControlKind kind() const { return kind_; }

    // Reflected messages; true when handled, with the result to return.
    virtual bool onCommand(WORD /*code*/) { return false; }
    virtual bool onNotify(NMHDR* /*header*/, LRESULT& /*result*/) { return false; }
    virtual bool onColour(HDC /*dc*/, LRESULT& /*result*/) { return false; }

    // Click handler for kinds that have one.
    std::function<void()> onClick;

protected:
    explicit FormControl(ControlKind kind) : kind_(kind) {}
    HWND createNative(const ControlCreateArgs& args, DWORD exStyle, const wchar_t* className, DWORD style,
                      const std::string& caption);

    HWND hwnd_ = nullptr;  // destroyed with its parent window
    ControlKind kind_;
};

// A control that holds other controls (group box, status bar): the
// notifications its children send it go on to the form window.
void forwardChildNotifications(HWND container, HWND form);

class GroupBoxControl : public FormControl {
public:
    GroupBoxControl() : FormControl(ControlKind::GroupBox) {}
    HWND create(const ControlCreateArgs& args, HWND form);
    bool onColour(HDC dc, LRESULT& result) override;
    std::optional<COLORREF> captionColour() const { return colour_; }

private:
    std::optional<COLORREF> colour_;
};

class CheckBoxControl : public FormControl {
public:
    CheckBoxControl() : FormControl(ControlKind::CheckBox) {}
    HWND create(const ControlCreateArgs& args);
    bool onCommand(WORD code) override;
    bool checked() const;
    void setChecked(bool checked);
};

class PushButtonControl : public FormControl {
public:
    PushButtonControl() : FormControl(ControlKind::Button) {}
    HWND create(const ControlCreateArgs& args);
    bool onCommand(WORD code) override;
};

// A label that acts as a link: its own font and colour, the pointing hand
// over it, and a click on the release of the left button over it.
class LinkLabelControl : public FormControl {
public:
    LinkLabelControl() : FormControl(ControlKind::LinkLabel) {}
    ~LinkLabelControl() override;
    HWND create(const ControlCreateArgs& args);
    bool onColour(HDC dc, LRESULT& result) override;
    COLORREF colour() const { return colour_; }

private:
    static LRESULT CALLBACK subclassProc(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
    LRESULT mouse(UINT message, WPARAM wParam, LPARAM lParam);

    COLORREF colour_ = RGB(0, 0, 0);
    bool pressed_ = false;
};

class ListBoxControl : public FormControl {
public:
    ListBoxControl() : FormControl(ControlKind::ListBox) {}
    HWND create(const ControlCreateArgs& args);
    int selection() const;
    void setSelection(int index);
    int count() const;
    std::string item(int index) const;
    void setItem(int index, const std::string& text);
    void append(const std::string& text);
    void remove(int index);
};

// The report list: the rows live in an append-only store and the list view
// only asks for the cells it draws (owner data), so appending a row costs
// the same however many rows there are. The view learns the new count once
// per pass of the event loop, not once per row: telling it costs a redraw
// of its scroll bar, which a burst of rows need not pay for each.
class ReportListControl : public FormControl {
public:
    ReportListControl();
    ~ReportListControl() override;
    HWND create(const ControlCreateArgs& args);
    bool onNotify(NMHDR* header, LRESULT& result) override;
    void append(const std::vector<std::string>& cells);
    int rowCount() const;
    std::vector<std::string> row(int index) const;
    int columnWidth(int column) const;
    void setColumnWidth(int column, int width);
    // Tells the view the count now.
    void syncCount();
    // The selected row, or -1.
    int selectedRow() const;

    // Asked for a row's menu, with the point on the screen where it opens:
    // a right-click on a row (the list has selected it), or the menu key or
    // Shift+F10 while a row is selected (the menu opens below that row).
    std::function<void(int row, POINT at)> onRowMenu;

    // The room a cell leaves its text: the column's width less the margins
    // the list view keeps on either side.
    static int cellTextWidth(int columnWidth) { return columnWidth - 2 * CellTextMargin; }
    static constexpr int CellTextMargin = 6;
    static constexpr int SmallestFontHeight = SmallestListFontSize;  // pixels

private:
    static LRESULT CALLBACK subclassProc(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
    void contextMenu(LPARAM at);
    // Where a column names its widest text, takes the given font at the
    // size fittedFontSize gives.
    void fitFontToColumns(const ControlDescription& described, HFONT font);

    UniqueFont fittedFont_;  // when the given font was too wide
    std::unique_ptr<ReportRowStore> rows_;
    int columns_ = 0;
    bool syncQueued_ = false;
};

// The status bar: parts side by side at the widths given from the left edge,
// an image list with its one picture shown in part 0. The window keeps it
// along the bottom of its client area at the form's height.
class StatusBarControl : public FormControl {
public:
    StatusBarControl() : FormControl(ControlKind::StatusBar) {}
    HWND create(const ControlCreateArgs& args, HWND form);
    int height() const { return height_; }
    void setPartWidth(int part, int width);
    int partWidth(int part) const;
    void setPartText(int part, const std::string& text);
    std::string partText(int part) const;
    HIMAGELIST imageList() const { return images_.get(); }

private:
    void applyParts();

    std::vector<int> widths_;
    int height_ = 0;
    UniqueImageList images_;
    UniqueIcon partIcon_;
};

// The 16x16 yellow light bulb of the status bar's image list.
UniqueImageList makeLightBulbImageList();

}  // namespace tarnwick
