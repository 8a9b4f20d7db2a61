#include "platform/win32/toolkit/form_controls.h"

#include <uxtheme.h>
#include <windowsx.h>

#include <algorithm>
#include <cstring>

#include "platform/toolkit/report_row_store.h"
#include "platform/win32/win32_text.h"

namespace tarnwick {

namespace {

COLORREF colourRef(std::uint32_t rgb) {
    return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// The window colour the forms are drawn on.
LRESULT formBackground(HDC dc) {
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
}

constexpr UINT_PTR ForwardSubclassId = 1;
constexpr UINT_PTR GroupBoxSubclassId = 2;
constexpr UINT_PTR LinkSubclassId = 3;
constexpr UINT_PTR ReportSubclassId = 4;
// Sent to a report list by itself: tell the view the row count.
constexpr UINT SyncCountMessage = WM_APP + 3;

LRESULT CALLBACK containerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                               DWORD_PTR form) {
    switch (message) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSCROLLBAR:
        // The form window hands them on to the child's wrapper, as it does
        // for its own children.
        return SendMessageW(reinterpret_cast<HWND>(form), message, wParam, lParam);
    case WM_ERASEBKGND:
        if (id == GroupBoxSubclassId) {
            // A group box draws only its frame and caption; as a parent it
            // must clear the room between its children itself.
            RECT r;
            GetClientRect(hwnd, &r);
            FillRect(reinterpret_cast<HDC>(wParam), &r, GetSysColorBrush(COLOR_BTNFACE));
            return 1;
        }
        break;
    case WM_NCDESTROY:
        RemoveWindowSubclass(hwnd, containerProc, id);
        break;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

}  // namespace

HWND FormControl::createNative(const ControlCreateArgs& args, DWORD exStyle, const wchar_t* className, DWORD style,
                               const std::string& caption) {
    const ControlDescription& described = *args.described;
    hwnd_ = CreateWindowExW(exStyle, className, widen(caption).c_str(), style | WS_CHILD | WS_VISIBLE, described.left,
                            described.top, std::max(described.width, 0), std::max(described.height, 0), args.parent,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(args.id)), GetModuleHandleW(nullptr),
                            nullptr);
    if (hwnd_ && args.font) SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(args.font), FALSE);
    return hwnd_;
}

void forwardChildNotifications(HWND container, HWND form) {
    SetWindowSubclass(container, containerProc, ForwardSubclassId, reinterpret_cast<DWORD_PTR>(form));
}

// --- group box ---------------------------------------------------------------

HWND GroupBoxControl::create(const ControlCreateArgs& args, HWND form) {
    const ControlDescription& described = *args.described;
    if (!createNative(args, WS_EX_CONTROLPARENT, L"BUTTON", BS_GROUPBOX | WS_CLIPCHILDREN | WS_CLIPSIBLINGS,
                      described.caption))
        return nullptr;
    if (described.textColour) {
        colour_ = colourRef(*described.textColour);
        // A themed group box draws its caption in the theme's colour,
        // whatever the parent says; the classic one takes the colour given.
        SetWindowTheme(hwnd_, L"", L"");
    }
    SetWindowSubclass(hwnd_, containerProc, GroupBoxSubclassId, reinterpret_cast<DWORD_PTR>(form));
    return hwnd_;
}

bool GroupBoxControl::onColour(HDC dc, LRESULT& result) {
    SetTextColor(dc, colour_ ? *colour_ : GetSysColor(COLOR_WINDOWTEXT));
    result = formBackground(dc);
    return true;
}

// --- check box -----------------------------------------------------------------

HWND CheckBoxControl::create(const ControlCreateArgs& args) {
    return createNative(args, 0, L"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP | WS_CLIPSIBLINGS, args.described->caption);
}

bool CheckBoxControl::onCommand(WORD code) {
    // The box has taken its new state by now. Setting it from code sends
    // no BN_CLICKED.
    if (code != BN_CLICKED) return false;
    if (onClick) onClick();
    return true;
}

bool CheckBoxControl::checked() const {
    return hwnd_ && SendMessageW(hwnd_, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void CheckBoxControl::setChecked(bool checked) {
    if (hwnd_) SendMessageW(hwnd_, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

// --- push button -----------------------------------------------------------------

HWND PushButtonControl::create(const ControlCreateArgs& args) {
    return createNative(args, 0, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP | WS_CLIPSIBLINGS, args.described->caption);
}

bool PushButtonControl::onCommand(WORD code) {
    if (code != BN_CLICKED) return false;
    if (onClick) onClick();
    return true;
}

// --- link label ------------------------------------------------------------------

HWND LinkLabelControl::create(const ControlCreateArgs& args) {
    const ControlDescription& described = *args.described;
    // SS_NOTIFY: without it a static lets the mouse through to its parent.
    if (!createNative(args, 0, L"STATIC", SS_LEFT | SS_NOTIFY | SS_NOPREFIX | WS_CLIPSIBLINGS, described.caption))
        return nullptr;
    if (described.linkFont && args.linkFont)
        SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(args.linkFont), FALSE);
    if (described.textColour) colour_ = colourRef(*described.textColour);
    SetWindowSubclass(hwnd_, subclassProc, LinkSubclassId, reinterpret_cast<DWORD_PTR>(this));
    return hwnd_;
}

LinkLabelControl::~LinkLabelControl() {
    if (hwnd_) RemoveWindowSubclass(hwnd_, subclassProc, LinkSubclassId);
}

bool LinkLabelControl::onColour(HDC dc, LRESULT& result) {
    SetTextColor(dc, colour_);
    result = formBackground(dc);
    return true;
}

LRESULT CALLBACK LinkLabelControl::subclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                                DWORD_PTR self) {
    auto* label = reinterpret_cast<LinkLabelControl*>(self);
    switch (message) {
    case WM_SETCURSOR:
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_CAPTURECHANGED:
        return label->mouse(message, wParam, lParam);
    case WM_NCDESTROY:
        RemoveWindowSubclass(hwnd, subclassProc, id);
        label->hwnd_ = nullptr;
        break;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

LRESULT LinkLabelControl::mouse(UINT message, WPARAM, LPARAM lParam) {
    switch (message) {
    case WM_LBUTTONDOWN:
        pressed_ = true;
        SetCapture(hwnd_);
        return 0;
    case WM_CAPTURECHANGED:
        pressed_ = false;
        return 0;
    default: {  // WM_LBUTTONUP
        if (!pressed_) return 0;
        pressed_ = false;
        if (GetCapture() == hwnd_) ReleaseCapture();
        // The release counts as a click only over the label.
        RECT r;
        GetClientRect(hwnd_, &r);
        const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        if (PtInRect(&r, at) && onClick) onClick();  // may open a modal window
        return 0;
    }
    }
}

// --- list box --------------------------------------------------------------------

HWND ListBoxControl::create(const ControlCreateArgs& args) {
    return createNative(args, WS_EX_CLIENTEDGE, L"LISTBOX",
                        LBS_NOTIFY | LBS_HASSTRINGS | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_TABSTOP | WS_CLIPSIBLINGS,
                        {});
}

int ListBoxControl::selection() const {
    if (!hwnd_) return -1;
    const LRESULT selected = SendMessageW(hwnd_, LB_GETCURSEL, 0, 0);
    return selected == LB_ERR ? -1 : static_cast<int>(selected);
}

void ListBoxControl::setSelection(int index) {
    if (!hwnd_) return;
    // An index out of range leaves the old selection in place: clear it.
    if (index < 0 || index >= count()) index = -1;
    SendMessageW(hwnd_, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

int ListBoxControl::count() const {
    if (!hwnd_) return 0;
    const LRESULT n = SendMessageW(hwnd_, LB_GETCOUNT, 0, 0);
    return n == LB_ERR ? 0 : static_cast<int>(n);
}

std::string ListBoxControl::item(int index) const {
    if (!hwnd_ || index < 0 || index >= count()) return {};
    const LRESULT length = SendMessageW(hwnd_, LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == LB_ERR || length <= 0) return {};
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const LRESULT got =
        SendMessageW(hwnd_, LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
    if (got == LB_ERR) return {};
    text.resize(static_cast<std::size_t>(got));
    return narrow(text);
}

void ListBoxControl::setItem(int index, const std::string& text) {
    if (!hwnd_ || index < 0 || index >= count()) return;
    const bool selected = selection() == index;
    SendMessageW(hwnd_, LB_DELETESTRING, static_cast<WPARAM>(index), 0);
    const std::wstring wide = widen(text);
    SendMessageW(hwnd_, LB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(wide.c_str()));
    if (selected) SendMessageW(hwnd_, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void ListBoxControl::append(const std::string& text) {
    if (!hwnd_) return;
    const std::wstring wide = widen(text);
    SendMessageW(hwnd_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str()));
}

void ListBoxControl::remove(int index) {
    if (!hwnd_ || index < 0 || index >= count()) return;
    SendMessageW(hwnd_, LB_DELETESTRING, static_cast<WPARAM>(index), 0);
}

// --- report list -----------------------------------------------------------------

ReportListControl::ReportListControl() : FormControl(ControlKind::ReportListView) {}

ReportListControl::~ReportListControl() {
    if (hwnd_) RemoveWindowSubclass(hwnd_, subclassProc, ReportSubclassId);
}

LRESULT CALLBACK ReportListControl::subclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                                 DWORD_PTR self) {
    auto* list = reinterpret_cast<ReportListControl*>(self);
    switch (message) {
    case SyncCountMessage:
        list->syncCount();
        return 0;
    case WM_CONTEXTMENU:
        // From the list's own right-click handling, or from the menu key and
        // Shift+F10 (at -1, -1); it goes no further up.
        list->contextMenu(lParam);
        return 0;
    case WM_NCDESTROY:
        RemoveWindowSubclass(hwnd, subclassProc, id);
        list->hwnd_ = nullptr;
        break;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

void ReportListControl::contextMenu(LPARAM at) {
    if (!hwnd_ || !onRowMenu) return;
    // The view may not have been told of rows appended in this pass yet.
    syncCount();
    POINT screen{GET_X_LPARAM(at), GET_Y_LPARAM(at)};
    int row = -1;
    if (screen.x == -1 && screen.y == -1) {
        row = selectedRow();
        if (row < 0) return;
        SendMessageW(hwnd_, LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), FALSE);
        RECT bounds{};
        bounds.left = LVIR_BOUNDS;
        SendMessageW(hwnd_, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&bounds));
        screen = {bounds.left + 16, bounds.bottom};
        ClientToScreen(hwnd_, &screen);
    } else {
        LVHITTESTINFO hit{};
        hit.pt = screen;
        ScreenToClient(hwnd_, &hit.pt);
        row = static_cast<int>(SendMessageW(hwnd_, LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
        if (row < 0 || row >= rowCount()) return;
        // The list selects the row under the right button itself; where it
        // did not, it is done here.
        if (selectedRow() != row) {
            LVITEMW state{};
            state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            state.state = LVIS_SELECTED | LVIS_FOCUSED;
            SendMessageW(hwnd_, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
        }
    }
    onRowMenu(row, screen);
}

int ReportListControl::selectedRow() const {
    if (!hwnd_) return -1;
    return static_cast<int>(SendMessageW(hwnd_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

HWND ReportListControl::create(const ControlCreateArgs& args) {
    const ControlDescription& described = *args.described;
    columns_ = static_cast<int>(described.columns.size());
    rows_ = std::make_unique<ReportRowStore>(columns_);
    if (!createNative(args, WS_EX_CLIENTEDGE, WC_LISTVIEWW,
                      LVS_REPORT | LVS_OWNERDATA | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_TABSTOP | WS_CLIPSIBLINGS,
                      {}))
        return nullptr;
    SendMessageW(hwnd_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER,
                 LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    for (int i = 0; i < columns_; ++i) {
        std::wstring header = widen(described.columns[static_cast<std::size_t>(i)].header);
        LVCOLUMNW column{};
        column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        column.fmt = LVCFMT_LEFT;
        column.cx = std::max(described.columns[static_cast<std::size_t>(i)].width, 0);
        column.pszText = header.data();
        column.iSubItem = i;
        SendMessageW(hwnd_, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }
    fitFontToColumns(described, args.font);
    SetWindowSubclass(hwnd_, subclassProc, ReportSubclassId, reinterpret_cast<DWORD_PTR>(this));
    return hwnd_;
}

void ReportListControl::fitFontToColumns(const ControlDescription& described, HFONT font) {
    LOGFONTW logical{};
    if (!GetObjectW(font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT), sizeof logical, &logical))
        return;
    if (!hasWidestCells(described.columns)) return;
    HDC dc = GetDC(hwnd_);
    if (!dc) return;
    // The font's character height in pixels, whichever way it was asked for.
    const HGDIOBJ given = font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT);
    HGDIOBJ before = SelectObject(dc, given);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    const int ownHeight = static_cast<int>(metrics.tmHeight - metrics.tmInternalLeading);

    // The given font at its own height, the same face at every other.
    UniqueFont candidate;
    int candidateHeight = ownHeight;
    auto fontOfHeight = [&](int height) -> HGDIOBJ {
        if (height == ownHeight) return given;
        if (height != candidateHeight || !candidate) {
            logical.lfHeight = -height;
            logical.lfWidth = 0;
            candidate.reset(CreateFontIndirectW(&logical));
            candidateHeight = height;
        }
        return candidate.get();
    };
    const int height = fittedFontSize(
        described.columns, ownHeight,
        [&](const std::string& cell, int size) {
            const HGDIOBJ sized = fontOfHeight(size);
            if (!sized) return 0;  // no font of that height: taken as fitting, the font stays as it is
            SelectObject(dc, sized);
            const std::wstring text = widen(cell);
            SIZE extent{};
            GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
            return static_cast<int>(extent.cx);
        },
        cellTextWidth);
    SelectObject(dc, before);
    ReleaseDC(hwnd_, dc);
    if (height == ownHeight || !fontOfHeight(height)) return;
    fittedFont_ = std::move(candidate);
    SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(fittedFont_.get()), FALSE);
}

bool ReportListControl::onNotify(NMHDR* header, LRESULT& result) {
    switch (header->code) {
    case LVN_GETDISPINFOW: {
        auto* info = reinterpret_cast<NMLVDISPINFOW*>(header);
        LVITEMW& item = info->item;
        if ((item.mask & LVIF_TEXT) && item.pszText && item.cchTextMax > 0) {
            const std::string_view cell =
                item.iItem >= 0 ? rows_->cell(static_cast<std::size_t>(item.iItem), item.iSubItem) : std::string_view();
            const std::wstring text = widen(cell);
            const std::size_t n = std::min(text.size(), static_cast<std::size_t>(item.cchTextMax - 1));
            std::memcpy(item.pszText, text.data(), n * sizeof(wchar_t));
            item.pszText[n] = L'\0';
        }
        result = 0;
        return true;
    }
    case LVN_ODFINDITEMW:
        result = -1;  // no search by typing in the log
        return true;
    default:
        return false;
    }
}

void ReportListControl::append(const std::vector<std::string>& cells) {
    if (!hwnd_) return;
    rows_->append(cells);
    if (!syncQueued_) syncQueued_ = PostMessageW(hwnd_, SyncCountMessage, 0, 0) != FALSE;
}

void ReportListControl::syncCount() {
    syncQueued_ = false;
    if (!hwnd_) return;
    // Only the count changes; rows out of sight are not touched.
    SendMessageW(hwnd_, LVM_SETITEMCOUNT, static_cast<WPARAM>(rows_->rowCount()),
                 LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
}

int ReportListControl::rowCount() const {
    return rows_ ? static_cast<int>(std::min<std::size_t>(rows_->rowCount(), INT_MAX)) : 0;
}

std::vector<std::string> ReportListControl::row(int index) const {
    if (!rows_ || index < 0 || static_cast<std::size_t>(index) >= rows_->rowCount()) return {};
    std::vector<std::string> cells;
    for (int column = 0; column < columns_; ++column)
        cells.emplace_back(rows_->cell(static_cast<std::size_t>(index), column));
    return cells;
}

int ReportListControl::columnWidth(int column) const {
    if (!hwnd_ || column < 0 || column >= columns_) return 0;
    return static_cast<int>(SendMessageW(hwnd_, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0));
}

void ReportListControl::setColumnWidth(int column, int width) {
    if (!hwnd_ || column < 0 || column >= columns_) return;
    SendMessageW(hwnd_, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(column), MAKELPARAM(std::max(width, 0), 0));
}

// --- status bar --------------------------------------------------------------------

HWND StatusBarControl::create(const ControlCreateArgs& args, HWND form) {
    const ControlDescription& described = *args.described;
    height_ = std::max(described.height, 0);
    for (int width : described.statusParts) widths_.push_back(std::max(width, 0));
    // Placed by the window, not by itself: at the form's height rather than
    // the height its font would give.
    if (!createNative(args, WS_EX_CONTROLPARENT, STATUSCLASSNAMEW,
                      CCS_NORESIZE | CCS_NOPARENTALIGN | CCS_NODIVIDER | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, {}))
        return nullptr;
    applyParts();
    images_ = makeLightBulbImageList();
    if (images_) {
        partIcon_.reset(ImageList_GetIcon(images_.get(), 0, ILD_NORMAL));
        if (!widths_.empty()) SendMessageW(hwnd_, SB_SETICON, 0, reinterpret_cast<LPARAM>(partIcon_.get()));
    }
    forwardChildNotifications(hwnd_, form);
    return hwnd_;
}

void StatusBarControl::applyParts() {
    if (!hwnd_ || widths_.empty()) return;
    std::vector<int> rightEdges;
    int x = 0;
    for (int width : widths_) {
        x += width;
        rightEdges.push_back(x);
    }
    SendMessageW(hwnd_, SB_SETPARTS, rightEdges.size(), reinterpret_cast<LPARAM>(rightEdges.data()));
}

void StatusBarControl::setPartWidth(int part, int width) {
    if (part < 0 || part >= static_cast<int>(widths_.size())) return;
    widths_[static_cast<std::size_t>(part)] = std::max(width, 0);
    applyParts();
}

int StatusBarControl::partWidth(int part) const {
    if (part < 0 || part >= static_cast<int>(widths_.size())) return 0;
    return widths_[static_cast<std::size_t>(part)];
}

void StatusBarControl::setPartText(int part, const std::string& text) {
    if (!hwnd_ || part < 0 || part >= static_cast<int>(widths_.size())) return;
    const std::wstring wide = widen(text);
    SendMessageW(hwnd_, SB_SETTEXTW, static_cast<WPARAM>(part), reinterpret_cast<LPARAM>(wide.c_str()));
}

std::string StatusBarControl::partText(int part) const {
    if (!hwnd_ || part < 0 || part >= static_cast<int>(widths_.size())) return {};
    const LRESULT length = LOWORD(SendMessageW(hwnd_, SB_GETTEXTLENGTHW, static_cast<WPARAM>(part), 0));
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    SendMessageW(hwnd_, SB_GETTEXTW, static_cast<WPARAM>(part), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(length));
    return narrow(text);
}

UniqueImageList makeLightBulbImageList() {
    constexpr int Size = 16;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = Size;
    info.bmiHeader.biHeight = -Size;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    UniqueBitmap colour(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!colour || !bits) return {};
    // One bit per pixel, rows padded to 16 bits: set where transparent.
    std::uint8_t maskBits[Size * 2];
    std::memset(maskBits, 0xFF, sizeof maskBits);
    auto* pixels = static_cast<std::uint32_t*>(bits);
    for (int y = 0; y < Size; ++y) {
        for (int x = 0; x < Size; ++x) {
            std::uint32_t bgra = 0;
            const int dx = 2 * x + 1 - 16, dy = 2 * y + 1 - 12;  // twice the distance from the glass's middle
            if (y <= 10 && dx * dx + dy * dy <= 10 * 10) {
                bgra = 0xFFFFD820;  // yellow glass (alpha, red, green, blue)
            } else if (y >= 11 && y <= 14 && x >= 5 && x <= 10) {
                bgra = (y % 2) ? 0xFF707070 : 0xFFA0A0A0;  // the screw base
            }
            pixels[y * Size + x] = bgra;
            if (bgra) maskBits[y * 2 + x / 8] &= static_cast<std::uint8_t>(~(0x80 >> (x % 8)));
        }
    }
    UniqueBitmap mask(CreateBitmap(Size, Size, 1, 1, maskBits));
    UniqueImageList list(ImageList_Create(Size, Size, ILC_COLOR32 | ILC_MASK, 1, 0));
    if (!list || ImageList_Add(list.get(), colour.get(), mask.get()) < 0) return {};
    return list;
}

}  // namespace tarnwick
