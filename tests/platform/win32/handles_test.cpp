// The move-only handle owners: which value means "none" for each kind, and
// that every handle is closed exactly once, whoever ends up holding it.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_text.h"
#include "win32_test_support.h"

namespace tarnwick {
namespace {

using testing::TempFolder;

// Records what it is asked to close instead of closing it.
template <typename Empty>
struct RecordingTraits : Empty {
    static inline std::vector<HANDLE> closed;
    static void free(HANDLE handle) { closed.push_back(handle); }
};
using NullRecording = RecordingTraits<NullIsEmpty>;
using InvalidRecording = RecordingTraits<InvalidIsEmpty>;

// Handle values that are never opened: only compared and recorded.
HANDLE fake(std::uintptr_t n) { return reinterpret_cast<HANDLE>(n * 4); }

class HandleOwnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        NullRecording::closed.clear();
        InvalidRecording::closed.clear();
    }
};

TEST_F(HandleOwnerTest, EachKindsEmptyValueIsHeldAsNoneAndNeverClosed) {
    {
        const UniqueHandle<HANDLE, InvalidRecording> failedOpen(INVALID_HANDLE_VALUE);
        EXPECT_FALSE(failedOpen);
        const UniqueHandle<HANDLE, InvalidRecording> none;
        EXPECT_FALSE(none);
        EXPECT_EQ(none.get(), INVALID_HANDLE_VALUE);
        const UniqueHandle<HANDLE, NullRecording> nullHandle(nullptr);
        EXPECT_FALSE(nullHandle);
    }
    EXPECT_TRUE(InvalidRecording::closed.empty());
    EXPECT_TRUE(NullRecording::closed.empty());

    // Near misses: each kind's "none" is a value to the other kind (-1 is
    // the current process to the kernel; a file is never null) and is closed.
    {
        const UniqueHandle<HANDLE, NullRecording> currentProcess(INVALID_HANDLE_VALUE);
        EXPECT_TRUE(currentProcess);
        const UniqueHandle<HANDLE, InvalidRecording> nullFile(nullptr);
        EXPECT_TRUE(nullFile);
    }
    EXPECT_EQ(NullRecording::closed, std::vector<HANDLE>{INVALID_HANDLE_VALUE});
    EXPECT_EQ(InvalidRecording::closed, std::vector<HANDLE>{nullptr});
}

TEST_F(HandleOwnerTest, AMovedFromOwnerClosesNothingAndTheNewOwnerClosesOnce) {
    {
        UniqueHandle<HANDLE, InvalidRecording> first(fake(1));
        UniqueHandle<HANDLE, InvalidRecording> second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(first.get(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(second.get(), fake(1));

        // Assigned over a handle of its own: that one is closed, now.
        UniqueHandle<HANDLE, InvalidRecording> third(fake(2));
        third = std::move(second);
        EXPECT_EQ(InvalidRecording::closed, std::vector<HANDLE>{fake(2)});
        EXPECT_FALSE(second);
        EXPECT_EQ(third.get(), fake(1));

        UniqueHandle<HANDLE, InvalidRecording>& alias = third;
        third = std::move(alias);  // to itself: kept, not closed
        EXPECT_EQ(third.get(), fake(1));
        EXPECT_EQ(InvalidRecording::closed.size(), 1u);
    }
    EXPECT_EQ(InvalidRecording::closed, (std::vector<HANDLE>{fake(2), fake(1)}));
}

TEST_F(HandleOwnerTest, ResetClosesTheHeldHandleOnceAndTakeClosesNothing) {
    {
        UniqueHandle<HANDLE, InvalidRecording> owner(fake(1));
        owner.reset(fake(2));
        EXPECT_EQ(InvalidRecording::closed, std::vector<HANDLE>{fake(1)});
        EXPECT_EQ(owner.get(), fake(2));
        owner.reset();
        owner.reset();
        EXPECT_FALSE(owner);
        EXPECT_EQ(InvalidRecording::closed, (std::vector<HANDLE>{fake(1), fake(2)}));

        owner.reset(fake(3));
        EXPECT_EQ(owner.take(), fake(3));
        EXPECT_FALSE(owner);
    }
    EXPECT_EQ(InvalidRecording::closed, (std::vector<HANDLE>{fake(1), fake(2)}));
}

// Traits that close through something of their own (as the packet driver's
// handles close through the library they were opened with) keep it with
// the handle when it moves.
struct ClosingThrough : InvalidIsEmpty {
    std::vector<HANDLE>* closer = nullptr;
    void free(HANDLE handle) const { closer->push_back(handle); }
};

TEST_F(HandleOwnerTest, TraitsOfTheirOwnMoveWithTheHandle) {
    std::vector<HANDLE> libraryA, libraryB;
    {
        UniqueHandle<HANDLE, ClosingThrough> a(fake(1), ClosingThrough{{}, &libraryA});
        UniqueHandle<HANDLE, ClosingThrough> b(fake(2), ClosingThrough{{}, &libraryB});
        b = std::move(a);  // b's own handle goes to its own library
        EXPECT_EQ(libraryB, std::vector<HANDLE>{fake(2)});
        UniqueHandle<HANDLE, ClosingThrough> c(std::move(b));
        EXPECT_TRUE(libraryA.empty());
    }
    EXPECT_EQ(libraryA, std::vector<HANDLE>{fake(1)});
    EXPECT_EQ(libraryB, std::vector<HANDLE>{fake(2)});
}

// A file opened without sharing cannot be opened again until its one
// handle is closed: the real file owner closes it when reset, not when an
// owner it moved out of ends.
TEST_F(HandleOwnerTest, AFileIsClosedByItsLastOwnerOnly) {
    TempFolder folder{"handles"};
    const std::wstring path = widen(folder / "locked.txt");
    const auto open = [&] {
        return UniqueFile(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    UniqueFile kept;
    {
        UniqueFile first = open();
        ASSERT_TRUE(first);
        kept = std::move(first);
    }
    const UniqueFile refused = open();
    const DWORD error = ::GetLastError();
    EXPECT_FALSE(refused);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    kept.reset();
    const UniqueFile again = open();
    EXPECT_TRUE(again);
}

}  // namespace
}  // namespace tarnwick
