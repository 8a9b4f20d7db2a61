// The Win32 toolkit on its own: the native side of the sample form's
// controls, the boxes, the loops and the hand-over between threads; and the
// toolkit table, run against it through a driver at the end of the file.

#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "ui/tray_icon.h"
#include "platform/win32/toolkit/notification_icon.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/toolkit/win32_toolkit.h"
#include "platform/win32/toolkit/win32_window.h"
#include "../../toolkit/toolkit_table.h"
#include "toolkit_test_support.h"

namespace tarnwick {

// Compares all four fields, so the EXPECT_EQ checks on rectangles below can compare whole places;
// it sits in namespace tarnwick so argument-dependent lookup finds it for Rect.
bool operator==(const Rect& a, const Rect& b) {
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

namespace {

using testing::children;
using testing::className;
using testing::placeOf;
using testing::pumpFor;
using testing::pumpUntil;
using testing::readMessageBox;
using testing::sampleForm;
using testing::show;
using testing::whenDialogShown;
using testing::whenWindowShown;
using testing::windowText;

// If SystemParametersInfoW fails, the zero-initialised rectangle comes back, and centring is then
// judged against an empty area at the origin.
RECT workArea() {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    return work;
}

// Holds only when the outer rectangle sits where integer halving of the leftover space puts it, so
// an odd spare pixel goes to the right or bottom. Example: a work area 1024 wide from 0 and a
// width of 400 need left == (1024 - 400) / 2 == 312.
bool centred(Window& window) {
    const RECT work = workArea();
    const Rect outer = window.geometry("");
    return outer.left == work.left + (work.right - work.left - outer.width) / 2 &&
           outer.top == work.top + (work.bottom - work.top - outer.height) / 2;
}

// Each test gets its own Win32Toolkit, and windows loaded in the test come from it. native()
// downcasts with static_cast, which these tests rely on because every window here comes from this
// toolkit's loadWindow.
class Win32ToolkitTest : public ::testing::Test {
protected:
    Win32Window& native(Window& w) { return static_cast<Win32Window&>(w); }
    // Null for controls that own no native window; the first test expects that of timers and
    // interception controls.
    HWND hwndOf(Window& w, const char* name) { return native(w).controlHwnd(name); }

    Win32Toolkit toolkit;
};

// One row of the expected native kinds: the form's control name, the window class GetClassName
// must report, and style bits that must all be present. A zero style makes the row check the class
// alone.
struct NativeKind {
    const char* control;
    const char* className;
    LONG style;  // bits that must be set
};

// Where each control lies and what holds it, as the toolkit tells it: the
// toolkit table. Here: the native controls themselves.
TEST_F(Win32ToolkitTest, BuildsEveryControlWhereItsFormSaysAsTheNativeKind) {
    // Places are compared in client coordinates of the form's window, through placeOf on each
    // control's handle.
    const FormSpec form = sampleForm();
    auto window = toolkit.loadWindow(form, {});
    HWND w = native(*window).hwnd();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(windowText(w), "样例");
    // A loaded window stays hidden unless its form asks to be visible at creation.
    EXPECT_FALSE(window->isVisible());

    RECT client;
    GetClientRect(w, &client);
    for (const ControlDescription& c : form.controls) {
        HWND made = hwndOf(*window, c.name.c_str());
        // These kinds own no window, so a handle for them would mean the toolkit built something
        // it should not have.
        if (c.kind == ControlKind::Timer || c.kind == ControlKind::InterceptionControl) {
            EXPECT_EQ(made, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(made, nullptr) << c.name;
        Rect expected{c.left, c.top, c.width, c.height};
        // The form's own numbers are ignored for a status bar; it is docked. Example: a client
        // area 384 wide and 262 high with a bar 20 high gives {0, 242, 384, 20}.
        if (c.kind == ControlKind::StatusBar)  // along the bottom of the client area, at its own height
            expected = {0, static_cast<int>(client.bottom) - c.height, static_cast<int>(client.right), c.height};
        EXPECT_EQ(placeOf(made), expected) << c.name << ": " << show(placeOf(made));
        // The tab stop bit must match takesFocus both ways: present when it takes focus, absent
        // when it does not.
        EXPECT_EQ((GetWindowLongW(made, GWL_STYLE) & WS_TABSTOP) != 0, c.takesFocus) << c.name;
        // IsWindowVisible of a child is false while its parent is hidden, so this only bites once
        // the window is shown; the next check reads the child's own WS_VISIBLE bit, which does not
        // depend on the parent.
        EXPECT_TRUE(IsWindowVisible(made) || !IsWindowVisible(w)) << c.name;
        EXPECT_TRUE(GetWindowLongW(made, GWL_STYLE) & WS_VISIBLE) << c.name;
    }

    const NativeKind kinds[] = {
        {"框", "Button", BS_GROUPBOX},
        {"勾", "Button", BS_AUTOCHECKBOX},
        {"钮", "Button", BS_PUSHBUTTON},
        {"链", "Static", SS_NOTIFY},
        {"列", "ListBox", LBS_NOTIFY},
        {"表", "SysListView32", LVS_REPORT | LVS_OWNERDATA},
        {"栏", "msctls_statusbar32", 0},
    };
    for (const NativeKind& k : kinds) {
        HWND made = hwndOf(*window, k.control);
        EXPECT_EQ(className(made), k.className) << k.control;
        // Masking both sides lets the control carry extra style bits but requires every listed
        // one.
        EXPECT_EQ(GetWindowLongW(made, GWL_STYLE) & k.style, k.style) << k.control;
    }
    // Button types are values inside BS_TYPEMASK, not separate bits, so the row check above would
    // also pass for other types sharing those bits; the whole type field is compared here.
    EXPECT_EQ(GetWindowLongW(hwndOf(*window, "勾"), GWL_STYLE) & BS_TYPEMASK, BS_AUTOCHECKBOX);
    EXPECT_EQ(windowText(hwndOf(*window, "框")), "设置");
    EXPECT_EQ(windowText(hwndOf(*window, "勾")), "打开");
    EXPECT_EQ(windowText(hwndOf(*window, "钮")), "添加");
    EXPECT_EQ(windowText(hwndOf(*window, "链")), "说明");

    // Expected style: a sizing frame, a minimise box and the system menu, with the maximise box
    // cleared.
    EXPECT_TRUE(centred(*window)) << show(window->geometry(""));
    const LONG style = GetWindowLongW(w, GWL_STYLE);
    EXPECT_EQ(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU),
              WS_THICKFRAME | WS_MINIMIZEBOX | WS_SYSMENU);
}

// Turning off sizing and the minimise button leaves only the system menu with its close button,
// and the outer size stays the form's 400 by 300.
TEST_F(Win32ToolkitTest, AFixedWindowHasNoSizingFrameAndOnlyTheCloseButton) {
    FormSpec form = sampleForm();
    form.sizeable = false;
    form.minimiseButton = false;
    auto window = toolkit.loadWindow(form, {});
    const LONG style = GetWindowLongW(native(*window).hwnd(), GWL_STYLE);
    EXPECT_EQ(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU), WS_SYSMENU);
    EXPECT_EQ(window->geometry("").width, 400);
    EXPECT_EQ(window->geometry("").height, 300);
}

// What the parent tells a control to draw with, asked as the control asks.
COLORREF textColourFor(HWND control, UINT message = WM_CTLCOLORSTATIC) {
    HDC dc = CreateCompatibleDC(nullptr);
    SetTextColor(dc, RGB(1, 2, 3));
    SendMessageW(GetParent(control), message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control));
    const COLORREF colour = GetTextColor(dc);
    DeleteDC(dc);
    return colour;
}

// Pixels of the control's own drawing in (about) the colour.
int pixelsOfColour(HWND control, COLORREF colour) {
    RECT r;
    GetClientRect(control, &r);
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, r.right, r.bottom);
    HGDIOBJ old = SelectObject(dc, bitmap);
    // Pixels the control leaves unpainted keep the button-face colour rather than the new bitmap's
    // contents.
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    SendMessageW(control, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
    int n = 0;
    for (int y = 0; y < r.bottom; ++y)
        for (int x = 0; x < r.right; ++x) {
            const COLORREF p = GetPixel(dc, x, y);
            n += std::abs(GetRValue(p) - GetRValue(colour)) < 60 && std::abs(GetGValue(p) - GetGValue(colour)) < 60 &&
                 std::abs(GetBValue(p) - GetBValue(colour)) < 60;
        }
    // The old bitmap goes back into the DC first, since a bitmap still selected into a DC cannot
    // be deleted.
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return n;
}

// Copies at most LF_FACESIZE - 1 characters into the zeroed LOGFONTW, so the face name stays
// terminated even when it is too long.
UniqueFont fontNamed(const std::wstring& face) {
    LOGFONTW font{};
    font.lfHeight = -12;
    font.lfCharSet = DEFAULT_CHARSET;
    wcsncpy(font.lfFaceName, face.c_str(), LF_FACESIZE - 1);
    return UniqueFont(CreateFontIndirectW(&font));
}

// The bytes of the "name" table of the font file a font resolves to.
std::string nameTableOf(HFONT font) {
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    const DWORD tag = 'n' | 'a' << 8 | 'm' << 16 | static_cast<DWORD>('e') << 24;
    std::string bytes;
    const DWORD size = GetFontData(dc, tag, 0, nullptr, 0);
    if (size != GDI_ERROR && size > 0) {
        bytes.resize(size);
        GetFontData(dc, tag, 0, bytes.data(), size);
    }
    SelectObject(dc, old);
    DeleteDC(dc);
    return bytes;
}

// Reads the replacement face the Wine registry key names for a face under the current user. Empty
// when the key or value is missing, is not a string, or does not fit the 64 wide characters of the
// buffer; size is in bytes, as RegGetValueW takes it.
std::wstring replacementFor(const wchar_t* face) {
    wchar_t value[64] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Fonts\\Replacements", face, RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS)
        return {};
    return value;
}

TEST_F(Win32ToolkitTest, LinkLabelsHaveTheirFontColourAndHandAndGroupCaptionsTheirColour) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    window->setVisible(true);
    HWND link = hwndOf(*window, "链");

    LOGFONTW font{};
    ASSERT_TRUE(GetObjectW(reinterpret_cast<HFONT>(SendMessageW(link, WM_GETFONT, 0, 0)), sizeof font, &font));
    // Standard accessor of the toolkit, built on the fixture's Win32Toolkit.
    EXPECT_EQ(font.lfHeight, -12);  // character height in pixels: 9 points at 96 dots per inch
    EXPECT_EQ(font.lfWeight, FW_NORMAL);
    EXPECT_TRUE(font.lfUnderline);
    EXPECT_EQ(font.lfCharSet, GB2312_CHARSET);
    EXPECT_EQ(std::wstring(font.lfFaceName), L"宋体");
    // The font really drawn with is SimSun's file, or that of the font the
    // system maps SimSun to: the same naming table as that font's.
    const std::wstring mapped = replacementFor(L"宋体");
    const std::string drawnWith = nameTableOf(reinterpret_cast<HFONT>(SendMessageW(link, WM_GETFONT, 0, 0)));
    EXPECT_FALSE(drawnWith.empty());
    EXPECT_EQ(drawnWith, nameTableOf(fontNamed(mapped.empty() ? L"SimSun" : mapped).get()));

    // The other controls use the system's message font.
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(hwndOf(*window, "勾"), WM_GETFONT, 0, 0)), toolkit.messageFont());
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(hwndOf(*window, "表"), WM_GETFONT, 0, 0)), toolkit.messageFont());

    // The label sits in the group box, which hands the colour question on.
    EXPECT_EQ(textColourFor(link), RGB(0xFF, 0, 0));
    EXPECT_EQ(textColourFor(hwndOf(*window, "框")), RGB(0, 0, 0xFF));
    // The sentinel colour is not expected here: the window answers the check box with the system's
    // window text colour.
    EXPECT_EQ(textColourFor(hwndOf(*window, "勾")), GetSysColor(COLOR_WINDOWTEXT)) << "check box text in the usual colour";
    EXPECT_GT(pixelsOfColour(link, RGB(0xFF, 0, 0)), 5) << "link text is not red";
    EXPECT_GT(pixelsOfColour(hwndOf(*window, "框"), RGB(0, 0, 0xFF)), 5) << "group caption is not blue";
    // The push button must show no red at all, so the red answer reaches only the controls that
    // ask for it.
    EXPECT_EQ(pixelsOfColour(hwndOf(*window, "钮"), RGB(0xFF, 0, 0)), 0);

    // An arrow is set first so that a hand afterwards can only come from the label's own
    // WM_SETCURSOR handling.
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    SendMessageW(link, WM_SETCURSOR, reinterpret_cast<WPARAM>(link), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_HAND));
}

// The clicks of every kind: the toolkit table.
TEST_F(Win32ToolkitTest, ALinkLabelTakesOnlyALeftPressAndReleaseOnItForAClick) {
    std::vector<std::string> clicks;
    FormEvents events;
    events.clicked["链"] = [&](Window&) { clicks.push_back("链"); };
    auto window = toolkit.loadWindow(sampleForm(), std::move(events));
    window->setVisible(true);
    HWND link = hwndOf(*window, "链");
    SendMessageW(link, WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(5, 5));
    SendMessageW(link, WM_RBUTTONUP, 0, MAKELPARAM(5, 5));
    SendMessageW(link, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    SendMessageW(link, WM_LBUTTONUP, 0, MAKELPARAM(100, 40));  // released off the label
    SendMessageW(link, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));     // a release without a press
    EXPECT_TRUE(clicks.empty());
    SendMessageW(link, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    SendMessageW(link, WM_LBUTTONUP, 0, MAKELPARAM(6, 6));
    EXPECT_EQ(clicks, (std::vector<std::string>{"链"}));
}

// What the list box keeps: the toolkit table. The native list box keeps
// its selection when asked for one past the end.
TEST_F(Win32ToolkitTest, AListBoxSelectionPastTheEndClearsTheNativeOne) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    Window& w = *window;
    // Three items sit at indexes 0 to 2, so index 3 is one past the end.
    for (const char* item : {"a.example", "b.example", "c.example"}) w.appendListItem("列", item);
    w.setListSelection("列", 2);
    w.setListSelection("列", 3);  // at the end: nothing selected
    EXPECT_EQ(w.listSelection("列"), -1);
    EXPECT_EQ(SendMessageW(hwndOf(w, "列"), LB_GETCURSEL, 0, 0), LB_ERR);
}

// The list view is an owner-data one (see the kinds table), so it fills this buffer by asking its
// owner for the cell. The buffer starts zeroed, so a cell the owner leaves unset reads as empty.
// narrow turns the UTF-16 text into the UTF-8 compared below.
std::string cellText(HWND list, int row, int column) {
    wchar_t buffer[512] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buffer;
    item.cchTextMax = 512;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return narrow(buffer);
}

// Asks only for the header's text (LVCF_TEXT) into a zeroed 64-character buffer, so a failed call
// reads as empty.
std::string headerText(HWND list, int column) {
    wchar_t buffer[64] = {};
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT;
    c.pszText = buffer;
    c.cchTextMax = 64;
    SendMessageW(list, LVM_GETCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&c));
    return narrow(buffer);
}

// The rows and column widths the report list keeps: the toolkit table.
// Here: what the native list view shows of them.
TEST_F(Win32ToolkitTest, ReportListShowsAppendedRowsUnderItsHeadersWithSettableColumnWidths) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    Window& w = *window;
    HWND list = hwndOf(w, "表");
    w.appendReportRow("表", {"9点5分3秒", "firefox", "已屏蔽"});
    // Two cells for three columns, so the third column of this row must read empty.
    w.appendReportRow("表", {"9点5分4秒", "curl"});
    // Four cells for three columns; the cell beyond the last column is not shown. The lone 0xFF
    // byte tests how text that is not UTF-8 is turned into wide text.
    w.appendReportRow("表", {"9点5分5秒", "a\xFF" "b", "已放行", "dropped"});
    toolkit.dispatchPendingEventsNow();  // the view learns the count once per pass of the loop
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 3);

    // What the list view itself shows, asked cell by cell.
    EXPECT_EQ(cellText(list, 0, 0), "9点5分3秒");
    EXPECT_EQ(cellText(list, 0, 2), "已屏蔽");
    EXPECT_EQ(cellText(list, 1, 2), "");
    // U+FFFD narrows back to its three UTF-8 bytes EF BF BD.
    EXPECT_EQ(cellText(list, 2, 1), "a\xEF\xBF\xBD" "b") << "a byte that is no UTF-8 shows as U+FFFD";
    EXPECT_EQ(headerText(list, 0), "时间");
    EXPECT_EQ(headerText(list, 1), "调用者");
    EXPECT_EQ(headerText(list, 2), "状态");

    w.setColumnWidth("表", 1, 123);
    EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0), 123);
}

// A column that names its widest text gets it whole: the list takes the
// message font at the largest size, from its own down, at which it fits.
struct ListFontCase {
    const char* name;
    const char* widestCell;
    int columnWidth;
    enum { MessageFont, LargestThatFits, Smallest } outcome;
};

// Parameterised over ListFontCase while keeping the fixture's toolkit and helpers.
class ReportListFont : public Win32ToolkitTest, public ::testing::WithParamInterface<ListFontCase> {};

TEST_P(ReportListFont, IsTheMessageFontOrTheLargestSmallerOneInWhichTheWidestTextFits) {
    const ListFontCase& c = GetParam();
    FormSpec form = sampleForm();
    ControlDescription* report = nullptr;
    // report points into the form's own control list, so changing its columns changes the form
    // loaded next.
    for (ControlDescription& described : form.controls)
        if (described.name == "表") report = &described;
    // Only the first column names a widest text; the second, 70 pixels wide, names none and so
    // cannot affect the font.
    report->columns = {{"时间", c.columnWidth, c.widestCell}, {"调用者", 70}};
    auto window = toolkit.loadWindow(form, {});
    const HFONT font = reinterpret_cast<HFONT>(SendMessageW(hwndOf(*window, "表"), WM_GETFONT, 0, 0));
    const testing::FontFigures message = testing::fontFigures(toolkit.messageFont());
    const testing::FontFigures figures = testing::fontFigures(font);
    // room is the width ReportListControl leaves for text inside a column of this width, the limit
    // the widest text must fit.
    const int room = ReportListControl::cellTextWidth(c.columnWidth);
    switch (c.outcome) {
    case ListFontCase::MessageFont:
        EXPECT_EQ(font, toolkit.messageFont());
        break;
    // Proves the font is the largest that fits. The message font must overflow, the chosen one
    // must fit, and the same face one pixel taller must overflow again. The taller font is made
    // here and deleted here.
    case ListFontCase::LargestThatFits: {
        ASSERT_GT(testing::textWidth(toolkit.messageFont(), c.widestCell), room) << "the case needs a narrower font";
        EXPECT_EQ(figures.face, message.face);
        EXPECT_LT(figures.height, message.height);
        EXPECT_LE(testing::textWidth(font, c.widestCell), room);
        HFONT larger = testing::fontOfHeight(font, figures.height + 1);
        EXPECT_GT(testing::textWidth(larger, c.widestCell), room);
        DeleteObject(larger);
        break;
    }
    // The floor holds even when nothing fits at it; the face stays that of the message font.
    case ListFontCase::Smallest:
        EXPECT_EQ(figures.face, message.face);
        EXPECT_EQ(figures.height, ReportListControl::SmallestFontHeight) << "no smaller, even where nothing fits";
        break;
    }
}

// Tiny column with no widest text: the message font. "9点" in 80 pixels already fits: the message
// font. A full time in 72 pixels needs a smaller size. The same time in 10 pixels fits at no size,
// so the floor applies. The last argument names each generated test after its case.
INSTANTIATE_TEST_SUITE_P(
    Columns, ReportListFont,
    ::testing::Values(ListFontCase{"NoWidestTextInATinyColumn", "", 10, ListFontCase::MessageFont},
                      ListFontCase{"ATextThatFitsAlready", "9点", 80, ListFontCase::MessageFont},
                      ListFontCase{"ATimeInSeventyTwoPixels", "23点59分59秒", 72,
                                   ListFontCase::LargestThatFits},
                      ListFontCase{"ATimeInTenPixels", "23点59分59秒", 10, ListFontCase::Smallest}),
    [](const auto& info) { return std::string(info.param.name); });

// showMinimised on a hidden window must both show it and minimise it, leaving it only as a task
// bar button.
TEST_F(Win32ToolkitTest, ShowingMinimisedPutsTheWindowOnTheTaskBarOnly) {
    std::vector<Placement> placements;
    FormEvents events;
    events.moved = [&](Window& w) { placements.push_back(w.placement()); };
    auto window = toolkit.loadWindow(sampleForm(), std::move(events));
    ASSERT_FALSE(window->isVisible());
    window->showMinimised();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(IsIconic(native(*window).hwnd()));
    EXPECT_EQ(window->placement(), Placement::Minimised);
    // The moved event comes later, through the message loop, so the test pumps until it arrives
    // instead of checking at once.
    ASSERT_TRUE(pumpUntil([&] { return !placements.empty(); }));
    EXPECT_EQ(placements.back(), Placement::Minimised);
    // The geometry reported while minimised is the window's normal 400 width, not the collapsed
    // size.
    EXPECT_EQ(window->geometry("").width, 400) << "it comes back at its normal size";
}

TEST_F(Win32ToolkitTest, ReportListKeepsAHundredThousandRowsAndShowsAnyOfThem) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    window->setVisible(true);
    // Odd rows get one caller and even rows the other, so row 54321 must show "firefox".
    for (int i = 0; i < 100000; ++i)
        window->appendReportRow("表", {std::to_string(i), i % 2 ? "firefox" : "curl", "已屏蔽"});
    EXPECT_EQ(window->reportRowCount("表"), 100000);
    HWND list = hwndOf(*window, "表");
    // The owner-data view learns the new row count only on a dispatch pass, so one is forced
    // before the count is read.
    toolkit.dispatchPendingEventsNow();
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 100000);
    EXPECT_EQ(cellText(list, 99999, 0), "99999");
    EXPECT_EQ(cellText(list, 54321, 1), "firefox");
    // LVM_ENSUREVISIBLE scrolls the last row into view; pumping lets the scroll settle before the
    // top index, expected to be above 99000, is read.
    SendMessageW(list, LVM_ENSUREVISIBLE, 99999, FALSE);
    pumpFor(50);
    EXPECT_GT(SendMessageW(list, LVM_GETTOPINDEX, 0, 0), 99000);
}

TEST_F(Win32ToolkitTest, StatusBarPartsTakeTheirWidthsTextsAndThePictureOfTheImageList) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    Window& w = *window;
    HWND bar = hwndOf(w, "栏");
    int edges[4] = {};
    // SB_GETPARTS returns the number of parts and fills in each part's right edge; the buffer has
    // room for four, so a third part would show up. Edges 120 and 180 mean parts 120 and 60 wide.
    ASSERT_EQ(SendMessageW(bar, SB_GETPARTS, 4, reinterpret_cast<LPARAM>(edges)), 2);
    EXPECT_EQ(edges[0], 120);
    EXPECT_EQ(edges[1], 180);

    // The texts the parts keep: the toolkit table. Here: what the bar shows.
    w.setStatusPartText("栏", 0, "当前软件版本V1.2 数据更新时间:2026-07-18");
    wchar_t shown[128] = {};
    SendMessageW(bar, SB_GETTEXTW, 0, reinterpret_cast<LPARAM>(shown));
    EXPECT_EQ(narrow(shown), "当前软件版本V1.2 数据更新时间:2026-07-18");
    // Part 2 lies past the bar's two parts; the call is made without any check that follows.
    w.setStatusPartText("栏", 2, "nowhere");

    // Widening part 0 to 400 moves part 1 along while keeping its 60 pixels: edges 400 and 460.
    w.setStatusPartWidth("栏", 0, 400);
    ASSERT_EQ(SendMessageW(bar, SB_GETPARTS, 4, reinterpret_cast<LPARAM>(edges)), 2);
    EXPECT_EQ(edges[0], 400);
    EXPECT_EQ(edges[1], 460);

    // The static_cast holds because 栏 is the form's status bar, whose control object is a
    // StatusBarControl.
    auto* status = static_cast<StatusBarControl*>(native(w).control("栏"));
    ASSERT_NE(status->imageList(), nullptr);
    EXPECT_EQ(ImageList_GetImageCount(status->imageList()), 1);
    int cx = 0, cy = 0;
    ImageList_GetIconSize(status->imageList(), &cx, &cy);
    EXPECT_EQ(cx, 16);
    EXPECT_EQ(cy, 16);
    EXPECT_NE(SendMessageW(bar, SB_GETICON, 0, 0), 0) << "part 0 shows the bulb";
    // The bulb's glass is yellow.
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 16, 16);
    HGDIOBJ old = SelectObject(dc, bitmap);
    RECT all{0, 0, 16, 16};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    ImageList_Draw(status->imageList(), 0, dc, 0, 0, ILD_NORMAL);
    const COLORREF glass = GetPixel(dc, 8, 5);
    const COLORREF corner = GetPixel(dc, 0, 15);
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    EXPECT_GT(GetRValue(glass), 200);
    EXPECT_GT(GetGValue(glass), 180);
    EXPECT_LT(GetBValue(glass), 80);
    EXPECT_EQ(corner, RGB(255, 255, 255)) << "the picture is transparent around the bulb";
}

// Its numbers, its new parent and its clicks: the toolkit table.
TEST_F(Win32ToolkitTest, AControlMovedIntoTheStatusBarStaysShownAndKeepsItsColour) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    Window& w = *window;
    // A control moved under the status bar keeps its WS_VISIBLE bit.
    w.setParent("钮", "栏");
    EXPECT_TRUE(GetWindowLongW(hwndOf(w, "钮"), GWL_STYLE) & WS_VISIBLE);
    w.setParent("链", "栏");
    // The link now asks the status bar for its colour, and still gets the window's red answer.
    EXPECT_EQ(textColourFor(hwndOf(w, "链")), RGB(0xFF, 0, 0)) << "the status bar hands the colour question on";
}

TEST_F(Win32ToolkitTest, ResizingRaisesSizeChangedWithTheOuterSizeAndKeepsTheStatusBarDocked) {
    std::vector<Rect> seen;
    FormEvents events;
    events.sizeChanged = [&](Window& w) { seen.push_back(w.geometry("")); };
    auto window = toolkit.loadWindow(sampleForm(), std::move(events));
    window->setVisible(true);
    // setWidth and setHeight on "" set the outer size, which sizeChanged then reports through
    // geometry("").
    window->setWidth("", 800);
    window->setHeight("", 600);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().width, 800);
    EXPECT_EQ(seen.back().height, 600);
    RECT client;
    GetClientRect(native(*window).hwnd(), &client);
    // After the resize the bar, 20 high, is again docked along the new client area's bottom.
    EXPECT_EQ(window->geometry("栏"), (Rect{0, static_cast<int>(client.bottom) - 20, static_cast<int>(client.right), 20}))
        << show(window->geometry("栏"));
    RECT outer;
    GetWindowRect(native(*window).hwnd(), &outer);
    EXPECT_EQ(outer.right - outer.left, 800);
    EXPECT_EQ(outer.bottom - outer.top, 600);
}

// What the created event may do: the toolkit table. A window closed in it
// has no native window left.
TEST_F(Win32ToolkitTest, AWindowClosedInItsCreatedEventHasNoNativeWindow) {
    FormSpec form = sampleForm();
    form.visibleAtCreation = true;
    FormEvents events;
    events.created = [](Window& w) { w.close(); };
    auto window = toolkit.loadWindow(form, std::move(events));
    EXPECT_TRUE(window->isClosed());
    EXPECT_EQ(native(*window).hwnd(), nullptr);
}

// messages are the mouse messages the notification area would send for one gesture, and events is
// how many tray events that gesture must raise.
struct TrayMouse {
    const char* name;
    std::vector<UINT> messages;
    std::size_t events;
};

class TrayIconEvents : public Win32ToolkitTest, public ::testing::WithParamInterface<TrayMouse> {};

// Each message is sent as the notification area sends it: the window's TrayMessage with the icon's
// id in wParam and the mouse message in lParam. The cases require one event per left release that
// follows a press or double-click, and none for right buttons, moves or a press left unreleased.
TEST_P(TrayIconEvents, EachLeftClickRaisesOneEvent) {
    std::vector<int> kinds;
    FormEvents events;
    events.trayIconEvent = [&](Window&, int kind) { kinds.push_back(kind); };
    auto window = toolkit.loadWindow(sampleForm(), std::move(events));
    window->showTrayIcon(trayIconBytes(), "广告屏蔽器正在运行中");
    for (UINT mouse : GetParam().messages)
        SendMessageW(native(*window).hwnd(), Win32Window::TrayMessage, NotificationIcon::Id, mouse);
    EXPECT_EQ(kinds.size(), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Mouse, TrayIconEvents,
    ::testing::Values(TrayMouse{"Click", {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP}, 1},
                      TrayMouse{"DoubleClick", {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}, 2},
                      TrayMouse{"RightClick", {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU}, 0},
                      TrayMouse{"PressOnly", {WM_LBUTTONDOWN, WM_MOUSEMOVE}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing is asked of the notification area before showTrayIcon, and afterwards the icon must be
// shown with its tooltip and a 16 by 16 picture.
TEST_F(Win32ToolkitTest, TheTrayIconTakesTheIcoPictureAndTheTooltip) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    const NotificationIcon& tray = native(*window).notificationIcon();
    EXPECT_FALSE(tray.wasAsked());
    window->showTrayIcon(trayIconBytes(), "广告屏蔽器正在运行中");
    EXPECT_TRUE(tray.isShown()) << "the notification area refused the icon";
    EXPECT_EQ(tray.tooltip(), "广告屏蔽器正在运行中");
    ICONINFO info{};
    // GetIconInfo hands back copies of the colour and mask bitmaps that the caller must delete,
    // done just below.
    ASSERT_TRUE(GetIconInfo(tray.icon(), &info));
    BITMAP colour{};
    GetObjectW(info.hbmColor, sizeof colour, &colour);
    EXPECT_EQ(colour.bmWidth, 16);
    EXPECT_EQ(colour.bmHeight, 16);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);

    // The notification area made anew (the shell restarted) has lost the
    // icon: it is put in again. (Changing nothing of an icon succeeds only
    // where the shell has it.)
    NOTIFYICONDATAW probe{};
    probe.cbSize = sizeof probe;
    probe.hWnd = native(*window).hwnd();
    probe.uID = NotificationIcon::Id;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &probe));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &probe));
    SendMessageW(native(*window).hwnd(), toolkit.taskbarCreatedMessage(), 0, 0);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &probe)) << "not put in again";
    EXPECT_TRUE(tray.isShown());

    // Bytes that are no icon: the system's default picture stands in.
    window->showTrayIcon("not an icon", "广告屏蔽器正在运行中");
    EXPECT_EQ(tray.icon(), LoadIconW(nullptr, IDI_APPLICATION));
    EXPECT_TRUE(tray.isShown());
    // Closing the window removes the tray icon.
    window->close();
    EXPECT_FALSE(tray.isShown()) << "closing the window takes the icon away";
}

// bytes is the candidate ICO data, and isIcon says whether iconFromIcoBytes must give an icon for
// it.
struct IcoCase {
    const char* name;
    std::string bytes;
    bool isIcon;
};

// Copies the program's icon bytes and overwrites one byte; at must lie inside the copy.
std::string damaged(std::size_t at, char value) {
    std::string bytes = trayIconBytes();
    bytes[at] = value;
    return bytes;
}

class IcoBytes : public ::testing::TestWithParam<IcoCase> {};

// Asked at 16 pixels, as the tray uses; the result is tested only for being present.
TEST_P(IcoBytes, GiveAnIconOnlyWhenWhole) {
    EXPECT_EQ(static_cast<bool>(iconFromIcoBytes(GetParam().bytes, 16)), GetParam().isIcon);
}

// In the ICO layout, bytes 2 and 3 give the type (2 marks a cursor) and bytes 4 and 5 the image
// count. The first 16-byte directory entry follows at byte 6, so 22 bytes hold the header and that
// entry and no image. Byte 19 is the second-lowest byte of that entry's image offset, so 0x40
// there makes the offset at least 16384.
INSTANTIATE_TEST_SUITE_P(
    Cases, IcoBytes,
    ::testing::Values(IcoCase{"TheProgramsIcon", trayIconBytes(), true},
                      IcoCase{"Empty", "", false},
                      IcoCase{"CutShort", trayIconBytes().substr(0, 600), false},
                      IcoCase{"OnlyTheDirectory", trayIconBytes().substr(0, 22), false},
                      IcoCase{"ACursorFile", damaged(2, 2), false},
                      IcoCase{"NoImages", damaged(4, 0), false},
                      IcoCase{"OffsetPastTheEnd", damaged(19, 0x40), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Win32ToolkitTest, MinimisingRaisesMovedWithTheMinimisedPlacementAfterwards) {
    std::vector<Placement> placements;
    FormEvents events;
    events.moved = [&](Window& w) { placements.push_back(w.placement()); };
    auto window = toolkit.loadWindow(sampleForm(), std::move(events));
    window->setVisible(true);
    // Pumping drains the moved events raised while showing, so only those from minimising are
    // recorded.
    pumpFor(50);
    placements.clear();
    ShowWindow(native(*window).hwnd(), SW_MINIMIZE);
    // ShowWindow sends its messages synchronously, yet the moved event must not be raised inside
    // it; it is deferred until the loop runs.
    EXPECT_TRUE(placements.empty()) << "raised in the middle of minimising";
    ASSERT_TRUE(pumpUntil([&] { return !placements.empty(); }));
    EXPECT_EQ(placements.back(), Placement::Minimised);
    EXPECT_EQ(window->geometry("").width, 400) << "a minimised window tells its normal size";

    // Hiding a minimised window keeps its minimised placement. restoreAndCentre then brings it
    // back normal, at 400 by 300, centred in the work area.
    window->setVisible(false);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->placement(), Placement::Minimised);
    window->setVisible(true);
    window->restoreAndCentre();
    EXPECT_EQ(window->placement(), Placement::Normal);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(centred(*window));
    EXPECT_EQ(window->geometry("").width, 400);
    EXPECT_EQ(window->geometry("").height, 300);
}

TEST_F(Win32ToolkitTest, EscClosesAWindowThatAsksForItAndEndsItsLoop) {
    // The same Esc is tried with and without closeOnEsc. The window closes only when the form
    // asks, and the key is sent to a child list box, not the window itself.
    for (bool closeOnEsc : {false, true}) {
        FormSpec form = sampleForm();
        form.closeOnEsc = closeOnEsc;
        auto window = toolkit.loadWindow(form, {});
        window->setVisible(true);
        HWND list = hwndOf(*window, "列");
        SetFocus(list);
        // lParam carries a repeat count of 1 and scan code 1; on the key-up, bits 30 and 31 mark
        // the previous state and the release.
        PostMessageW(list, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
        PostMessageW(list, WM_KEYUP, VK_ESCAPE, 0xC0010001);
        toolkit.dispatchPendingEventsNow();
        EXPECT_EQ(window->isClosed(), closeOnEsc);
        // The loop returns because the window is already closed; the false case ends with
        // window->close() instead.
        if (closeOnEsc) toolkit.runEventLoop(*window);  // returns: the window is gone
        window->close();
    }
}

TEST_F(Win32ToolkitTest, ClosingTheWindowEndsTheEventLoop) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    window->setVisible(true);
    // Posted, not sent, so it is dispatched by runEventLoop; the loop returns only after the close
    // has destroyed the native window.
    PostMessageW(native(*window).hwnd(), WM_CLOSE, 0, 0);  // as the close button does
    toolkit.runEventLoop(*window);
    EXPECT_TRUE(window->isClosed());
    EXPECT_FALSE(IsWindow(native(*window).hwnd()));
}

TEST_F(Win32ToolkitTest, AModalWindowRunsUntilClosedOverItsDisabledOwner) {
    auto owner = toolkit.loadWindow(sampleForm(), {});
    owner->setVisible(true);
    HWND ownerHwnd = native(*owner).hwnd();
    FormSpec form = sampleForm();
    form.caption = "模态";
    form.visibleAtCreation = true;
    form.sizeable = false;
    bool seen = false;
    FormEvents events;
    events.created = [&](Window& w) { w.appendListItem("列", "loaded"); };
    // Runs when a top-level window captioned "模态" appears. By then the created event has added one
    // list item, and the modal loop is running with the owner disabled.
    whenWindowShown("模态", [&](HWND modal) {
        seen = true;
        EXPECT_FALSE(IsWindowEnabled(ownerHwnd)) << "the owner still takes input";
        EXPECT_EQ(GetWindow(modal, GW_OWNER), ownerHwnd);
        EXPECT_TRUE(GetWindowLongW(modal, GWL_EXSTYLE) & WS_EX_APPWINDOW) << "no task bar button";
        HWND list = FindWindowExW(modal, nullptr, L"ListBox", nullptr);
        EXPECT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 1);
        // Posting WM_CLOSE ends the modal loop, so loadModal below returns.
        PostMessageW(modal, WM_CLOSE, 0, 0);
    });
    // Blocks until the modal window closes; afterwards the owner is enabled again and still open.
    toolkit.loadModal(form, std::move(events), *owner);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(IsWindowEnabled(ownerHwnd));
    EXPECT_EQ(testing::findTopLevel("模态"), nullptr);
    EXPECT_FALSE(owner->isClosed());
}

TEST_F(Win32ToolkitTest, MessageBoxHasTheTitleTextAndOnlyAnOkButtonAndNoIcon) {
    auto owner = toolkit.loadWindow(sampleForm(), {});
    owner->setVisible(true);
    testing::MessageBoxContent content;
    HWND boxOwner = nullptr;
    // Runs on the box's appearance: reads its text, buttons and icon, records its owner, then
    // presses OK so messageBox returns.
    whenDialogShown("提示", [&](HWND box) {
        content = readMessageBox(box);
        boxOwner = GetWindow(box, GW_OWNER);
        testing::pressButton(box, IDOK);
    });
    toolkit.messageBox("第一行\r\n第二行", "提示");
    EXPECT_EQ(content.text, "第一行\r\n第二行");
    EXPECT_EQ(content.buttons, std::vector<int>{IDOK});
    EXPECT_FALSE(content.hasIcon);
    // The box's owner is the active window, here the shown sample window, though messageBox is
    // given no window.
    EXPECT_EQ(boxOwner, native(*owner).hwnd()) << "the box goes over the active window";
}

// Three rounds. OK gives the edited text. Cancel leaves text as it was even though the edit was
// changed. OK on an emptied edit gives the empty string.
TEST_F(Win32ToolkitTest, InputBoxGivesTheTextOnOkAndKeepsItOnCancel) {
    std::string prompt, initial;
    whenDialogShown("输入需要屏蔽的网站", [&](HWND box) {
        // The prompt and the edit are found by the toolkit's own dialog item ids, and the edit
        // starts with the text passed in.
        prompt = windowText(GetDlgItem(box, Win32Toolkit::InputPromptId));
        initial = windowText(GetDlgItem(box, Win32Toolkit::InputEditId));
        SetWindowTextW(GetDlgItem(box, Win32Toolkit::InputEditId), L"新.example");
        testing::pressButton(box, IDOK);
    });
    std::string text = "old.example";
    EXPECT_TRUE(toolkit.inputBox("输入需要屏蔽的网站 \r\n例如：*.x.example", "输入需要屏蔽的网站", text));
    EXPECT_EQ(text, "新.example");
    EXPECT_EQ(prompt, "输入需要屏蔽的网站 \r\n例如：*.x.example");
    EXPECT_EQ(initial, "old.example");

    whenDialogShown("t", [&](HWND box) {
        SetWindowTextW(GetDlgItem(box, Win32Toolkit::InputEditId), L"typed");
        testing::pressButton(box, IDCANCEL);
    });
    EXPECT_FALSE(toolkit.inputBox("p", "t", text));
    EXPECT_EQ(text, "新.example");

    whenDialogShown("t", [&](HWND box) {
        SetWindowTextW(GetDlgItem(box, Win32Toolkit::InputEditId), L"");
        testing::pressButton(box, IDOK);
    });
    EXPECT_TRUE(toolkit.inputBox("p", "t", text));
    EXPECT_EQ(text, "") << "an emptied box, confirmed, gives the empty text";
}

TEST_F(Win32ToolkitTest, PostedFunctionsRunOnTheGuiThreadInOrderAlsoInsideAMessageBox) {
    std::vector<int> order;
    std::vector<DWORD> threads;
    // The worker posts three functions and is joined before any pumping. All three are queued, and
    // none can run until this thread pumps.
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            toolkit.postToGuiThread([&, i] {
                order.push_back(i);
                threads.push_back(GetCurrentThreadId());
            });
    });
    worker.join();
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(pumpUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // Each function ran on the thread that pumps, this test's thread, not on the worker.
    EXPECT_EQ(threads, (std::vector<DWORD>(3, GetCurrentThreadId())));

    // A box's own loop runs them too: packets handed over this way are not
    // held up by a box waiting for OK.
    bool ranInBox = false;
    // The posted function presses OK from inside the box's modal loop. messageBox returns only if
    // that loop runs functions posted from other threads.
    whenDialogShown("Orvandel", [&](HWND box) {
        std::thread([&, box] {
            toolkit.postToGuiThread([&, box] {
                ranInBox = true;
                testing::pressButton(box, IDOK);
            });
        }).join();
    });
    toolkit.messageBox("x", "Orvandel");
    EXPECT_TRUE(ranInBox);
}

// A fake clock for the toolkit's tickCount hook. It is a plain function, so its value lives in a
// global rather than a capture.
ULONGLONG drivenTicks = 0;
ULONGLONG WINAPI drivenTickCount() { return drivenTicks; }

// A call within the spacing of the last dispatch only reads the clock; the
// first call once the spacing has passed dispatches what waits.
TEST_F(Win32ToolkitTest, ProcessingPendingEventsDispatchesOncePerSpacing) {
    // With spacing S: dispatchPendingEventsNow at 1000000 starts the count. At 1000000 + S - 1
    // processPendingEvents runs nothing, and at 1000000 + S it runs the posted function. The next
    // window counts from that dispatch, to 1000000 + 2S.
    drivenTicks = 1000000;
    toolkit.tickCount = drivenTickCount;
    toolkit.dispatchPendingEventsNow();
    bool ran = false;
    toolkit.postToGuiThread([&] { ran = true; });
    drivenTicks += Win32Toolkit::DispatchSpacingMs - 1;
    toolkit.processPendingEvents();
    EXPECT_FALSE(ran);
    drivenTicks += 1;
    toolkit.processPendingEvents();
    EXPECT_TRUE(ran);

    // The next spacing counts from that dispatch.
    ran = false;
    toolkit.postToGuiThread([&] { ran = true; });
    drivenTicks += Win32Toolkit::DispatchSpacingMs - 1;
    toolkit.processPendingEvents();
    EXPECT_FALSE(ran);
    drivenTicks += 1;
    toolkit.processPendingEvents();
    EXPECT_TRUE(ran);
    // Puts the real clock back before the toolkit is destroyed.
    toolkit.tickCount = ::GetTickCount64;
}

TEST_F(Win32ToolkitTest, AWatchedHandleCallsBackOnTheGuiThreadUntilUnwatched) {
    // A manual-reset event stays signalled until reset, so the callback resets it first; otherwise
    // each pass of the loop would find it readable again.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int calls = 0;
    std::vector<DWORD> threads;
    toolkit.watchReadable(reinterpret_cast<std::intptr_t>(event), [&] {
        ResetEvent(event);
        threads.push_back(GetCurrentThreadId());
        // Unwatching from inside its own callback must end the calls: the third SetEvent below
        // raises none.
        if (++calls == 2) toolkit.unwatchReadable(reinterpret_cast<std::intptr_t>(event));  // from inside its own call
    });
    // Signalled from another thread, yet both callbacks run on this thread, which pumps.
    std::thread([&] { SetEvent(event); }).join();
    ASSERT_TRUE(pumpUntil([&] { return calls == 1; }));
    SetEvent(event);
    ASSERT_TRUE(pumpUntil([&] { return calls == 2; }));
    SetEvent(event);
    pumpFor(100);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(threads, (std::vector<DWORD>(2, GetCurrentThreadId())));

    // Unwatched while signalled, before the call could run: no call.
    ResetEvent(event);
    int late = 0;
    toolkit.watchReadable(reinterpret_cast<std::intptr_t>(event), [&] { ++late; });
    SetEvent(event);
    Sleep(50);
    toolkit.unwatchReadable(reinterpret_cast<std::intptr_t>(event));
    pumpFor(100);
    EXPECT_EQ(late, 0);
    CloseHandle(event);
}

}  // namespace
}  // namespace tarnwick

// ---- the toolkit table, against the Win32 toolkit

namespace tarnwick::testing {
namespace {

// Does as the user does with messages to the native controls, and pumps
// the GUI thread's messages while it waits.
class Win32Driver : public ToolkitDriver {
public:
    // The table's tests all use this driver's one Win32Toolkit.
    Toolkit& toolkit() override { return toolkit_; }
    // "" means the control sits directly in the window, a name means another named control holds
    // it, and "?" means the control has no window or its parent is not a named control.
    std::string parentOf(Window& window, const std::string& control) override {
        Win32Window& native = nativeOf(window);
        HWND made = native.controlHwnd(control);
        if (!made) return "?";
        HWND parent = GetParent(made);
        if (parent == native.hwnd()) return "";
        const std::string name = native.controlName(parent);
        return name.empty() ? "?" : name;
    }
    // Along the bottom of the client area, at the bar's own height.
    std::optional<Rect> dockedPlace(Window& window, const std::string& bar) override {
        Win32Window& native = nativeOf(window);
        RECT client{}, own{};
        GetClientRect(native.hwnd(), &client);
        GetWindowRect(native.controlHwnd(bar), &own);
        const int height = static_cast<int>(own.bottom - own.top);
        return Rect{0, static_cast<int>(client.bottom) - height, static_cast<int>(client.right), height};
    }
    // Link labels react to mouse press and release, not to BM_CLICK (see the link label test), so
    // they get a left press and release at (5, 5); other controls get BM_CLICK.
    void click(Window& window, const std::string& control) override {
        FormControl* made = nativeOf(window).control(control);
        ASSERT_NE(made, nullptr) << control;
        if (made->kind() == ControlKind::LinkLabel) {
            SendMessageW(made->hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
            SendMessageW(made->hwnd(), WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
        } else {
            SendMessageW(made->hwnd(), BM_CLICK, 0, 0);
        }
    }
    // Selects the row alone and gives the list the focus and the menu key,
    // as the system gives it: WM_CONTEXTMENU at (-1, -1). (Under Wine the
    // key's own WM_KEYDOWN and WM_KEYUP of VK_APPS on the list open
    // nothing.) Returns once the menu it opened has been answered and closed.
    void askRowMenu(Window& window, const std::string& control, int row) override {
        HWND list = nativeOf(window).controlHwnd(control);
        ASSERT_NE(list, nullptr) << control;
        toolkit_.dispatchPendingEventsNow();  // the view learns of appended rows
        // Item index -1 applies the cleared state to every row, so the chosen row ends up the only
        // one selected and focused.
        LVITEMW none{};
        none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
        LVITEMW chosen{};
        chosen.stateMask = chosen.state = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&chosen));
        SetFocus(list);
        // The DWORD -1 sets both packed 16-bit coordinates to -1, the position the system gives
        // for a menu opened from the keyboard.
        const LPARAM fromKeyboard = static_cast<LPARAM>(static_cast<DWORD>(-1));
        SendMessageW(list, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(list), fromKeyboard);  // returns when closed
        // asked_ counts answers armed and *answered_ counts menus that appeared, so a shortfall
        // means a menu never came up.
        EXPECT_EQ(*answered_, asked_) << "no menu came up";
        EXPECT_EQ(ownPopupMenu(), nullptr) << "the menu stayed open";
    }
    // Moves the highlight to the item with the arrow keys, from wherever
    // the menu put it, and takes it with Enter; or closes it with Esc.
    void answerNextMenu(int index) override {
        ++asked_;
        WhenShown::wait(
            ownPopupMenu,
            [answered = answered_, index](HWND menu) {
                ++*answered;
                if (index < 0) {
                    PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
                    return;
                }
                HMENU items = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
                const int count = GetMenuItemCount(items);
                // An index beyond the menu fails the test and closes the menu with Esc, so
                // askRowMenu is not left blocked.
                if (index >= count) {
                    ADD_FAILURE() << "the menu has " << count << " items, no item " << index;
                    PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
                    return;
                }
                int highlighted = -1;
                for (int i = 0; i < count; ++i)
                    if (GetMenuState(items, static_cast<UINT>(i), MF_BYPOSITION) & MF_HILITE) highlighted = i;
                for (int i = highlighted; i != index; i = (i + 1) % count) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
                PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
            },
            "a popup menu");
    }
    std::string clipboardText() override { return testing::clipboardText(); }
    // Pumps for at most 60 seconds before giving up.
    bool waitUntil(const std::function<bool()>& done) override { return pumpUntil(done, 60000); }
    void waitFor(int milliseconds) override { pumpFor(static_cast<DWORD>(milliseconds)); }

private:
    static Win32Window& nativeOf(Window& window) { return static_cast<Win32Window&>(window); }

    Win32Toolkit toolkit_;
    // Menus answerNextMenu has armed, compared with *answered_ after each askRowMenu.
    int asked_ = 0;
    // Shared with the answer waiting for its menu, which may outlive the driver.
    std::shared_ptr<int> answered_ = std::make_shared<int>(0);
};

// Runs the shared toolkit table suite once, with a factory that makes a fresh Win32 driver for
// each test; oneDriverName gives the instantiation's test names.
INSTANTIATE_TEST_SUITE_P(Win32, ToolkitTable, ::testing::Values([]() -> std::unique_ptr<ToolkitDriver> {
                             return std::make_unique<Win32Driver>();
                         }),
                         oneDriverName);

}  // namespace
}  // namespace tarnwick::testing
