#include "platform/win32/toolkit/input_box.h"

#include <cstdint>
#include <vector>

#include "platform/win32/win32_text.h"

namespace tarnwick {

namespace {

// Builds a DLGTEMPLATE with its items, in dialog units.
class DialogTemplate {
public:
    DialogTemplate(DWORD style, short cx, short cy, const wchar_t* title, const wchar_t* font, WORD pointSize) {
        putDword(style);
        putDword(0);  // extended style
        itemCountAt_ = words_.size();
        putWord(0);  // item count, filled in by add()
        putShort(0);
        putShort(0);
        putShort(cx);
        putShort(cy);
        putWord(0);  // no menu
        putWord(0);  // the dialog class
        putString(title);
        putWord(pointSize);
        putString(font);
    }

    // classAtom: 0x0080 button, 0x0081 edit, 0x0082 static.
    void add(DWORD style, DWORD exStyle, short x, short y, short cx, short cy, WORD id, WORD classAtom,
             const wchar_t* text) {
        if (words_.size() % 2) putWord(0);  // items start on a DWORD boundary
        putDword(style | WS_CHILD | WS_VISIBLE);
        putDword(exStyle);
        putShort(x);
        putShort(y);
        putShort(cx);
        putShort(cy);
        putWord(id);
        putWord(0xFFFF);
        putWord(classAtom);
        putString(text);
        putWord(0);  // no creation data
        ++words_[itemCountAt_];
    }

    const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

private:
    void putWord(WORD w) { words_.push_back(w); }
    void putShort(short s) { words_.push_back(static_cast<WORD>(s)); }
    void putDword(DWORD d) {
        putWord(LOWORD(d));
        putWord(HIWORD(d));
    }
    void putString(const wchar_t* s) {
        while (*s) putWord(static_cast<WORD>(*s++));
        putWord(0);
    }

    std::vector<WORD> words_;  // WORD-aligned, and the vector's storage is DWORD-aligned
    std::size_t itemCountAt_ = 0;
};

struct InputBoxState {
    std::wstring prompt;
    std::wstring text;
    int promptId;
    int editId;
};

INT_PTR CALLBACK inputBoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* state = reinterpret_cast<InputBoxState*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        SetDlgItemTextW(dialog, state->promptId, state->prompt.c_str());
        HWND edit = GetDlgItem(dialog, state->editId);
        SetWindowTextW(edit, state->text.c_str());
        SendMessageW(edit, EM_SETSEL, 0, -1);
        SetFocus(edit);
        return FALSE;  // the focus is set
    }
    case WM_COMMAND: {
        auto* state = reinterpret_cast<InputBoxState*>(GetWindowLongPtrW(dialog, DWLP_USER));
        if (LOWORD(wParam) == IDOK) {
            HWND edit = GetDlgItem(dialog, state->editId);
            std::wstring typed(static_cast<std::size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
            typed.resize(static_cast<std::size_t>(GetWindowTextW(edit, typed.data(), static_cast<int>(typed.size()))));
            state->text = std::move(typed);
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

}  // namespace

bool runInputBox(HWND owner, const std::string& prompt, const std::string& title, std::string& text, int promptId,
                 int editId) {
    InputBoxState state{widen(prompt), widen(text), promptId, editId};
    const std::wstring caption = widen(title);
    DialogTemplate form(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU, 250, 92,
                        caption.c_str(), L"MS Shell Dlg", 9);
    form.add(SS_LEFT | SS_NOPREFIX, 0, 7, 7, 236, 40, static_cast<WORD>(promptId), 0x0082, L"");
    form.add(ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 7, 52, 236, 14, static_cast<WORD>(editId), 0x0081, L"");
    form.add(BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 139, 72, 50, 14, IDOK, 0x0080, L"确定");
    form.add(BS_PUSHBUTTON | WS_TABSTOP, 0, 193, 72, 50, 14, IDCANCEL, 0x0080, L"取消");

    const INT_PTR result = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), form.get(), owner, inputBoxProc,
                                                   reinterpret_cast<LPARAM>(&state));
    if (result != IDOK) return false;
    text = narrow(state.text);
    return true;
}

}  // namespace tarnwick
