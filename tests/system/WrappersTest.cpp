/*
 * Exercises the registry, known-folder and file wrappers against the real system. Each registry
 * test creates its own key under HKEY_LOCAL_MACHINE in SetUp, so the tests need rights to write
 * that hive. They store raw values through the Win32 API and read them back through RegistryAPI,
 * whose failures must leave the caller's output untouched. The shell test asks for a known folder
 * and frees the returned buffer with CoTaskMemFree. The path test writes, replaces, reads and
 * deletes one file in the temp folder.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "system/FileHelpers.h"
#include "wrappers/PathAPI.h"
#include "wrappers/RegistryAPI.h"
#include "wrappers/ShlObjAPI.h"

using namespace Tarsel;

namespace {

// A key of its own under HKEY_LOCAL_MACHINE for each test, deleted afterwards.
class RegistryAPITest : public testing::Test {
  protected:
    void SetUp() override {
        // Process id plus tick count makes the key name differ between processes running at once
        // and between separate runs.
        subkey = L"SOFTWARE\\UpdateModuleTests\\registry_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                 std::to_wstring(GetTickCount());
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
    }
    void TearDown() override {
        RegCloseKey(key);
        // Runs even when the test failed, so no key is left behind; the handle is closed first so
        // the key is not held open while it is removed.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, subkey.c_str());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, subkey.c_str());
    }
    void setString(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ,
                   bool terminated = true) {
        // Counts bytes, not characters, and includes the trailing L'\0' of c_str() only when
        // terminated is true. Example: L"abc" gives 8 bytes when terminated and 6 when not, which
        // stores a value with no terminator.
        const DWORD bytes = static_cast<DWORD>((value.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()), bytes));
    }

    std::wstring subkey;
    HKEY key = nullptr;
    RegistryAPI registry;
};

}  // namespace

TEST_F(RegistryAPITest, ReadsStringsThatFitTheBuffer) {
    setString(L"Install Dir", L"C:\\Program Files\\Vendor");
    setString(L"Expand", L"%ProgramFiles%\\X", REG_EXPAND_SZ);
    setString(L"Unterminated", L"abc", REG_SZ, false);
    // 259 characters plus the terminator are expected to fit the reader's buffer, while the 300 in
    // the next test do not.
    setString(L"Full", std::wstring(259, L'f'));
    struct Case {
        const wchar_t* name;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"Install Dir", L"C:\\Program Files\\Vendor"},
        {L"Expand", L"%ProgramFiles%\\X"},  // read as stored, not expanded
        {L"Unterminated", L"abc"},
        {L"Full", std::wstring(259, L'f')},
    };
    for (const Case& c : cases) {
        // The sentinel exposes a success that forgets to assign the output, because the comparison
        // below would then fail.
        std::wstring value = L"unchanged";
        EXPECT_EQ(MODULE_STATUS_SUCCESS, registry.readString(subkey, c.name, value))
            << testing::PrintToString(std::wstring(c.name));
        EXPECT_EQ(c.expected, value);
    }
}

TEST_F(RegistryAPITest, EveryFailureIsUnsuccessfulAndLeavesTheOutputAlone) {
    setString(L"TooLong", std::wstring(300, L'x'));
    const DWORD number = 7;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"Number", 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&number), sizeof(number)));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"Binary", 0, REG_BINARY,
                                            reinterpret_cast<const BYTE*>(&number), sizeof(number)));
    setString(L"Text", L"7");
    // Each name fails for a different reason: too long for the buffer, a DWORD type, a binary type
    // and an absent value. None of them may write the output.
    for (const wchar_t* name : {L"TooLong", L"Number", L"Binary", L"Missing"}) {
        std::wstring value = L"unchanged";
        EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, registry.readString(subkey, name, value))
            << testing::PrintToString(std::wstring(name));
        EXPECT_EQ(L"unchanged", value);
    }
    std::wstring value = L"unchanged";
    // A missing key, not just a missing value, must also fail and keep the output.
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, registry.readString(subkey + L"\\NoSuchKey", L"Text", value));

    std::uint32_t read = 99;
    // readDword accepts the REG_DWORD value. The string "7" and the same four bytes stored as
    // REG_BINARY must both fail and leave read at its sentinel.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, registry.readDword(subkey, L"Number", read));
    EXPECT_EQ(7u, read);
    read = 99;
    for (const wchar_t* name : {L"Text", L"Binary", L"Missing"}) {
        EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, registry.readDword(subkey, name, read));
        EXPECT_EQ(99u, read);
    }
}

TEST(ShlObjAPITest, KnownFolderPathIsAnExistingFolder) {
    ShlObjAPI shell;
    PWSTR path = nullptr;
    ASSERT_EQ(S_OK, shell.getKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path));
    ASSERT_NE(nullptr, path);
    // Besides S_OK, the returned path must name an existing directory. The caller owns the buffer,
    // which is why it is freed with CoTaskMemFree.
    EXPECT_TRUE(Plinth::IsDirectory(path));
    CoTaskMemFree(path);
}

TEST(PathAPITest, StringFilesRoundTripAndMissingOnesFail) {
    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(0u, GetTempPathW(MAX_PATH, temp));
    const std::wstring file =
        std::wstring(temp) + L"umpath_" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    PathAPI paths;
    ASSERT_TRUE(paths.WriteStringToFile(file, L"first line\nsecond"));
    std::wstring content;
    ASSERT_TRUE(paths.ReadFileToString(file, content));
    EXPECT_EQ(L"first line\nsecond", content);
    // The second text is shorter, so if the file were appended to or only overwritten in place,
    // leftover bytes would follow "short".
    ASSERT_TRUE(paths.WriteStringToFile(file, L"short"));  // replaces, not appends
    ASSERT_TRUE(paths.ReadFileToString(file, content));
    EXPECT_EQ(L"short", content);
    EXPECT_TRUE(paths.IsFile(file.c_str()));
    EXPECT_TRUE(paths.DeleteFileW(file.c_str()));

    // After the delete, reading must fail and keep the sentinel. Writing into a folder that does
    // not exist must fail rather than create it.
    content = L"unchanged";
    EXPECT_FALSE(paths.ReadFileToString(file, content));
    EXPECT_EQ(L"unchanged", content);
    EXPECT_FALSE(paths.WriteStringToFile(std::wstring(temp) + L"no_such_folder_um\\x.txt", L"x"));
}
