/*
 * Tests the file helpers: path classification, recursive directory creation in long-path and
 * relative forms, tree and wildcard deletion, module path splitting, code page conversion and the
 * current directory. The fixture makes a uniquely named folder under the temporary path and makes
 * it the current directory, so relative paths land inside it. TearDown restores the old directory,
 * then deletes the folder and any paths a test put in extras. writeFile creates one-byte files,
 * optionally read-only, and uniqueName builds names that carry the process id and tick count.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "system/FileHelpers.h"

using namespace Plinth;

namespace {

std::wstring uniqueName(const wchar_t* stem) {
    // Process id plus tick count keeps parallel or repeated runs from sharing a folder name.
    return std::wstring(stem) + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
           std::to_wstring(GetTickCount());
}

void writeFile(const std::wstring& path, bool readOnly = false) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // ASSERT in a void helper returns only from the helper, so the calling test continues after
    // this failure.
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << testing::PrintToString(path);
    DWORD written = 0;
    WriteFile(file, "x", 1, &written, nullptr);
    CloseHandle(file);
    if (readOnly) {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
    }
}

// A fresh folder under the temporary folder (on drive C: of the prefix), also the
// current directory while the test runs.
class FileHelpersTest : public testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        ASSERT_NE(0u, GetTempPathW(MAX_PATH, temp));
        root = std::wstring(temp) + uniqueName(L"umfiles");
        ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
        // Saved so TearDown can leave the folder before deleting it, since a directory that is a
        // process's current directory cannot be removed.
        previousDirectory = GetCurrentDirectoryString();
        ASSERT_TRUE(SetCurrentDirectoryW(root.c_str()));
    }
    void TearDown() override {
        SetCurrentDirectoryW(previousDirectory.c_str());
        DeleteDirectoryTree(root.c_str());
        // extras holds folders made outside root, such as the drive-root folder of the
        // relative-path test.
        for (const std::wstring& extra : extras) {
            DeleteDirectoryTree(extra.c_str());
        }
    }

    std::wstring root;
    std::wstring previousDirectory;
    std::vector<std::wstring> extras;
};

}  // namespace

TEST_F(FileHelpersTest, PathTestsTellFilesFromDirectories) {
    const std::wstring file = root + L"\\file.txt";
    writeFile(file);
    struct Case {
        const wchar_t* path;
        bool directory;
        bool isFile;
        bool regular;
    };
    const std::wstring missing = root + L"\\missing";
    // Null and empty paths must give false for all three checks rather than fail. A missing path
    // is neither a file nor a directory.
    const Case cases[] = {
        {file.c_str(), false, true, true},      {root.c_str(), true, false, false},
        {missing.c_str(), false, false, false}, {L"", false, false, false},
        {nullptr, false, false, false},
    };
    for (const Case& c : cases) {
        const std::string label = c.path == nullptr ? "null" : testing::PrintToString(std::wstring(c.path));
        EXPECT_EQ(c.directory, IsDirectory(c.path)) << label;
        EXPECT_EQ(c.isFile, IsFile(c.path)) << label;
        EXPECT_EQ(c.regular, IsRegularFile(c.path)) << label;
    }
}

TEST_F(FileHelpersTest, EnsureDirectoryReportsWhatItDid) {
    DWORD error = 0;
    EXPECT_FALSE(EnsureDirectory(nullptr, &error));
    // Null and empty input both fail, each reporting 87.
    EXPECT_EQ(87u, error);
    EXPECT_FALSE(EnsureDirectory(L"", &error));
    EXPECT_EQ(87u, error);
    EXPECT_TRUE(EnsureDirectory(root.c_str(), &error));
    // An existing directory counts as success but reports 183, which differs from the 0 of a fresh
    // creation below.
    EXPECT_EQ(183u, error);

    const std::wstring deep = root + L"\\a\\b\\c";
    EXPECT_TRUE(EnsureDirectory(deep.c_str(), &error));
    // Three missing levels are created in one call, which reports 0.
    EXPECT_EQ(0u, error);
    EXPECT_TRUE(IsDirectory(deep.c_str()));
    EXPECT_TRUE(EnsureDirectory(deep.c_str()));  // the error output is optional

    // A file in the way cannot become a directory.
    const std::wstring blocked = root + L"\\file";
    writeFile(blocked);
    EXPECT_FALSE(EnsureDirectory((blocked + L"\\below").c_str(), &error));
    // Only a nonzero code is required here, not a particular value.
    EXPECT_NE(0u, error);
}

TEST_F(FileHelpersTest, EnsureDirectoryKeepsTheLongPathPrefixOnEveryLevel) {
    // Longer than MAX_PATH in all: only reachable through "\\?\".
    std::wstring deep = L"\\\\?\\" + root;
    // Twelve components of about 25 characters add over 300 characters, which passes MAX_PATH
    // whatever the temporary path is.
    for (int i = 0; i < 12; ++i) {
        deep += L"\\level_" + std::to_wstring(i) + L"_abcdefghijklmnop";
    }
    ASSERT_GT(deep.size(), static_cast<std::size_t>(MAX_PATH));
    // error starts nonzero, so the next check proves the function wrote 0.
    DWORD error = 1;
    EXPECT_TRUE(EnsureDirectory(deep.c_str(), &error));
    EXPECT_EQ(0u, error);
    EXPECT_TRUE(IsDirectory(deep.c_str()));
    EXPECT_TRUE(IsDirectory((L"\\\\?\\" + root + L"\\level_0_abcdefghijklmnop").c_str()));
    // The deep tree is removed here through the prefixed path, before TearDown deletes root by its
    // plain path.
    EXPECT_TRUE(DeleteDirectoryTree((L"\\\\?\\" + root + L"\\level_0_abcdefghijklmnop").c_str()));
}

TEST_F(FileHelpersTest, EnsureDirectoryResolvesRelativePathsAgainstTheCurrentDirectory) {
    // No separator: inside the current directory.
    EXPECT_TRUE(EnsureDirectory(L"plain"));
    EXPECT_TRUE(IsDirectory((root + L"\\plain").c_str()));

    // With separators: below the root of the current drive.
    const std::wstring top = uniqueName(L"umrel");
    // root begins with a drive letter and colon, for example "C:", taken here as the current
    // drive.
    const std::wstring drive = root.substr(0, 2);
    extras.push_back(drive + L"\\" + top);
    EXPECT_TRUE(EnsureDirectory((top + L"\\sub").c_str()));
    EXPECT_TRUE(IsDirectory((drive + L"\\" + top + L"\\sub").c_str()));
    // The separated relative path must not land under root, even though root is the current
    // directory.
    EXPECT_FALSE(IsDirectory((root + L"\\" + top).c_str()));

    // Starting with "\": on the current drive.
    EXPECT_TRUE(EnsureDirectory((L"\\" + top + L"\\rooted").c_str()));
    EXPECT_TRUE(IsDirectory((drive + L"\\" + top + L"\\rooted").c_str()));
}

TEST_F(FileHelpersTest, DeleteDirectoryTreeRemovesReadOnlyContent) {
    const std::wstring tree = root + L"\\tree";
    ASSERT_TRUE(EnsureDirectory((tree + L"\\inner\\deepest").c_str()));
    writeFile(tree + L"\\top.txt", true);
    writeFile(tree + L"\\inner\\mid.txt", true);
    writeFile(tree + L"\\inner\\deepest\\low.txt");
    // The inner directory is made read-only as well, so the delete must cope with the attribute on
    // a directory and not only on files.
    SetFileAttributesW((tree + L"\\inner").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(DeleteDirectoryTree(tree.c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(tree.c_str()));

    const std::wstring file = root + L"\\lone.txt";
    const std::wstring missing = root + L"\\missing";
    writeFile(file);
    for (const wchar_t* refused :
         {static_cast<const wchar_t*>(nullptr), L"", L".", L"..", file.c_str(), missing.c_str()}) {
        EXPECT_FALSE(DeleteDirectoryTree(refused));
    }
    EXPECT_TRUE(IsFile(file.c_str()));
}

TEST_F(FileHelpersTest, DeleteMatchingWithoutDescendKeepsSubdirectories) {
    writeFile(root + L"\\one.log", true);
    writeFile(root + L"\\two.log");
    writeFile(root + L"\\keep.txt");
    ASSERT_TRUE(EnsureDirectory((root + L"\\sub.log").c_str()));
    writeFile(root + L"\\sub.log\\inner.log");

    // Without descend only matching files go. The read-only one.log is deleted too, while sub.log
    // matches but is a directory, so it and its content stay.
    EXPECT_TRUE(DeleteMatching((root + L"\\*.log").c_str(), false));
    EXPECT_FALSE(IsFile((root + L"\\one.log").c_str()));
    EXPECT_FALSE(IsFile((root + L"\\two.log").c_str()));
    EXPECT_TRUE(IsFile((root + L"\\keep.txt").c_str()));
    EXPECT_TRUE(IsFile((root + L"\\sub.log\\inner.log").c_str()));

    // With descend the matching directory sub.log is removed together with its contents.
    EXPECT_TRUE(DeleteMatching((root + L"\\*.log").c_str(), true));
    EXPECT_FALSE(IsDirectory((root + L"\\sub.log").c_str()));

    const std::wstring trailing = root + L"\\";
    const std::wstring nothing = root + L"\\*.none";
    for (const wchar_t* refused : {static_cast<const wchar_t*>(nullptr), L"", L".", L"..", L"*.txt",
                                   trailing.c_str(), nothing.c_str()}) {
        EXPECT_FALSE(DeleteMatching(refused, true));
    }
    // keep.txt surviving shows that the bare "*.txt" was refused rather than matched against the
    // current directory.
    EXPECT_TRUE(IsFile((root + L"\\keep.txt").c_str()));
}

TEST_F(FileHelpersTest, DeleteMatchingReportsAFileItCannotDelete) {
    const std::wstring locked = root + L"\\locked.dat";
    writeFile(locked);
    writeFile(root + L"\\free.dat");
    // Share mode 0 keeps the file from being deleted while this handle is open.
    HANDLE open = CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, open);
    // One file that cannot be deleted makes the whole call return false.
    EXPECT_FALSE(DeleteMatching((root + L"\\*.dat").c_str(), false));
    EXPECT_FALSE(IsFile((root + L"\\free.dat").c_str()));  // kept going after the failure
    CloseHandle(open);
}

TEST(ModulePathTest, SplitModulePathSplitsAtTheLastSeparator) {
    wchar_t full[MAX_PATH] = {};
    ASSERT_NE(0u, GetModuleFileNameW(nullptr, full, MAX_PATH));
    const std::wstring path(full);
    const std::size_t slash = path.rfind(L'\\');

    std::wstring folder;
    std::wstring file;
    // A null module means the running executable. Without the flag, neither part keeps the
    // separator.
    ASSERT_TRUE(SplitModulePath(nullptr, folder, false, file));
    EXPECT_EQ(path.substr(0, slash), folder);
    // The expected name is fixed, so this check only passes in the test_system executable.
    EXPECT_EQ(L"test_system.exe", file);

    // With the flag set, the separator appears on both sides: folder ends with it and file starts
    // with it.
    ASSERT_TRUE(SplitModulePath(nullptr, folder, true, file));
    EXPECT_EQ(path.substr(0, slash + 1), folder);
    EXPECT_EQ(L"\\test_system.exe", file);

    std::wstring kernelFolder;
    ASSERT_TRUE(SplitModulePath(GetModuleHandleW(L"kernel32.dll"), kernelFolder, false, file));
    // Compared without regard to case, since the case of the reported DLL name is not fixed.
    EXPECT_EQ(0, _wcsicmp(L"kernel32.dll", file.c_str()));

    // A handle value the call cannot resolve to a module makes it return false.
    EXPECT_FALSE(SplitModulePath(reinterpret_cast<HMODULE>(0x10), folder, false, file));
}

TEST(CodePageTest, ConversionsFollowTheSizeProtocol) {
    const wchar_t* wide = L"h\u00e9llo";  // 5 characters, 6 bytes in UTF-8
    const char* narrow = "h\xc3\xa9llo";

    std::size_t size = 0;
    // With a null buffer only the needed size is reported: 6 bytes plus the terminator gives 7.
    EXPECT_EQ(0u, ToNarrow(CP_UTF8, wide, nullptr, &size));
    EXPECT_EQ(7u, size);
    char small[6] = {};
    size = sizeof(small);
    // A 6-byte buffer is one byte short. The call fails with 234 and still writes the needed 7
    // into size.
    EXPECT_EQ(234u, ToNarrow(CP_UTF8, wide, small, &size));
    EXPECT_EQ(7u, size);
    char bytes[16];
    std::memset(bytes, 'z', sizeof(bytes));
    size = sizeof(bytes);
    EXPECT_EQ(0u, ToNarrow(CP_UTF8, wide, bytes, &size));
    // On success size holds the bytes used, terminator included, not the 16-byte capacity.
    EXPECT_EQ(7u, size);
    EXPECT_STREQ(narrow, bytes);
    EXPECT_EQ(0, bytes[15]);  // the whole buffer was cleared first

    std::size_t count = 0;
    EXPECT_EQ(0u, ToWide(CP_UTF8, narrow, nullptr, &count));
    // Wide counts are in characters: 5 plus the terminator gives 6.
    EXPECT_EQ(6u, count);
    wchar_t tooSmall[5] = {};
    count = 5;  // one character short of the terminator
    EXPECT_EQ(234u, ToWide(CP_UTF8, narrow, tooSmall, &count));
    EXPECT_EQ(6u, count);
    wchar_t chars[6] = {};
    count = 6;
    EXPECT_EQ(0u, ToWide(CP_UTF8, narrow, chars, &count));
    EXPECT_EQ(6u, count);
    EXPECT_STREQ(wide, chars);

    // A null input or a null size pointer fails with 87, whatever the other arguments are.
    EXPECT_EQ(87u, ToNarrow(CP_UTF8, nullptr, bytes, &size));
    EXPECT_EQ(87u, ToNarrow(CP_UTF8, wide, bytes, nullptr));
    EXPECT_EQ(87u, ToWide(CP_UTF8, nullptr, chars, &count));
    EXPECT_EQ(87u, ToWide(CP_UTF8, narrow, chars, nullptr));
    // A code page that does not exist: the conversion's own error.
    EXPECT_NE(0u, ToWide(12345, narrow, nullptr, &count));
}

TEST(CurrentDirectoryTest, MatchesTheSystemsAnswer) {
    wchar_t buffer[MAX_PATH] = {};
    ASSERT_NE(0u, GetCurrentDirectoryW(MAX_PATH, buffer));
    // This test has no fixture, so the current directory is whatever the runner left, and both
    // reads see the same state.
    EXPECT_EQ(std::wstring(buffer), GetCurrentDirectoryString());
}
