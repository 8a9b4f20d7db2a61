// What the programs carry: the manifest (common controls 6, the execution
// level), the icon made from the tray icon, and the version information.

#include <gtest/gtest.h>

#include <windows.h>

#include "ui/tray_icon.h"
#include "win32_test_support.h"

namespace tarnwick {
namespace {

std::string resource(HMODULE module, LPCWSTR type, LPCWSTR name) {
    HRSRC found = ::FindResourceW(module, name, type);
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(module, found);
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    return data ? std::string(static_cast<const char*>(data), ::SizeofResource(module, found)) : std::string();
}

std::string versionText(const std::wstring& path, const wchar_t* name) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::string block(size, '\0');
    if (size == 0 || !::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return "<no version>";
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
    if (!::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) return "<none>";
    return narrow(std::wstring_view(value, length > 0 ? length - 1 : 0));
}

struct ProgramCase {
    const char* name;
    const char* unixPath;
    const char* level;
    const char* description;
};

class ProgramResources : public ::testing::TestWithParam<ProgramCase> {
protected:
    void SetUp() override {
        path = widen(testing::windowsPathOf(GetParam().unixPath));
        module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr) << GetParam().unixPath;
    }
    void TearDown() override {
        if (module) ::FreeLibrary(module);
    }
    std::wstring path;
    HMODULE module = nullptr;
};

TEST_P(ProgramResources, ManifestAsksForCommonControls6AndItsLevel) {
    const std::string manifest = resource(module, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
    EXPECT_NE(manifest.find(std::string("level=\"") + GetParam().level + "\""), std::string::npos) << manifest;
}

TEST_P(ProgramResources, IconIsTheTrayIconsPicture) {
    const std::string group = resource(module, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));  // RT_GROUP_ICON
    ASSERT_EQ(group.size(), 6u + 14u);  // one entry
    EXPECT_EQ(static_cast<unsigned char>(group[6]), 16);
    EXPECT_EQ(static_cast<unsigned char>(group[7]), 16);
    EXPECT_EQ(static_cast<unsigned char>(group[12]), 32);  // bits per pixel
    const unsigned id = static_cast<unsigned char>(group[18]) | static_cast<unsigned char>(group[19]) << 8;
    // The ICO file's image: what follows its header and directory entry.
    EXPECT_EQ(resource(module, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(id)), trayIconBytes().substr(6 + 16));
}

TEST_P(ProgramResources, VersionInformationNamesTheProgramAndItsVersion) {
    DWORD ignored = 0;
    std::string block(::GetFileVersionInfoSizeW(path.c_str(), &ignored), '\0');
    ASSERT_FALSE(block.empty());
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, (TARNWICK_VERSION_MAJOR << 16) | TARNWICK_VERSION_MINOR);
    EXPECT_EQ(fixed->dwProductVersionMS, (TARNWICK_VERSION_MAJOR << 16) | TARNWICK_VERSION_MINOR);
    EXPECT_EQ(versionText(path, L"ProductName"), "Tarnwick");
    EXPECT_EQ(versionText(path, L"CompanyName"), "Orvandel");
    EXPECT_EQ(versionText(path, L"FileDescription"), GetParam().description);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramResources,
    ::testing::Values(ProgramCase{"Program", TARNWICK_PROGRAM_FILE, "requireAdministrator",
                                  "Tarnwick \xE5\xB9\xBF\xE5\x91\x8A\xE5\xB1\x8F\xE8\x94\xBD\xE5\x99\xA8"},
                      ProgramCase{"DatabaseTool", TARNWICK_DB_TOOL, "asInvoker",
                                  "Tarnwick \xE6\x95\xB0\xE6\x8D\xAE\xE5\xBA\x93\xE5\xB7\xA5\xE5\x85\xB7"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
