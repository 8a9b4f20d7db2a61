#pragma once

// Move-only owners of the handles the Windows services, the toolkit and the
// packet interception open. A copy would close the handle twice, so there
// is none.
//
// The traits say how a handle is closed and which value means "none": null
// for most, INVALID_HANDLE_VALUE for files, searches and snapshots (whose
// functions return it on failure). Traits that need something to close
// with (a function of a library loaded at run time) are carried by each
// owner and move with its handle.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commctrl.h>

#include <cstddef>
#include <utility>

namespace tarnwick {

template <typename Handle, typename Traits>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle handle, Traits traits = Traits()) : handle_(handle), traits_(std::move(traits)) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.take()), traits_(other.traits_) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.take());
            traits_ = other.traits_;
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != Traits::empty(); }
    // Gives up ownership.
    Handle take() { return std::exchange(handle_, Traits::empty()); }
    // Closes the handle held, if any, and holds the one given.
    void reset(Handle handle = Traits::empty()) {
        if (handle_ != Traits::empty()) traits_.free(handle_);
        handle_ = handle;
    }

private:
    Handle handle_ = Traits::empty();
    [[no_unique_address]] Traits traits_{};
};

// Handles whose "none" is null.
struct NullIsEmpty {
    static constexpr std::nullptr_t empty() { return nullptr; }
};
// Handles whose "none" is INVALID_HANDLE_VALUE.
struct InvalidIsEmpty {
    static HANDLE empty() { return INVALID_HANDLE_VALUE; }
};

struct GdiObjectTraits : NullIsEmpty {
    static void free(HGDIOBJ handle) { DeleteObject(handle); }
};
struct IconTraits : NullIsEmpty {
    static void free(HICON handle) { DestroyIcon(handle); }
};
struct ImageListTraits : NullIsEmpty {
    static void free(HIMAGELIST handle) { ImageList_Destroy(handle); }
};
struct MenuTraits : NullIsEmpty {
    static void free(HMENU handle) { DestroyMenu(handle); }
};
struct KernelHandleTraits : NullIsEmpty {
    static void free(HANDLE handle) { CloseHandle(handle); }
};
struct RegistryKeyTraits : NullIsEmpty {
    static void free(HKEY handle) { RegCloseKey(handle); }
};
// Files and tool-help snapshots.
struct FileHandleTraits : InvalidIsEmpty {
    static void free(HANDLE handle) { CloseHandle(handle); }
};
struct FindHandleTraits : InvalidIsEmpty {
    static void free(HANDLE handle) { FindClose(handle); }
};

using UniqueFont = UniqueHandle<HFONT, GdiObjectTraits>;
using UniqueBrush = UniqueHandle<HBRUSH, GdiObjectTraits>;
using UniqueBitmap = UniqueHandle<HBITMAP, GdiObjectTraits>;
using UniqueIcon = UniqueHandle<HICON, IconTraits>;
using UniqueImageList = UniqueHandle<HIMAGELIST, ImageListTraits>;
using UniqueMenu = UniqueHandle<HMENU, MenuTraits>;
using UniqueKernelHandle = UniqueHandle<HANDLE, KernelHandleTraits>;
using UniqueRegistryKey = UniqueHandle<HKEY, RegistryKeyTraits>;
using UniqueFile = UniqueHandle<HANDLE, FileHandleTraits>;
using UniqueFind = UniqueHandle<HANDLE, FindHandleTraits>;

}  // namespace tarnwick
