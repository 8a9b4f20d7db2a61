// The whole program on the Win32 toolkit: the real forms and window logic,
// the Windows services working in a temporary folder and a registry key of
// the test's own, an in-memory interceptor. Last, the built tarnwick.exe
// itself (its interception through the packet driver is tested in
// tests/platform/win32/windivert).

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "../win32_test_support.h"
#include "app/program.h"
#include "app/startup.h"
#include "ui/tray_icon.h"
#include "data/list_codec.h"
#include "platform/memory/memory_interceptor.h"
#include "platform/win32/logon_task.h"
#include "platform/win32/run_key.h"
#include "platform/win32/toolkit/win32_toolkit.h"
#include "platform/win32/toolkit/win32_window.h"
#include "platform/win32/instance_mutex.h"
#include "platform/win32/win32_os_services.h"
#include "platform/win32/win32_processes.h"
#include "toolkit_test_support.h"
#include "ui/forms.h"
#include "ui/rules_window.h"

namespace tarnwick {
namespace {

using testing::className;
using testing::clipboardText;
using testing::ownPopupMenu;
using testing::placeOf;
using testing::pumpFor;
using testing::pumpUntil;
using testing::readMessageBox;
using testing::TempFolder;
using testing::whenDialogShown;
using testing::whenWindowShown;
using testing::windowText;

constexpr const char* Site = "http://maker.test";
constexpr const char* RulesCaption = "自定义网站过滤规则";

// The Windows services with the program's place moved into a temporary
// folder and web addresses recorded instead of opened. The instance lock is
// the real one, of this test program's file name.
class PlacedServices : public Win32OsServices {
public:
    // Passes the options on untouched to the real services and keeps only the folder, so the
    // arguments, run key path, program check and GUI-thread posting all come from the fixture's
    // start().
    PlacedServices(std::string directory, Win32OsServicesOptions options)
        : Win32OsServices(std::move(options)), directory_(std::move(directory)) {}
    // The tests read Config.ini, quenmira.db, white.db and black.db from this folder, so the
    // program is expected to place its files under whatever this returns.
    std::string programDirectory() override { return directory_; }
    // Records instead of launching a browser: MakerLinks compares this list with the one address a
    // click should open, and the second-instance test expects it to stay empty.
    void openWebAddress(const std::string& address) override { opened.push_back(address); }

    std::vector<std::string> opened;

private:
    std::string directory_;
};

// The smallest HTTP request that carries a Host header; for example getRequest("bad.example") is
// blocked by the "bad.example" entry that SetUp writes into quenmira.db.
std::string getRequest(const std::string& host) { return "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; }

// Formats a rectangle as "left,top widthxheight", e.g. "0,242 550x20", only so that a failed
// comparison shows the place the control really got.
std::string show(const Rect& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

bool sameRect(const Rect& a, const Rect& b) {
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

// Asks the control's parent how it colours the control's text: a WM_CTLCOLORSTATIC handler sets
// the text colour on the DC it is handed. The DC starts at RGB(1, 2, 3), so a parent that leaves
// it alone reads back as that value and the comparison fails.
COLORREF textColourFor(HWND control) {
    HDC dc = CreateCompatibleDC(nullptr);
    SetTextColor(dc, RGB(1, 2, 3));
    // Sent rather than posted, so the parent's handler has run before GetTextColor reads the DC
    // back.
    SendMessageW(GetParent(control), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                 reinterpret_cast<LPARAM>(control));
    const COLORREF colour = GetTextColor(dc);
    DeleteDC(dc);
    return colour;
}

// Splits a 0xRRGGBB value into its three bytes for RGB, which stores them as 0x00BBGGRR; e.g.
// 0x0000FF becomes RGB(0, 0, 255), a pure blue.
COLORREF colourRef(std::uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// BM_CLICK presses and releases the button, and its command handler runs before SendMessageW
// returns; a dialog the handler opens must therefore be answered by a handler armed beforehand.
void click(HWND control) { SendMessageW(control, BM_CLICK, 0, 0); }

// The release of the left button over a link label, after its press.
void clickLink(HWND label) {
    // Both messages use client point (3, 3), inside the label; the press comes first because a
    // release alone is not a click.
    SendMessageW(label, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(3, 3));
    SendMessageW(label, WM_LBUTTONUP, 0, MAKELPARAM(3, 3));
}

bool centred(Window& window) {
    // The work area leaves out the task bar, and the centring uses integer division: a
    // 1024-pixel-wide work area at left 0 and a 566-wide window give left (1024 - 566) / 2 = 229.
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // The empty control name stands for the window itself, here and in every geometry, setWidth
    // and setLeft call below.
    const Rect outer = window.geometry("");
    return outer.left == work.left + (work.right - work.left - outer.width) / 2 &&
           outer.top == work.top + (work.bottom - work.top - outer.height) / 2;
}

// --- the forms as built ----------------------------------------------------------

struct FormCase {
    const char* name;
    // Builds the form afresh for each run, so no case shares a FormSpec with another.
    FormSpec (*make)();
    // The exact set of the four style bits the window must carry: RulesWindow has only WS_SYSMENU,
    // so it cannot be resized, minimised or maximised.
    LONG frame;  // sizing frame and title bar buttons
};

// Each FormCase is loaded on a toolkit of its own, with no program behind the window.
class FormAtCreation : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormAtCreation, EveryControlSitsWhereTheFormSaysWithItsCaptionFontAndColour) {
    Win32Toolkit toolkit;
    const FormSpec form = GetParam().make();
    // Loaded with no handlers ({}), so only creation is checked: sizes, captions, styles, fonts
    // and colours.
    auto window = toolkit.loadWindow(form, {});
    // The cast presumes the toolkit hands back a Win32Window; the checks below need its native
    // handles.
    auto& native = static_cast<Win32Window&>(*window);
    HWND w = native.hwnd();
    RECT outer;
    // The window rectangle includes frame and title bar, which is what the form's width and height
    // describe.
    GetWindowRect(w, &outer);
    EXPECT_EQ(outer.right - outer.left, form.width);
    EXPECT_EQ(outer.bottom - outer.top, form.height);
    EXPECT_EQ(windowText(w), form.caption);
    EXPECT_EQ(GetWindowLongW(w, GWL_STYLE) & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU),
              GetParam().frame);
    EXPECT_TRUE(centred(*window));

    RECT client;
    GetClientRect(w, &client);
    for (const ControlDescription& c : form.controls) {
        HWND made = native.controlHwnd(c.name);
        // Timers and the interception control have no window of their own, so they are skipped
        // before the null check.
        if (c.kind == ControlKind::Timer || c.kind == ControlKind::InterceptionControl) continue;
        ASSERT_NE(made, nullptr) << c.name;
        Rect expected{c.left, c.top, c.width, c.height};
        // The status bar does not sit at its described place but spans the client area's bottom
        // edge: with a 550x262 client and height 20 it is 0,242 550x20.
        if (c.kind == ControlKind::StatusBar)
            expected = {0, static_cast<int>(client.bottom) - c.height, static_cast<int>(client.right), c.height};
        EXPECT_TRUE(sameRect(placeOf(made), expected)) << c.name << ": " << show(placeOf(made));
        // A control that names a parent lives inside that control's window, as the main window's
        // link labels live inside the status bar; the others are children of the window itself.
        EXPECT_EQ(GetParent(made), c.parent.empty() ? w : native.controlHwnd(c.parent)) << c.name;
        // Report lists, status bars and list boxes do not hold their caption as window text, so
        // only the other kinds are compared.
        if (c.kind != ControlKind::ReportListView && c.kind != ControlKind::StatusBar &&
            c.kind != ControlKind::ListBox) {
            EXPECT_EQ(windowText(made), c.caption) << c.name;
        }
        // takesFocus decides WS_TABSTOP both ways: a control without it must not be reachable with
        // Tab.
        EXPECT_EQ((GetWindowLongW(made, GWL_STYLE) & WS_TABSTOP) != 0, c.takesFocus) << c.name;
        EXPECT_TRUE(GetWindowLongW(made, GWL_STYLE) & WS_VISIBLE) << c.name;

        const HFONT font = reinterpret_cast<HFONT>(SendMessageW(made, WM_GETFONT, 0, 0));
        // A report list with any column that names its widest cell gets a font sized to that text
        // instead of the shared message font.
        const bool fitted = std::any_of(c.columns.begin(), c.columns.end(),
                                        [](const ColumnSpec& column) { return !column.widestCell.empty(); });
        if (fitted) {
            // The widest text a column names fits it whole, in the message
            // font or the same face made smaller.
            EXPECT_EQ(testing::fontFigures(font).face, testing::fontFigures(toolkit.messageFont()).face) << c.name;
            for (const ColumnSpec& column : c.columns) {
                if (column.widestCell.empty()) continue;
                // cellTextWidth turns a column width into the room the list leaves for text, so
                // the widest text must fit without being cut short.
                EXPECT_LE(testing::textWidth(font, column.widestCell), ReportListControl::cellTextWidth(column.width))
                    << c.name << " " << column.header;
                // The font that fits is the largest.
                if (font != toolkit.messageFont()) {
                    // If the font was shrunk, a font one unit taller must no longer fit, which
                    // shows that the largest fitting height was picked; fontOfHeight creates a new
                    // font, deleted just below.
                    HFONT larger = testing::fontOfHeight(font, testing::fontFigures(font).height + 1);
                    EXPECT_GT(testing::textWidth(larger, column.widestCell),
                              ReportListControl::cellTextWidth(column.width))
                        << c.name << " " << column.header;
                    DeleteObject(larger);
                }
            }
        } else {
            // Comparison by handle: other controls must share the toolkit's very own HFONT, the
            // link font for linkFont controls and the message font for the rest.
            EXPECT_EQ(font, c.linkFont ? toolkit.linkFont() : toolkit.messageFont()) << c.name;
        }
        if (c.kind == ControlKind::LinkLabel || c.kind == ControlKind::GroupBox || c.kind == ControlKind::CheckBox) {
            // Without a textColour in the form, these kinds must fall back to the system
            // window-text colour, not to the sentinel the DC started with.
            EXPECT_EQ(textColourFor(made), c.textColour ? colourRef(*c.textColour) : GetSysColor(COLOR_WINDOWTEXT))
                << c.name;
        }
    }
}

// The cases are named after FormCase::name, and the main form gets Site, which reaches its caption
// and its links.
INSTANTIATE_TEST_SUITE_P(
    Forms, FormAtCreation,
    ::testing::Values(FormCase{"MainWindow", [] { return mainWindowForm(Site); },
                               WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU},
                      FormCase{"RulesWindow", rulesWindowForm, WS_SYSMENU}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the program -------------------------------------------------------------------

class Win32Program : public ::testing::Test {
protected:
    // The database holds three encoded parts joined by the literal "quenmira": the data date the
    // status bar shows, the blocked hosts separated by "|", and the path patterns.
    void SetUp() override {
        ListCodec codec;
        testing::putFile(dir / "quenmira.db", codec.encode("2026-04-01") + "quenmira" +
                                                  codec.encode("bad.example|tracker.com|") + "quenmira" +
                                                  codec.encode("/ads/$/banner"));
    }
    void TearDown() override {
        // The program holds references to the toolkit and the services, so it goes first; only
        // then are the logon task and the test's registry tree removed, so no run leaves them
        // behind.
        program.reset();
        os.reset();
        LogonTasks().remove(RunValueName);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, widen(runRoot).c_str());
    }

    void start(std::vector<std::string> arguments = {}) {
        // Every test builds its services and program the same way; arguments such as "/c" reach
        // the program as its command line.
        Win32OsServicesOptions options;
        options.arguments = std::move(arguments);
        options.runKeyPath = widen(runRoot + "\\Run");
        // Records each path the program asks about and answers with programRefusal, so a test
        // makes the check refuse by putting a reason there.
        options.programCheck = [this](const std::string& path) {
            checkedPrograms.push_back(path);
            return ProgramPlace{path, programRefusal};
        };
        // Work posted from other threads goes through the toolkit, so dispatchPendingEventsNow and
        // the message loop run it on the GUI thread.
        options.postToGuiThread = [this](std::function<void()> fn) { toolkit.postToGuiThread(std::move(fn)); };
        os = std::make_unique<PlacedServices>(dir.path(), std::move(options));
        ProgramOptions programOptions;
        programOptions.makerSite = Site;
        // The program makes its interceptor through this factory; the shared script lets tests
        // raise packets and count how many interceptors were created.
        program = std::make_unique<Program>(toolkit, *os, memoryInterceptorFactory(interceptor), programOptions);
        program->start();
        // Handles what start() queued, so a test sees the window and the log as they stand after
        // it.
        toolkit.dispatchPendingEventsNow();
    }

    Window& window() { return *program->mainWindow().window(); }
    Win32Window& native() { return static_cast<Win32Window&>(window()); }
    // With no name, controlHwnd gives the main window's own handle.
    HWND hwnd(const char* control = "") { return native().controlHwnd(control); }
    // fileBytes answers "<missing>" for a file that does not exist, so an absent Config.ini is
    // told apart from an empty one.
    std::string config() { return testing::fileBytes(dir / "Config.ini"); }

    // A file's custom list entries, decoded as the program reads them.
    std::vector<std::string> listFile(const char* name) {
        // Splits the file on CRLF, decodes each line with ListCodec and turns it from the file's
        // code page into the program's text with textFromFile. Empty lines are skipped, and a last
        // line without CRLF still counts: "X\r\nY" gives two entries. A missing file comes back as
        // the one entry "<missing>", unlike an empty list.
        ListCodec codec;
        std::vector<std::string> entries;
        const std::string text = testing::fileBytes(dir / name);
        if (text == "<missing>") return {"<missing>"};
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find("\r\n", at);
            if (end == std::string::npos) end = text.size();
            if (end > at) entries.push_back(os->textFromFile(codec.decode(text.substr(at, end - at))));
            // Past the last line this jumps beyond the text's end, which ends the loop.
            at = end + 2;
        }
        return entries;
    }

    TempFolder dir{"program"};
    // The process id makes the key unique to this run, so tests running side by side never share a
    // Run key.
    std::string runRoot = "SOFTWARE\\TarnwickProgramTest-" + std::to_string(GetCurrentProcessId());
    std::vector<std::string> checkedPrograms;
    std::string programRefusal;  // what the check of the program's place says
    // Declared before the services and the program, so it is destroyed after them.
    Win32Toolkit toolkit;
    std::shared_ptr<MemoryInterceptorScript> interceptor = std::make_shared<MemoryInterceptorScript>();
    std::unique_ptr<PlacedServices> os;
    std::unique_ptr<Program> program;
};

struct LayoutFigures {
    int width, height;
    // part0 is the right edge of the status bar's one part, column12 the width of both log columns
    // 1 and 2, and link4, link1 and link2 the left edges of those labels inside the status bar.
    int part0, group1, group2Width, group2Height, logWidth, logHeight, column12, link4, link1, link2;
};

class MainWindowLayout : public Win32Program, public ::testing::WithParamInterface<LayoutFigures> {};

TEST_P(MainWindowLayout, FollowsTheWindowsOuterSize) {
    const LayoutFigures& f = GetParam();
    start();
    ASSERT_TRUE(window().isVisible());
    // The layout must keep this width for column 0 and resize only columns 1 and 2, with column 3
    // fixed at 60.
    window().setColumnWidth("超级列表框1", 0, 99);  // as the user would drag it
    // A size other than the asked one first: setting the size a window has
    // already raises nothing.
    window().setWidth("", f.width + 10);
    window().setHeight("", f.height + 10);
    // The wanted size after a different one, so the window really receives a size change to lay
    // itself out for.
    window().setWidth("", f.width);
    window().setHeight("", f.height);

    Window& w = window();
    EXPECT_EQ(w.geometry("").width, f.width);
    EXPECT_EQ(w.geometry("").height, f.height);
    int edges[2] = {};
    // SB_GETPARTS returns the number of parts, and there must be exactly one, whose right edge
    // equals the window's outer width in both cases.
    ASSERT_EQ(SendMessageW(hwnd("状态条1"), SB_GETPARTS, 2, reinterpret_cast<LPARAM>(edges)), 1);
    EXPECT_EQ(edges[0], f.part0);
    EXPECT_EQ(placeOf(hwnd("分组框1")).width, f.group1);
    EXPECT_EQ(placeOf(hwnd("分组框2")).width, f.group2Width);
    EXPECT_EQ(placeOf(hwnd("分组框2")).height, f.group2Height);
    EXPECT_EQ(placeOf(hwnd("超级列表框1")).width, f.logWidth);
    EXPECT_EQ(placeOf(hwnd("超级列表框1")).height, f.logHeight);
    HWND log = hwnd("超级列表框1");
    EXPECT_EQ(SendMessageW(log, LVM_GETCOLUMNWIDTH, 0, 0), 99);
    EXPECT_EQ(SendMessageW(log, LVM_GETCOLUMNWIDTH, 1, 0), f.column12);
    EXPECT_EQ(SendMessageW(log, LVM_GETCOLUMNWIDTH, 2, 0), f.column12);
    EXPECT_EQ(SendMessageW(log, LVM_GETCOLUMNWIDTH, 3, 0), 60);
    // The three labels ride in the status bar, five pixels from its top, shifted with the window's
    // width.
    const std::pair<const char*, int> links[] = {{"标签4", f.link4}, {"标签1", f.link1}, {"标签2", f.link2}};
    for (const auto& [name, left] : links) {
        HWND link = hwnd(name);
        EXPECT_EQ(GetParent(link), hwnd("状态条1")) << name;
        EXPECT_EQ(placeOf(link).left, left) << name;
        EXPECT_EQ(placeOf(link).top, 5) << name;
        EXPECT_TRUE(IsWindowVisible(link)) << name;
        // Each label keeps the colour its form description gives it, after the resize as well.
        EXPECT_EQ(textColourFor(link), colourRef(mainWindowForm(Site).find(name)->textColour.value())) << name;
    }
}

// The figures move together: from 566x301 to 800x600 the extra 234 pixels of width go fully to the
// group boxes, the log and each label's left edge (356 to 590), and half each to columns 1 and 2
// (190 to 307); the extra 299 of height go to the second group box and the log (176 to 475).
INSTANTIATE_TEST_SUITE_P(Sizes, MainWindowLayout,
                         ::testing::Values(LayoutFigures{566, 301, 566, 551, 551, 196, 541, 176, 190, 356, 426, 486},
                                           LayoutFigures{800, 600, 800, 785, 785, 495, 775, 475, 307, 590, 660,
                                                         720}));

TEST_F(Win32Program, ShowsTheDataDateTheIconAndTheLogAndStartsCentred) {
    start();
    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(centred(window()));
    // The caption ends with the host of Site.
    EXPECT_EQ(windowText(hwnd()), "Tarnwick - Orvandel出品 maker.test");
    wchar_t status[128] = {};
    SendMessageW(hwnd("状态条1"), SB_GETTEXTW, 0, reinterpret_cast<LPARAM>(status));
    // The status bar's text carries the version and the data date read from quenmira.db's first
    // part.
    EXPECT_EQ(narrow(status), "当前软件版本V1.2 数据更新时间:2026-04-01");
    const NotificationIcon& tray = native().notificationIcon();
    EXPECT_TRUE(tray.isShown());
    EXPECT_EQ(tray.tooltip(), "广告屏蔽器正在运行中");
    EXPECT_EQ(window().timerInterval("时钟1"), 1000) << "the update setting is on without Config.ini";

    // A packet a rule decides on is a row of the log.
    EXPECT_EQ(interceptor->raise(getRequest("bad.example"), "firefox.exe"), Decision::Block);
    EXPECT_EQ(interceptor->raise(getRequest("fine.example"), "firefox.exe"), Decision::Pass);
    // Rows reach the log as posted events, which need dispatching before the list is read.
    toolkit.dispatchPendingEventsNow();
    HWND log = hwnd("超级列表框1");
    ASSERT_EQ(SendMessageW(log, LVM_GETITEMCOUNT, 0, 0), 1);
    wchar_t caller[64] = {};
    LVITEMW item{};
    // Reads cell 1, the calling program, straight from the native list, so the toolkit's reportRow
    // is checked against what the control really shows.
    item.iSubItem = 1;
    item.pszText = caller;
    item.cchTextMax = 64;
    SendMessageW(log, LVM_GETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&item));
    EXPECT_EQ(narrow(caller), window().reportRow("超级列表框1", 0).at(1));
}

// The menu key and Shift+F10 reach the list as WM_CONTEXTMENU at (-1, -1):
// the menu opens below the selected row, and its last item copies the row.
TEST_F(Win32Program, TheMenuKeyOnTheSelectedLogRowOpensItsMenuBelowItAndCopyFillsTheClipboard) {
    start();
    ASSERT_EQ(interceptor->raise(getRequest("bad.example"), "firefox.exe"), Decision::Block);
    toolkit.dispatchPendingEventsNow();
    HWND log = hwnd("超级列表框1");
    // The coordinates (-1, -1) packed into one LPARAM: cast through DWORD so that both 16-bit
    // halves are 0xFFFF, which is how Windows marks a menu asked for from the keyboard.
    const LPARAM fromKeyboard = static_cast<LPARAM>(static_cast<DWORD>(-1));

    // With no row selected nothing opens and the send returns at once.
    SendMessageW(log, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(log), fromKeyboard);
    EXPECT_EQ(ownPopupMenu(), nullptr) << "no row selected, no menu";

    LVITEMW state{};
    // Row 0 is both selected and focused, as a keyboard user would leave it.
    state.stateMask = state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(log, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state));
    RECT menuPlace{};
    bool shown = false;
    // Arms a watcher that acts once a popup menu of this process shows; it runs inside the modal
    // menu loop of the send below, moving to the last item and choosing it.
    testing::WhenShown::wait(ownPopupMenu,
                             [&](HWND menu) {
                                 shown = true;
                                 GetWindowRect(menu, &menuPlace);
                                 PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);  // from the top round to the last
                                 PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
                             },
                             "the row's menu");
    SendMessageW(log, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(log), fromKeyboard);  // returns when it has closed

    ASSERT_TRUE(shown);
    RECT row{};
    // LVM_GETITEMRECT reads the kind of rectangle it should return from the left field.
    row.left = LVIR_BOUNDS;
    SendMessageW(log, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&row));
    // The menu belongs 16 pixels in from the row's left and at its bottom edge, taken into screen
    // coordinates.
    POINT below{row.left + 16, row.bottom};
    ClientToScreen(log, &below);
    EXPECT_EQ(menuPlace.left, below.x);
    EXPECT_EQ(menuPlace.top, below.y);
    const std::vector<std::string> cells = window().reportRow("超级列表框1", 0);
    // The copied row joins the cells with tabs; the third and fourth cells are the host and the
    // verdict.
    EXPECT_EQ(clipboardText(), cells[0] + "\t" + cells[1] + "\tbad.example\t已经屏蔽");
}

TEST_F(Win32Program, TheTrayIconTogglesTheWindowAndMinimisingHidesIt) {
    // "/c" starts the program with its window hidden and only its notification icon shown.
    start({"/c"});
    EXPECT_FALSE(window().isVisible());
    ASSERT_TRUE(native().notificationIcon().isShown()) << "hidden, the icon is the only way in";
    auto trayClick = [this] {
        // A press and a release with the icon's id in wParam and the mouse message in lParam, as
        // the shell reports a click on the icon.
        SendMessageW(hwnd(), Win32Window::TrayMessage, NotificationIcon::Id, WM_LBUTTONDOWN);
        SendMessageW(hwnd(), Win32Window::TrayMessage, NotificationIcon::Id, WM_LBUTTONUP);
    };

    trayClick();
    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(centred(window()));
    trayClick();
    EXPECT_FALSE(window().isVisible());
    trayClick();
    ASSERT_TRUE(window().isVisible());

    // Moved off centre first, so the restore below must centre the window again rather than keep
    // its old place.
    window().setLeft("", 10);
    ShowWindow(hwnd(), SW_MINIMIZE);  // as the title bar button does
    // Polled rather than checked at once, since the hiding follows the minimise through the
    // message queue.
    EXPECT_TRUE(pumpUntil([this] { return !IsWindowVisible(hwnd()); }))
        << "a minimised window leaves the screen and the task bar";
    trayClick();
    EXPECT_TRUE(window().isVisible());
    // Restored from the tray the window is normal again, centred and back at the default 566x301.
    EXPECT_EQ(window().placement(), Placement::Normal);
    EXPECT_TRUE(centred(window()));
    EXPECT_EQ(window().geometry("").width, 566);
    EXPECT_EQ(window().geometry("").height, 301);
}

struct LinkCase {
    const char* label;
    const char* address;
};

class MakerLinks : public Win32Program, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(MakerLinks, OpenTheirPageOfTheMakersSite) {
    start();
    clickLink(hwnd(GetParam().label));
    EXPECT_EQ(os->opened, std::vector<std::string>{GetParam().address});
}

INSTANTIATE_TEST_SUITE_P(Links, MakerLinks,
                         ::testing::Values(LinkCase{"标签1", "http://maker.test/Article.Asp?ID=614#update"},
                                           LinkCase{"标签2", "http://maker.test/Article.Asp?ID=614#help"},
                                           LinkCase{"标签3", "http://maker.test/Article.Asp?ID=614#add"}),
                         [](const auto& info) { return std::string(info.param.address).substr(37); });

TEST_F(Win32Program, TheCheckBoxesWriteConfigIniAndTheLogonTask) {
    // A Run value of the program's name from before goes: the task takes
    // its place.
    RunKey runKey(widen(runRoot + "\\Run"));
    // A Run value under the program's name from an earlier setup; ticking autostart must remove
    // it.
    ASSERT_TRUE(runKey.write(RunValueName, "C:\\Old\\tarnwick.exe /c"));
    start();
    // Without Config.ini, autostart starts unticked and the update setting ticked.
    EXPECT_FALSE(window().isChecked("选择框1"));
    EXPECT_TRUE(window().isChecked("选择框2"));

    click(hwnd("选择框1"));
    EXPECT_TRUE(window().isChecked("选择框1"));
    // The tick writes auto=1 under [quenmira], asks the program check about the program's own file
    // in the folder, creates the logon task and removes the old Run value.
    EXPECT_EQ(config(), "[quenmira]\r\nauto=1\r\n");
    EXPECT_EQ(checkedPrograms, std::vector<std::string>{dir / os->programFileName()});
    EXPECT_TRUE(LogonTasks().exists(RunValueName));
    EXPECT_EQ(runKey.read(RunValueName, "<none>"), "<none>");

    click(hwnd("选择框2"));
    // Keys are appended in the order first set, and the program's state follows the box at once.
    EXPECT_EQ(config(), "[quenmira]\r\nauto=1\r\nupdate=0\r\n");
    EXPECT_EQ(program->state().updateFlag, "0");

    click(hwnd("选择框1"));
    EXPECT_EQ(config(), "[quenmira]\r\nauto=0\r\nupdate=0\r\n");
    // Unticking rewrites auto in place and removes the logon task.
    EXPECT_FALSE(LogonTasks().exists(RunValueName));
}

TEST_F(Win32Program, TickingAutostartForAProgramOthersCanChangeSaysWhyAndWritesNoTask) {
    // A reason from the program check makes it refuse the program's place.
    programRefusal = "C:\\Users\\u: owned by S-1-5-21-1-2-3-1001";
    start();
    testing::MessageBoxContent box;
    // Armed before the click, because the message box opens while the click's handler runs.
    whenDialogShown("Orvandel", [&](HWND dialog) {
        box = readMessageBox(dialog);
        testing::pressButton(dialog, IDOK);
    });
    click(hwnd("选择框1"));
    EXPECT_EQ(box.text, AutostartNotProtectedMessage);
    EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
    EXPECT_TRUE(window().isChecked("选择框1"));
    // The refusal only keeps the logon task from being written; the box stays ticked and the
    // setting is still stored.
    EXPECT_EQ(config(), "[quenmira]\r\nauto=1\r\n") << "the setting is saved all the same";
    EXPECT_FALSE(LogonTasks().exists(RunValueName));

    // Unticking says nothing.
    box = {};
    click(hwnd("选择框1"));
    EXPECT_EQ(box.text, "");
    EXPECT_EQ(config(), "[quenmira]\r\nauto=0\r\n");
}

// A machine whose shell shows no notification area: the icon could not be
// clicked, so the window never hides there.
TEST_F(Win32Program, WithoutANotificationAreaMinimisingKeepsTheWindowOnTheTaskBar) {
    // The toolkit is made to believe the shell has no notification area.
    toolkit.notificationAreaQuestion = [] { return false; };
    start();
    ASSERT_TRUE(window().isVisible());
    ShowWindow(hwnd(), SW_MINIMIZE);  // as the title bar button does
    // Gives any hiding the time to happen before checking that it did not.
    pumpFor(300);
    EXPECT_TRUE(IsWindowVisible(hwnd()));
    EXPECT_TRUE(IsIconic(hwnd()));
    EXPECT_EQ(window().placement(), Placement::Minimised);
}

TEST_F(Win32Program, WithoutANotificationAreaAStartWithAnArgumentShowsTheWindowMinimised) {
    toolkit.notificationAreaQuestion = [] { return false; };
    start({"/c"});
    pumpFor(300);
    EXPECT_TRUE(IsWindowVisible(hwnd())) << "on the task bar";
    EXPECT_TRUE(IsIconic(hwnd()));
    EXPECT_EQ(window().placement(), Placement::Minimised);
    // Started minimised, the window must not take the foreground.
    EXPECT_NE(GetForegroundWindow(), hwnd()) << "it takes the focus from nobody";
}

// Wine's desktop, like Windows', has the shell's task bar with its
// notification area.
TEST_F(Win32Program, TheShellsNotificationAreaIsFound) {
    // Asks the real shell, without any replaced answer.
    EXPECT_TRUE(toolkit.notificationAreaAvailable());
}

TEST_F(Win32Program, EscClosesTheMainWindowAndEndsTheProgram) {
    start();
    HWND focus = hwnd("选择框1");
    SetFocus(focus);
    // Posted so the program's own loop handles it; 0x00010001 says repeat count 1 and scan code 1,
    // the Esc key's.
    PostMessageW(focus, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    program->run();  // returns once the window is gone
    EXPECT_TRUE(window().isClosed());
    EXPECT_FALSE(native().notificationIcon().isShown());
}

// This test program started once more, waiting until it is ended: with
// "--linger" as a running instance, which holds the lock of this program's
// file name; with "--look-alike" as a mere process of that name.
class Lingerer {
public:
    explicit Lingerer(const wchar_t* mode) {
        // The test program's own file, so the child runs main with the mode as its one argument.
        std::wstring line = L"\"" + widen(ownExecutablePath()) + L"\" " + mode;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE outputWrite = nullptr;
        // The child writes its "ready" into this pipe; the read end is made uninheritable so only
        // the write end reaches the child.
        CreatePipe(&output_, &outputWrite, &inherit, 0);
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        startup.hStdOutput = outputWrite;
        // Handles must be inherited for hStdOutput to reach the child; if the start fails,
        // process_ stays zeroed and the destructor skips it.
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process_))
            CloseHandle(process_.hThread);
        // Closing the parent's copy of the write end lets readLine see the pipe end when the child
        // exits or never started, so it returns "" instead of waiting forever.
        CloseHandle(outputWrite);
    }
    ~Lingerer() {
        // The child would sleep for a minute; it is ended here and waited for, so its instance
        // lock is gone before the next test.
        if (process_.hProcess) {
            TerminateProcess(process_.hProcess, 0);
            WaitForSingleObject(process_.hProcess, 10000);
            CloseHandle(process_.hProcess);
        }
        CloseHandle(output_);
    }
    // Once it has done what its mode says: "ready".
    std::string readLine() {
        std::string line;
        char c;
        DWORD got = 0;
        // Reads one byte at a time up to the newline and drops carriage returns, so "ready\r\n"
        // and "ready\n" both give "ready".
        while (ReadFile(output_, &c, 1, &got, nullptr) && got == 1 && c != '\n')
            if (c != '\r') line += c;
        return line;
    }

private:
    PROCESS_INFORMATION process_{};
    HANDLE output_ = nullptr;
};

TEST_F(Win32Program, ASecondInstanceIsToldAndEnds) {
    Lingerer running(L"--linger");
    // Waits until the child has said it is ready, so the lock is held before the program starts.
    ASSERT_EQ(running.readLine(), "ready");
    testing::MessageBoxContent box;
    whenDialogShown("Orvandel", [&](HWND dialog) {
        box = readMessageBox(dialog);
        testing::pressButton(dialog, IDOK);
    });
    start();
    program->run();
    // The program finds the running instance, shows its message without an icon and closes its
    // window.
    EXPECT_EQ(box.text, "软件已经运行，不要重复运行本软件！");
    EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
    EXPECT_FALSE(box.hasIcon);
    EXPECT_TRUE(window().isClosed());
    EXPECT_TRUE(os->opened.empty());
    // created counts the interceptors the factory made: one, even though the program ends.
    EXPECT_EQ(interceptor->created, 1);
    EXPECT_EQ(testing::fileBytes(dir / "Config.ini"), "<missing>") << "no setting is read or written";
}

// A process of the program's name that holds no lock (another program
// copied to that name, one the program could not even open) is no instance.
TEST_F(Win32Program, AProcessOfTheSameNameWithoutTheLockIsNoSecondInstance) {
    // A process of the same file name that takes no lock.
    Lingerer lookAlike(L"--look-alike");
    ASSERT_EQ(lookAlike.readLine(), "ready");
    start();
    EXPECT_FALSE(window().isClosed());
    EXPECT_TRUE(window().isVisible());
}

TEST_F(Win32Program, TheDatabaseIsLockedAgainstEveryOtherOpenerWhileTheProgramRuns) {
    start();
    ASSERT_FALSE(window().isClosed());
    // Even asking for full sharing, neither reading nor writing may open the file:
    // ERROR_SHARING_VIOLATION means the program's handle allows others neither.
    for (DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
        HANDLE file = CreateFileW(widen(dir / "quenmira.db").c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        // Closed only if the open wrongly succeeded, so a failure does not leak the handle.
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    // The files beside it are free.
    testing::putFile(dir / "other.txt", "x");
    HANDLE other = CreateFileW(widen(dir / "other.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    CloseHandle(other);
}

// --- the rules window ----------------------------------------------------------------

std::vector<std::string> items(HWND list) {
    // Reads the list box's items in order through LB_GETTEXT into the program's text.
    std::vector<std::string> result;
    const int count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        result.push_back(narrow(text));
    }
    return result;
}

HWND controlOf(HWND rules, const char* name) {
    // The window's controls, found by their place in the form: caption and
    // kind are not unique (two "添加" buttons, two list boxes).
    const FormSpec form = rulesWindowForm();
    const ControlDescription* described = form.find(name);
    // A control inside a group box is searched among that box's children, so the parent is found
    // first, recursively.
    HWND parent = described->parent.empty() ? rules : controlOf(rules, described->parent.c_str());
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (sameRect(placeOf(child), Rect{described->left, described->top, described->width, described->height})) return child;
    return nullptr;
}

// Answers the next input box with `text` (OK) or cancels it, recording its
// prompt and the text it started with.
void answerInput(const std::string& title, std::optional<std::string> text, std::string* prompt = nullptr,
                 std::string* initial = nullptr) {
    // Arms the answer before the click that opens the box: a missing text presses Cancel, and an
    // empty text presses OK with the edit emptied. The handler copies the pointers, so the strings
    // they point at must outlive it.
    whenDialogShown(title, [=](HWND box) {
        // Read before any text is set, so initial holds the text the box opened with.
        if (prompt) *prompt = windowText(GetDlgItem(box, Win32Toolkit::InputPromptId));
        if (initial) *initial = windowText(GetDlgItem(box, Win32Toolkit::InputEditId));
        if (text) SetWindowTextW(GetDlgItem(box, Win32Toolkit::InputEditId), widen(*text).c_str());
        testing::pressButton(box, text ? IDOK : IDCANCEL);
    });
}

void answerNotice(std::string* text) {
    // Answers the next notice with OK and stores its text through the pointer.
    whenDialogShown(NoticeTitle, [=](HWND box) {
        *text = readMessageBox(box).text;
        testing::pressButton(box, IDOK);
    });
}

constexpr const char* WhiteTitle = "输入允许访问的网站";
constexpr const char* BlackTitle = "输入需要屏蔽的网站";

TEST_F(Win32Program, RulesWindowEditsAreSavedAndApplyToTheNextPacketWhileItIsOpen) {
    start();
    std::optional<Decision> before, afterAdd, afterDelete;
    std::string prompt, modifyNotice, deleteNotice, initial;
    std::vector<std::string> blackAfterAdd, whiteAfterEdits, blackFileAfterAdd;
    bool ownerTookInput = true, ran = false;

    // Everything happens inside this handler because the rules window is modal: clickLink further
    // down returns only once it has closed.
    whenWindowShown(RulesCaption, [&](HWND rules) {
        ran = true;
        // While the modal window is open its owner must be disabled.
        ownerTookInput = IsWindowEnabled(hwnd());
        EXPECT_EQ(GetWindow(rules, GW_OWNER), hwnd());
        HWND white = controlOf(rules, "列表框1");
        HWND black = controlOf(rules, "列表框2");
        // No rule names evil.example yet, so it passes.
        before = interceptor->raise(getRequest("evil.example"));

        // The input box opens from the click's handler and is answered by the armed handler.
        answerInput(BlackTitle, "evil.example", &prompt);
        click(controlOf(rules, "按钮6"));  // black list: add
        blackAfterAdd = items(black);
        blackFileAfterAdd = listFile("black.db");
        afterAdd = interceptor->raise(getRequest("evil.example"));

        // Five entries, one with Chinese characters, so the list is a, b, 广告, d, e.
        for (const char* entry : {"a.example", "b.example", "广告.example", "d.example", "e.example"}) {
            answerInput(WhiteTitle, entry);
            click(controlOf(rules, "按钮1"));  // white list: add
        }
        // Neither a cancelled box nor an empty one adds an entry.
        answerInput(WhiteTitle, std::nullopt);  // add, cancelled: nothing
        click(controlOf(rules, "按钮1"));
        answerInput(WhiteTitle, "");  // add, nothing typed: nothing
        click(controlOf(rules, "按钮1"));

        // With nothing selected, modify and delete each show a notice and change nothing.
        answerNotice(&modifyNotice);
        click(controlOf(rules, "按钮2"));  // modify with nothing selected
        answerNotice(&deleteNotice);
        click(controlOf(rules, "按钮3"));  // delete with nothing selected

        SendMessageW(white, LB_SETCURSEL, 0, 0);
        // Modifying index 0 shows a.example in the box and replaces it with c.example.
        answerInput(WhiteTitle, "c.example", nullptr, &initial);
        click(controlOf(rules, "按钮2"));  // modify a.example
        // From c, b, 广告, d, e, deleting index 2 removes 广告.example; d.example moves up to index 2
        // and is selected.
        SendMessageW(white, LB_SETCURSEL, 2, 0);
        click(controlOf(rules, "按钮3"));  // delete the third of five
        EXPECT_EQ(SendMessageW(white, LB_GETCURSEL, 0, 0), 2) << "the item that moved up is selected";
        // Deleting index 3, the last of c, b, d, e, leaves c, b, d, and no index 3 is left to
        // select.
        SendMessageW(white, LB_SETCURSEL, 3, 0);
        click(controlOf(rules, "按钮3"));  // delete the last
        EXPECT_EQ(SendMessageW(white, LB_GETCURSEL, 0, 0), LB_ERR) << "past the end nothing is selected";
        whiteAfterEdits = items(white);

        SendMessageW(black, LB_SETCURSEL, 0, 0);
        click(controlOf(rules, "按钮4"));  // black list: delete
        // With the black list emptied the same packet passes again, while the window is still
        // open.
        afterDelete = interceptor->raise(getRequest("evil.example"));

        HWND focus = white;
        SetFocus(focus);
        // Posted to the list box that has the focus, so the window's own keyboard handling closes
        // it.
        PostMessageW(focus, WM_KEYDOWN, VK_ESCAPE, 0x00010001);  // Esc closes it
    });
    // Opens the rules window and runs its modal loop, in which the handler above runs.
    clickLink(hwnd("标签4"));  // returns when the rules window has closed

    ASSERT_TRUE(ran);
    EXPECT_FALSE(ownerTookInput) << "the main window took input while the rules window was open";
    EXPECT_TRUE(IsWindowEnabled(hwnd()));
    // Closed, the window is gone and not just hidden.
    EXPECT_EQ(testing::findTopLevel(RulesCaption), nullptr);
    EXPECT_EQ(before, Decision::Pass);
    EXPECT_EQ(afterAdd, Decision::Block);
    EXPECT_EQ(afterDelete, Decision::Pass);
    EXPECT_EQ(blackAfterAdd, std::vector<std::string>{"evil.example"});
    EXPECT_EQ(blackFileAfterAdd, std::vector<std::string>{"evil.example"});
    EXPECT_EQ(prompt, inputPrompt(listPanel(ListKind::Black)));
    EXPECT_EQ(modifyNotice, "请选择需要修改的网站");
    EXPECT_EQ(deleteNotice, "请选择需要删除的网站");
    EXPECT_EQ(initial, "a.example");
    EXPECT_EQ(whiteAfterEdits, (std::vector<std::string>{"c.example", "b.example", "d.example"}));
    // Each edit was saved at once, so the files match the lists without any explicit save.
    EXPECT_EQ(listFile("white.db"), (std::vector<std::string>{"c.example", "b.example", "d.example"}));
    EXPECT_TRUE(listFile("black.db").empty());

    // Opened again, the window reads the lists from their files.
    std::vector<std::string> reopened;
    // A new rules window reads its lists from the files again.
    whenWindowShown(RulesCaption, [&](HWND rules) {
        reopened = items(controlOf(rules, "列表框1"));
        PostMessageW(rules, WM_CLOSE, 0, 0);
    });
    clickLink(hwnd("标签4"));
    EXPECT_EQ(reopened, (std::vector<std::string>{"c.example", "b.example", "d.example"}));
    EXPECT_FALSE(window().isClosed());
}

TEST_F(Win32Program, RulesWindowModifyThatIsCancelledSavesAgainAndOneEmptiedSavesNothing) {
    start();
    bool savedAfterCancel = false, savedAfterEmptied = true, blackTouched = true;
    std::vector<std::string> whiteShown;
    whenWindowShown(RulesCaption, [&](HWND rules) {
        HWND white = controlOf(rules, "列表框1");
        // The same entry twice: both kept.
        for (const char* entry : {"a.example", "a.example", "b.example"}) {
            answerInput(WhiteTitle, entry);
            click(controlOf(rules, "按钮1"));  // the same entry twice: both kept
        }
        answerInput(BlackTitle, "evil.example");
        click(controlOf(rules, "按钮6"));
        // Kept to show that later white-list edits leave black.db byte for byte the same.
        const std::string blackBefore = testing::fileBytes(dir / "black.db");

        // Each save writes the whole list: with the file gone, a save shows.
        DeleteFileW(widen(dir / "white.db").c_str());
        // Index 2 is b.example.
        SendMessageW(white, LB_SETCURSEL, 2, 0);
        answerInput(WhiteTitle, std::nullopt);
        click(controlOf(rules, "按钮2"));  // modify, cancelled
        savedAfterCancel = testing::fileBytes(dir / "white.db") != "<missing>";

        DeleteFileW(widen(dir / "white.db").c_str());
        // A modify confirmed with an empty box saves nothing and leaves the entry in the list.
        answerInput(WhiteTitle, "");
        click(controlOf(rules, "按钮2"));  // modify, the box emptied and confirmed
        savedAfterEmptied = testing::fileBytes(dir / "white.db") != "<missing>";
        whiteShown = items(white);
        // Compared byte for byte with the copy taken before the white-list edits.
        blackTouched = testing::fileBytes(dir / "black.db") != blackBefore;
        PostMessageW(rules, WM_CLOSE, 0, 0);
    });
    clickLink(hwnd("标签4"));
    EXPECT_TRUE(savedAfterCancel) << "a cancelled modify saves the list again";
    EXPECT_FALSE(savedAfterEmptied) << "an emptied modify saves nothing";
    EXPECT_EQ(whiteShown, (std::vector<std::string>{"a.example", "a.example", "b.example"}));
    EXPECT_FALSE(blackTouched) << "white-list edits leave black.db alone";
    EXPECT_EQ(listFile("black.db"), std::vector<std::string>{"evil.example"});
}

TEST_F(Win32Program, AnEntryInChineseIsKeptInTheFileInTheSystemsCodePage) {
    start();
    whenWindowShown(RulesCaption, [&](HWND rules) {
        answerInput(WhiteTitle, "广告.example");
        click(controlOf(rules, "按钮1"));
        PostMessageW(rules, WM_CLOSE, 0, 0);
    });
    clickLink(hwnd("标签4"));
    ListCodec codec;
    const std::string line = testing::fileBytes(dir / "white.db");
    // The file's one line ends in CRLF, cut off before decoding.
    ASSERT_GE(line.size(), 2u);
    // The stored bytes are the system's code page form of the text, not UTF-8; listFile turns them
    // back into the same text.
    EXPECT_EQ(codec.decode(line.substr(0, line.size() - 2)), utf8ToAnsi("广告.example"));
    EXPECT_EQ(listFile("white.db"), std::vector<std::string>{"广告.example"});
}

TEST_F(Win32Program, AFailedSaveShowsItsNoticeAndKeepsTheEntryInTheWindow) {
    start();
    // A folder where the list's file belongs: nothing can replace it.
    CreateDirectoryW(widen(dir / "black.db").c_str(), nullptr);
    std::string notice;
    std::vector<std::string> shown;
    whenWindowShown(RulesCaption, [&](HWND rules) {
        answerInput(BlackTitle, "evil.example");
        // Armed after the input answer: the notice comes once the input box has closed and the
        // save has failed.
        answerNotice(&notice);
        click(controlOf(rules, "按钮6"));
        shown = items(controlOf(rules, "列表框2"));
        PostMessageW(rules, WM_CLOSE, 0, 0);
    });
    clickLink(hwnd("标签4"));
    EXPECT_EQ(notice, SaveFailedMessage);
    EXPECT_EQ(shown, std::vector<std::string>{"evil.example"});
    // The failed save keeps both the entry in the window and the rule in force.
    EXPECT_EQ(interceptor->raise(getRequest("evil.example")), Decision::Block)
        << "the rule is in force for this run even though its file could not be written";
}

// --- the program as built ----------------------------------------------------------

// The Windows path of a file of the build folder.
std::string buildFile(const char* unixPath) {
    // Under Wine, drive Z: maps the Unix root, so "/a/b" becomes "Z:\a\b".
    std::string path = std::string("Z:") + unixPath;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// Copied alone into a folder, without its packet driver's files.
TEST(Win32ProgramAsBuilt, StopsWithTheNetworkServiceMessageWithoutItsDriverFiles) {
    TempFolder folder("exe");
    ListCodec codec;
    // The same database as the fixture writes, so the program gets past reading its data.
    testing::putFile(folder / "quenmira.db", codec.encode("2026-04-01") + "quenmira" +
                                                 codec.encode("bad.example|tracker.com|") + "quenmira" +
                                                 codec.encode("/ads/$/banner"));
    // Under a name of its own, so that no other copy of the program counts
    // against it.
    const std::string program = folder / "tarnwick-as-built.exe";
    // TARNWICK_PROGRAM_FILE is a Unix path of the build folder, turned into a Windows path.
    ASSERT_TRUE(CopyFileW(widen(buildFile(TARNWICK_PROGRAM_FILE)).c_str(), widen(program).c_str(), FALSE));
    std::wstring line = L"\"" + widen(program) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Started in the temporary folder, where the packet driver's files are missing.
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, widen(folder.path()).c_str(),
                               &startup, &process));
    CloseHandle(process.hThread);

    // Its message box, found among the windows of its process.
    HWND box = nullptr;
    // Polls up to 30 seconds for a visible dialog of class #32770 that belongs to the started
    // process, since other dialogs may be on the desktop.
    pumpUntil([&] {
        for (HWND w = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); w && !box;
             w = FindWindowExW(nullptr, w, L"#32770", nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == process.dwProcessId && IsWindowVisible(w)) box = w;
        }
        return box != nullptr;
    }, 30000);
    ASSERT_NE(box, nullptr) << "no message box came up";
    EXPECT_EQ(windowText(box), "Orvandel");
    const testing::MessageBoxContent content = readMessageBox(box);
    // The message is the one for a failed start of the network service, with only an OK button.
    EXPECT_EQ(content.text, InstallFailedMessage);
    EXPECT_EQ(content.buttons, std::vector<int>{IDOK});
    EXPECT_FALSE(content.hasIcon);
    testing::pressButton(box, IDOK);

    // Once OK is pressed the process must end within 30 seconds; exitCode starts at 1 so an unread
    // code cannot pass as 0.
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(testing::fileBytes(folder / "Config.ini"), "<missing>") << "no setting is written before the failure";
}

}  // namespace
}  // namespace tarnwick

// The test program started with --linger or --look-alike waits to be
// ended: another running instance, or a mere process of its name, for the
// single-instance tests.
int main(int argc, char** argv) {
    // The two modes the Lingerer starts this program with; any other command line runs the tests.
    if (argc == 2 && (std::string(argv[1]) == "--linger" || std::string(argv[1]) == "--look-alike")) {
        const std::string path = tarnwick::ownExecutablePath();
        // --linger takes the instance lock of its own file name, the part after the last slash or
        // backslash; if it cannot hold it, it exits without "ready", and the parent's readLine
        // returns "".
        if (std::string(argv[1]) == "--linger" &&
            tarnwick::takeInstanceMutex(path.substr(path.find_last_of("\\/") + 1)).claim != tarnwick::InstanceClaim::Held)
            return 1;
        // Flushed at once, since stdout into a pipe is buffered and the parent waits for this
        // line.
        std::puts("ready");
        std::fflush(stdout);
        // Waits long enough for the tests, and the Lingerer's destructor ends it sooner.
        Sleep(60000);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
