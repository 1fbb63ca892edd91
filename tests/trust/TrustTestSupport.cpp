/*
 * Shared helpers for the trust tests. They build fixture paths under the test executable's folder,
 * and give temp folders and HKCU registry keys per-process unique names; both are removed when
 * their objects are destroyed. Small file and string utilities support the assertions.
 * ScriptTrustAPI sends signature and hash queries for .js paths to answers chosen at construction
 * and passes every other path to the base TrustAPI. A gtest global environment registered during
 * static initialisation passes root.cer to addToMachineRoot before the first test runs.
 */
#include "TrustTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

#include "dll/TrustCatalog.h"
#include "support/MachineRoot.h"

namespace trusttest {
namespace {

std::wstring uniqueName(const wchar_t* stem) {
    // The process id keeps names apart across processes, and the atomic counter keeps them apart
    // across objects and threads within one process. Example: stem trusttest in process 1234 gives
    // trusttest1234_1, then trusttest1234_2.
    static std::atomic<unsigned> counter{0};
    return std::wstring(stem) + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
}

// Deletes depth first: each file has its attributes reset to normal so read-only files can be
// deleted, subfolders recurse, and the folder itself is removed last once it is empty. Failures
// are ignored and leave behind whatever could not be removed.
void removeTree(const std::wstring& folder) {
    WIN32_FIND_DATAW entry = {};
    const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            // The search also returns the . and .. entries, and recursing into them would loop.
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring path = folder + L"\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(path);
            } else {
                ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(path.c_str());
            }
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(folder.c_str());
}

// Puts the test root into the machine's ROOT store once per process, as an installed
// product's root would be.
class TrustEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_TRUE(testsupport::addToMachineRoot(fixture(L"root.cer")))
            << "test root certificate not trusted";
    }
};

// Runs during static initialisation; gtest takes ownership of the environment and calls its SetUp
// before the first test.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new TrustEnvironment);

}  // namespace

std::wstring binFolder() {
    return testsupport::executableFolder();
}

std::wstring fixture(const wchar_t* name) {
    return binFolder() + L"\\trust-fixtures\\" + name;
}

Tarsel::Thumbprint thumbprint(const wchar_t* hex) {
    Tarsel::Thumbprint value{};
    // Bad hex records a test failure but still returns the zero-filled value, so the caller
    // carries on.
    EXPECT_TRUE(Tarsel::parseThumbprint(hex, value)) << "bad thumbprint in test";
    return value;
}

// Version 7 with the test publisher and root: the lists most signature tests use unchanged or
// adjust.
Tarsel::TrustLists testLists() {
    Tarsel::TrustLists lists;
    lists.version = 7;
    lists.publishers = {TEST_PUBLISHER};
    lists.roots = {thumbprint(TEST_ROOT_THUMBPRINT)};
    return lists;
}

// Each object creates its own key under HKCU at once, and the destructor deletes the whole tree.
RegistryRoot::RegistryRoot() : path_(L"Software\\TarselTrustTests\\" + uniqueName(L"root")) {
    createKey(L"");
}

RegistryRoot::~RegistryRoot() {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
}

Plinth::RegKeyReader RegistryRoot::reader() const {
    return Plinth::RegKeyReader(HKEY_CURRENT_USER, path_ + L"\\", 0);
}

void RegistryRoot::createKey(const wchar_t* subkey) const {
    HKEY key = nullptr;
    // An empty subkey names the root key itself; any other subkey is joined to it with a
    // backslash.
    const std::wstring path = *subkey ? path_ + L"\\" + subkey : path_;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
}

void RegistryRoot::setString(const wchar_t* subkey, const wchar_t* name, const std::wstring& value) const {
    createKey(subkey);
    const std::wstring path = path_ + L"\\" + subkey;
    // The size includes the terminator: (length + 1) × 2 bytes for wide characters.
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, path.c_str(), name, REG_SZ, value.c_str(),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

TempFolder::TempFolder() {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    // The folder creation is not checked; a failure shows up later when a file cannot be written
    // into it.
    path_ = std::wstring(temp) + uniqueName(L"trusttest");
    ::CreateDirectoryW(path_.c_str(), nullptr);
}

TempFolder::~TempFolder() {
    removeTree(path_);
}

void TempFolder::write(const wchar_t* name, const std::string& bytes) const {
    // CREATE_ALWAYS truncates an existing file, so each write replaces its content; share mode 0
    // holds the file exclusively while it is written.
    const HANDLE out = ::CreateFileW(file(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    const BOOL ok = ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(out);
    // The handle is closed before the assertion so that a failing write does not leak it.
    ASSERT_TRUE(ok && written == bytes.size());
}

std::string readFile(const std::wstring& path) {
    const HANDLE in = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A missing or unopenable file reads as an empty string, which callers cannot tell apart from
    // an empty file.
    if (in == INVALID_HANDLE_VALUE) {
        return std::string();
    }
    std::string text;
    char chunk[65536];
    DWORD read = 0;
    // Stops at end of file, when a read returns 0 bytes, or on a read error; each 64 KiB chunk is
    // appended as it is read.
    while (::ReadFile(in, chunk, sizeof(chunk), &read, nullptr) && read > 0) {
        text.append(chunk, read);
    }
    ::CloseHandle(in);
    return text;
}

std::string narrowForTest(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) {
        // Each character below 128 is copied as is and any other becomes '?', which is enough for
        // gtest messages.
        out.push_back(c < 128 ? static_cast<char>(c) : '?');
    }
    return out;
}

bool fileExists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::wstring> tempFilesStartingWith(const wchar_t* prefix) {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW entry = {};
    // Collects bare file names, not full paths, in the order the search returns them.
    const HANDLE find = ::FindFirstFileW((std::wstring(temp) + prefix + L"*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            found.emplace_back(entry.cFileName);
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
    return found;
}

void deleteCatalogAtom() {
    // Global atoms are reference-counted, so one delete may only lower the count; the loop repeats
    // until the name is no longer found. Clearing the last error before each delete lets a
    // reported error end the loop instead of retrying endlessly.
    for (ATOM atom = ::GlobalFindAtomW(Tarsel::kCatalogUpdateAtom); atom != 0;
         atom = ::GlobalFindAtomW(Tarsel::kCatalogUpdateAtom)) {
        ::SetLastError(0);
        ::GlobalDeleteAtom(atom);
        if (::GetLastError() != 0) {
            break;
        }
    }
}

ScriptTrustAPI::ScriptTrustAPI(std::wstring source, LONG hashResult)
    : jsSignatureSource(std::move(source)), jsHashResult(hashResult) {}

bool ScriptTrustAPI::isScript(const wchar_t* path) {
    const std::wstring text = path;
    // Compares the last three characters as ordinals, ignoring case; paths shorter than three
    // characters are never scripts.
    return text.size() >= 3 &&
           ::CompareStringOrdinal(text.c_str() + text.size() - 3, 3, L".js", 3, TRUE) == CSTR_EQUAL;
}

LONG ScriptTrustAPI::VerifyFileHash(const wchar_t* path) noexcept {
    // Script paths get the configured result, and every other path goes to the real hash check.
    return isScript(path) ? jsHashResult : Plinth::TrustAPI::VerifyFileHash(path);
}

DWORD ScriptTrustAPI::QueryEmbeddedSignature(const wchar_t* path,
                                             Plinth::EmbeddedSignature& signature) noexcept {
    if (isScript(path)) {
        // The stand-in answers only for files that exist, as the real call would.
        if (!fileExists(path)) {
            return ERROR_FILE_NOT_FOUND;
        }
        // The signature comes from the PE file chosen at construction, while existence is judged
        // on the script path itself.
        return Plinth::TrustAPI::QueryEmbeddedSignature(jsSignatureSource.c_str(), signature);
    }
    return Plinth::TrustAPI::QueryEmbeddedSignature(path, signature);
}

}  // namespace trusttest
