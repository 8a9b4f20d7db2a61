// Opening the maker's pages: only http and https addresses reach the shell,
// and an elevated program opens them through the desktop's shell, at the
// user's normal level. The test prefix's browser records the addresses it
// is given (scripts/wine-prefix.sh).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/win32/win32_os_services.h"
#include "win32_test_support.h"

namespace tarnwick {
namespace {

struct AddressCase {
    const char* address;
    bool accepted;
};

class WebAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(WebAddress, OnlyPlainHttpAndHttpsAddressesAreOpened) {
    EXPECT_EQ(isWebAddress(GetParam().address), GetParam().accepted) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebAddress,
    ::testing::Values(AddressCase{"http://www.tarnwick.example/Article.Asp?ID=614", true},
                      AddressCase{"HTTPS://www.tarnwick.example/Article.Asp?ID=614#help", true},
                      AddressCase{"http://", false}, AddressCase{"httpx://a", false},
                      AddressCase{"file:///C:/windows/system32/calc.exe", false},
                      AddressCase{"C:\\windows\\system32\\calc.exe", false},
                      AddressCase{"mailto:a@example", false}, AddressCase{"javascript:alert(1)", false},
                      // The shell would split these into more than the address.
                      AddressCase{"http://a.example/\" --new-window file:///C:/", false},
                      AddressCase{"http://a.example/ b", false}, AddressCase{"http://a.example/\tb", false},
                      AddressCase{"http://a.example/\nb", false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The browser for http and https addresses is, for these tests, the helper
// program: it writes down the address and the program that started it.
// Wine runs every process elevated, and shows its desktop only with an X
// display.
class OpenedAddresses : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the desktop's shell needs a display";
        record = dir / "opened.txt";
        for (const wchar_t* scheme : {L"http", L"https"}) {
            const std::wstring key = std::wstring(L"Software\\Classes\\") + scheme + L"\\shell\\open\\command";
            Saved saved{key, readDefault(key)};
            saved_.push_back(saved);
            const std::wstring command =
                L"\"" + widen(testing::helperPath()) + L"\" record \"" + widen(record) + L"\" \"%1\"";
            ASSERT_TRUE(writeDefault(key, command));
        }
    }
    void TearDown() override {
        for (const Saved& saved : saved_) writeDefault(saved.key, saved.value);
    }

    // What the helper wrote: its command line, a line break, the file name
    // of the program that started it. Empty when nothing came in time.
    std::string waitForRecord(DWORD waitMs) {
        const ULONGLONG end = ::GetTickCount64() + waitMs;
        for (;;) {
            const std::string text = testing::fileBytes(record);
            if (text.find('\n') != std::string::npos) return text;
            if (::GetTickCount64() > end) return {};
            ::Sleep(50);
        }
    }

    testing::TempFolder dir{"web"};
    std::string record;

private:
    struct Saved {
        std::wstring key;
        std::wstring value;
    };
    static std::wstring readDefault(const std::wstring& key) {
        wchar_t value[2048] = L"";
        DWORD size = sizeof value;
        ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size);
        return value;
    }
    static bool writeDefault(const std::wstring& key, const std::wstring& value) {
        return ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, value.c_str(),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    std::vector<Saved> saved_;
};

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

TEST_F(OpenedAddresses, AnElevatedProgramOpensThePageThroughTheDesktopShell) {
    ASSERT_TRUE(processIsElevated());
    Win32OsServices os;
    os.openWebAddress("http://maker.test/Article.Asp?ID=614#help");
    const std::string text = waitForRecord(20000);
    const std::size_t lineEnd = text.find('\n');
    ASSERT_NE(lineEnd, std::string::npos) << "no browser was started";
    EXPECT_NE(text.find(" \"http://maker.test/Article.Asp?ID=614#help\""), std::string::npos) << text;
    // Started by the desktop's explorer, not by this (elevated) program.
    EXPECT_EQ(lowered(text.substr(lineEnd + 1)), "explorer.exe");
}

TEST_F(OpenedAddresses, OtherSchemesReachNothing) {
    Win32OsServices os;
    os.openWebAddress("file:///C:/windows/system32/winver.exe");
    os.openWebAddress("http://a.example/\" --x");
    // A good address after them is the only one that arrives.
    os.openWebAddress("https://maker.test/");
    const std::string text = waitForRecord(20000);
    EXPECT_NE(text.find(" \"https://maker.test/\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("winver"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarnwick
