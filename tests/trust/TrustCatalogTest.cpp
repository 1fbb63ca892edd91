// The trust catalog: parse rules, derived lists, the signature rule (through the TrustAPI
// seam, since Wine cannot verify a signed script), load/reset/reload and the install from
// real cabinets made with gcab.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "TrustTestSupport.h"
#include "dll/CatalogInstall.h"
#include "dll/TrustCatalog.h"

namespace {

using Tarsel::CatalogSections;
using Tarsel::TrustCatalog;
using Tarsel::TrustLists;
using trusttest::fixture;
using trusttest::TempFolder;

// A named parser case: the input text, whether parseCatalog succeeds, and the section map it must
// produce when it does.
struct ParseCase {
    const char* name;
    std::string text;
    bool valid;
    CatalogSections expected;
};

class CatalogParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CatalogParse, Rules) {
    const ParseCase& c = GetParam();
    CatalogSections sections;
    // The sections are compared only on success; after a failure their content is not checked.
    ASSERT_EQ(Tarsel::parseCatalog(c.text, sections), c.valid);
    if (c.valid) {
        EXPECT_EQ(sections, c.expected);
    }
}

// One character past kMaxCatalogLine inside a value line. The whole parse must fail rather than
// cut the line short or skip it.
const std::string kOverlong = "[ORG]\n" + std::string(Tarsel::kMaxCatalogLine + 1, 'x') + "\n";

INSTANTIATE_TEST_SUITE_P(
    Table, CatalogParse,
    ::testing::Values(
        ParseCase{"LineFeeds", "[VER]\n8\n[ORG]\nA\nB\n", true, {{"VER", {"8"}}, {"ORG", {"A", "B"}}}},
        ParseCase{"CarriageReturnLineFeeds",
                  "[VER]\r\n8\r\n[ORG]\r\nA\r\nB\r\n",
                  true,
                  {{"VER", {"8"}}, {"ORG", {"A", "B"}}}},
        ParseCase{"NoFinalLineFeed", "[VER]\n8", true, {{"VER", {"8"}}}},
        ParseCase{"TrimsBlanksAndTabs", " \t[ VER ]\t\n\t 8  \n", true, {{"VER", {"8"}}}},
        ParseCase{"CommentsAndSignatureBlockSkipped",
                  "/* header\n[VER]\n// SIG // Begin signature block\n8\n*/\n  // indented comment\n",
                  true,
                  {{"VER", {"8"}}}},
        ParseCase{"ValueStartingWithSlashesIgnored",
                  "[ORG]\n//Hidden Publisher\nShown\n",
                  true,
                  {{"ORG", {"Shown"}}}},
        ParseCase{"RepeatedSectionCollectsBoth",
                  "[ORG]\nA\n[VER]\n8\n[ORG]\nB\n",
                  true,
                  {{"ORG", {"A", "B"}}, {"VER", {"8"}}}},
        ParseCase{"LinesBeforeFirstSectionIgnored", "stray\n\n[VER]\n8\n", true, {{"VER", {"8"}}}},
        ParseCase{"SectionWithoutValuesDoesNotExist", "[SER]\n[VER]\n8\n", true, {{"VER", {"8"}}}},
        ParseCase{"NamesAreExact", "[ver]\n8\n", true, {{"ver", {"8"}}}},
        ParseCase{"SingleBracketIsAValue", "[ORG]\n[\n]\n", true, {{"ORG", {"[", "]"}}}},
        ParseCase{"EmptyText", "", true, {}},
        ParseCase{"EmptySectionNameInvalid", "[VER]\n8\n[ ]\nx\n", false, {}},
        ParseCase{"EmptyBracketsInvalid", "[]\n", false, {}},
        ParseCase{"OverlongLineInvalid", kOverlong, false, {}}),
    [](const ::testing::TestParamInfo<ParseCase>& param) { return std::string(param.param.name); });

// Each text always parses; valid says whether deriveTrustLists accepts the resulting sections.
struct DeriveCase {
    const char* name;
    std::string text;
    bool valid;
};

class CatalogDerive : public ::testing::TestWithParam<DeriveCase> {};

TEST_P(CatalogDerive, Lists) {
    CatalogSections sections;
    ASSERT_TRUE(Tarsel::parseCatalog(GetParam().text, sections));
    TrustLists lists;
    // A sentinel version: a refused derive must not write the lists, and this field is how that is
    // checked.
    lists.version = 99;
    EXPECT_EQ(Tarsel::deriveTrustLists(sections, lists), GetParam().valid);
    if (!GetParam().valid) {
        EXPECT_EQ(lists.version, 99u) << "lists must stay untouched";
    }
}

// VER must appear exactly once across all sections and be a decimal that fits 32 bits; 4294967296
// is 2^32, one past the maximum. Each SHA value must be 40 hex digits with no separators. In
// ShaTooShort the first line has 40 digits and the second only 38, so one bad entry refuses the
// whole catalog.
INSTANTIATE_TEST_SUITE_P(
    Table, CatalogDerive,
    ::testing::Values(DeriveCase{"VersionOnly", "[VER]\n8\n", true},
                      DeriveCase{"NoVersion", "[ORG]\nA\n", false},
                      DeriveCase{"TwoVersionValues", "[VER]\n8\n9\n", false},
                      DeriveCase{"VersionInTwoSections", "[VER]\n8\n[VER]\n9\n", false},
                      DeriveCase{"VersionNotDecimal", "[VER]\n8a\n", false},
                      DeriveCase{"VersionNegative", "[VER]\n-8\n", false},
                      DeriveCase{"VersionTooLarge", "[VER]\n4294967296\n", false},
                      DeriveCase{"ShaTooShort",
                                 "[VER]\n8\n[SHA]\n0123456789012345678901234567890123456789\n"
                                 "01234567890123456789012345678901234567\n",
                                 false},
                      DeriveCase{"ShaNotHex", "[VER]\n8\n[SHA]\n012345678901234567890123456789012345678G\n",
                                 false},
                      DeriveCase{"ShaWithSeparators",
                                 "[VER]\n8\n[SHA]\n01:23:45:67:89:01:23:45:67:89:01:23:45:67\n", false}),
    [](const ::testing::TestParamInfo<DeriveCase>& param) { return std::string(param.param.name); });

// "Second " and "Org" join into one source literal, so the name keeps its inner space. The lists
// follow file order, serials are kept as written, and the lower-case SHA text is parsed to the
// same thumbprint as its upper-case form.
TEST(CatalogDerive, ListsInFileOrder) {
    CatalogSections sections;
    ASSERT_TRUE(
        Tarsel::parseCatalog("[VER]\n12\n[ORG]\nFirst Org\nSecond "
                             "Org\n[SER]\n0BAD\n01\n[SHA]\n00112233445566778899aabbccddeeff00112233\n",
                             sections));
    TrustLists lists;
    ASSERT_TRUE(Tarsel::deriveTrustLists(sections, lists));
    EXPECT_EQ(lists.version, 12u);
    EXPECT_EQ(lists.publishers, (std::vector<std::wstring>{L"First Org", L"Second Org"}));
    EXPECT_EQ(lists.blockedSerials, (std::vector<std::wstring>{L"0BAD", L"01"}));
    ASSERT_EQ(lists.roots.size(), 1u);
    EXPECT_EQ(lists.roots[0], trusttest::thumbprint(L"00112233445566778899AABBCCDDEEFF00112233"));
}

// Catalog files on disk. The stand-in gives ".js" files the embedded signature of a PE file
// signed by the catalog-signing certificate (or by another one) and a chosen hash result.

std::shared_ptr<trusttest::ScriptTrustAPI> signedBy(const wchar_t* peFile, LONG hashResult = 0) {
    // For any .js path, ScriptTrustAPI answers signature queries with the embedded signature of
    // peFile and returns hashResult from the hash check. The default of 0 is the result that lets
    // a load pass.
    return std::make_shared<trusttest::ScriptTrustAPI>(fixture(peFile), hashResult);
}

// A version 7 catalog with one publisher, written with CR LF line endings.
const std::string kVersion7 = "[VER]\r\n7\r\n[ORG]\r\nSeven Org\r\n";

// Each test gets a fresh temp folder that is removed on destruction. folder must be declared
// before path, because members initialise in declaration order and path is built from folder.
class CatalogFile : public ::testing::Test {
  protected:
    TempFolder folder;
    std::wstring path = folder.file(L"trusted.js");
};

TEST_F(CatalogFile, LoadsWhenSignedByTheCatalogSigner) {
    folder.write(L"trusted.js", kVersion7);
    // Constructing the catalog reads nothing: isLoaded stays false until load succeeds.
    TrustCatalog catalog(path, signedBy(L"catalog-signed.dll"));
    EXPECT_FALSE(catalog.isLoaded());
    ASSERT_TRUE(catalog.load());
    EXPECT_TRUE(catalog.isLoaded());
    EXPECT_EQ(catalog.version(), 7u);
    // The predicate receives the derived lists; here it confirms that the ORG section became the
    // publisher list.
    EXPECT_TRUE(catalog.checkWithLists(
        [](const TrustLists& lists) { return lists.publishers == std::vector<std::wstring>{L"Seven Org"}; }));
}

TEST_F(CatalogFile, SignatureRuleRefuses) {
    folder.write(L"trusted.js", kVersion7);
    struct Case {
        const char* what;
        std::shared_ptr<Plinth::TrustAPI> api;
    };
    // Each case on its own must stop the load: the wrong signing certificate, a failed hash, no
    // signature at all, and a null API, which makes the catalog use the real calls.
    const Case cases[] = {
        {"signed by an ordinary code-signing certificate", signedBy(L"good.dll")},
        {"hash check fails", signedBy(L"catalog-signed.dll", static_cast<LONG>(TRUST_E_BAD_DIGEST))},
        {"no embedded signature", signedBy(L"unsigned.dll")},
        // Real calls: an unsigned script has no embedded signature.
        {"real check of an unsigned catalog", nullptr},
    };
    for (const Case& c : cases) {
        TrustCatalog catalog(path, c.api);
        EXPECT_FALSE(catalog.load()) << c.what;
        EXPECT_FALSE(catalog.isLoaded()) << c.what;
        // A refused load leaves the version at 0.
        EXPECT_EQ(catalog.version(), 0u) << c.what;
    }
}

TEST_F(CatalogFile, MissingOrMalformedFileIsNotLoaded) {
    TrustCatalog missing(path, signedBy(L"catalog-signed.dll"));
    EXPECT_FALSE(missing.load());

    // The texts are two VER values, a malformed thumbprint, empty brackets, an overlong line, and
    // 13 bytes of binary text. That last string starts with a NUL, so its length is given
    // explicitly.
    for (const std::string& text :
         {std::string("[VER]\n7\n8\n"), std::string("[VER]\n7\n[SHA]\nnot-a-thumbprint\n"),
          std::string("[]\n"), kOverlong, std::string("\0\xff\xfe garbage", 13)}) {
        folder.write(L"trusted.js", text);
        TrustCatalog catalog(path, signedBy(L"catalog-signed.dll"));
        EXPECT_FALSE(catalog.load());
        EXPECT_FALSE(catalog.isLoaded());
        // An unloaded catalog returns false without the predicate's true deciding the result.
        EXPECT_FALSE(catalog.checkWithLists([](const TrustLists&) { return true; }));
    }
}

TEST_F(CatalogFile, LoadKeepsTheFirstStateUntilReload) {
    folder.write(L"trusted.js", kVersion7);
    TrustCatalog catalog(path, signedBy(L"catalog-signed.dll"));
    ASSERT_TRUE(catalog.load());
    folder.write(L"trusted.js", "[VER]\n9\n");
    // A second load on a loaded catalog reports success but does not reread the file; only reload
    // picks up version 9.
    EXPECT_TRUE(catalog.load());
    EXPECT_EQ(catalog.version(), 7u) << "load on a loaded catalog changes nothing";
    ASSERT_TRUE(catalog.reload());
    EXPECT_EQ(catalog.version(), 9u);

    // reset drops the parsed sections and the loaded state.
    catalog.reset();
    EXPECT_FALSE(catalog.isLoaded());
    EXPECT_TRUE(catalog.sections().empty());

    folder.write(L"trusted.js", "[VER]\n9\n9\n");
    // A failed reload leaves the catalog unloaded rather than keeping the earlier version 9.
    EXPECT_FALSE(catalog.reload());
    EXPECT_FALSE(catalog.isLoaded());
}

TEST_F(CatalogFile, ReadWaitsForAnInstallersExclusiveFileLock) {
    folder.write(L"trusted.js", kVersion7);
    // Another process replacing the catalog holds an exclusive byte-range lock on it.
    const HANDLE installer =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(installer, INVALID_HANDLE_VALUE);
    OVERLAPPED at = {};
    ASSERT_TRUE(::LockFileEx(installer, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at));

    TrustCatalog catalog(path, signedBy(L"catalog-signed.dll"));
    std::promise<bool> loaded;
    std::future<bool> result = loaded.get_future();
    // load runs on another thread so that this thread can watch it wait and then release the lock.
    std::thread reader([&] { loaded.set_value(catalog.load()); });
    // No result after 300 ms shows that load waits on the locked range instead of failing at once.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    OVERLAPPED unlockAt = {};
    ::UnlockFileEx(installer, 0, MAXDWORD, MAXDWORD, &unlockAt);
    // Waits up to 10 s after unlocking. The handle is closed and the thread joined before any
    // assertion, because an ASSERT that returned early would destroy a joinable std::thread and
    // terminate the process.
    const bool ready = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::CloseHandle(installer);
    reader.join();
    ASSERT_TRUE(ready);
    EXPECT_TRUE(result.get());
    EXPECT_EQ(catalog.version(), 7u);
}

TEST(CatalogDefaultPath, UnderCommonFilesOnTheWindowsDrive) {
    wchar_t windows[MAX_PATH] = {};
    // More than two characters guarantees a drive letter and colon followed by a path. The first
    // two characters are the drive, for example "C:" taken from "C:\Windows".
    ASSERT_GT(::GetWindowsDirectoryW(windows, MAX_PATH), 2u);
    const std::wstring expected =
        std::wstring(windows, 2) + L"\\Program Files\\Common Files\\Vantrel\\Platform\\Core\\trusted.js";
    EXPECT_EQ(TrustCatalog::defaultPath(), expected);
    // An empty path passed to the constructor falls back to defaultPath.
    EXPECT_EQ(TrustCatalog(std::wstring()).path(), expected);
}

// Install from cabinets.

class CatalogInstall : public ::testing::Test {
  protected:
    // The update atom is global to the session, so it is removed before and after each test. The
    // list of temp files starting with trustedjs is recorded so that the teardown can prove
    // installs remove their extracted copy.
    void SetUp() override {
        trusttest::deleteCatalogAtom();
        tempBefore = trusttest::tempFilesStartingWith(L"trustedjs");
    }
    void TearDown() override {
        trusttest::deleteCatalogAtom();
        EXPECT_EQ(trusttest::tempFilesStartingWith(L"trustedjs"), tempBefore)
            << "extracted catalog left behind";
    }

    TempFolder folder;
    // The catalog's folder does not exist yet: the install creates it.
    std::wstring path = folder.path() + L"\\Vantrel\\Core\\trusted.js";
    std::shared_ptr<trusttest::ScriptTrustAPI> api = signedBy(L"catalog-signed.dll");
    std::vector<std::wstring> tempBefore;
};

TEST_F(CatalogInstall, Version8IntoAnEmptyPlace) {
    TrustCatalog catalog(path, api);
    // After success the catalog is loaded at version 8, the file matches the staged copy byte for
    // byte, the update atom exists, and no trusted.tmp is left beside the file.
    ASSERT_TRUE(Tarsel::installCatalogFromCab(fixture(L"catalog-v8.cab").c_str(), catalog));
    EXPECT_TRUE(catalog.isLoaded());
    EXPECT_EQ(catalog.version(), 8u);
    EXPECT_EQ(trusttest::readFile(path), trusttest::readFile(fixture(L"stage\\v8\\trusted.js")));
    EXPECT_NE(::GlobalFindAtomW(Tarsel::kCatalogUpdateAtom), 0);
    EXPECT_FALSE(trusttest::fileExists(folder.path() + L"\\Vantrel\\Core\\trusted.tmp"));
}

TEST_F(CatalogInstall, Version8ReplacesVersion7ButNotVersion8) {
    TrustCatalog catalog(path, api);
    ASSERT_TRUE(Tarsel::installCatalogFromCab(fixture(L"catalog-v8.cab").c_str(), catalog));
    // Put a loaded version 7 in place, then install 8 over it.
    const std::string v7 = kVersion7;
    {
        // Overwrites the installed file with version 7 and reloads, so both the file and the
        // in-memory catalog report version 7 before the next install.
        const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ::WriteFile(file, v7.data(), static_cast<DWORD>(v7.size()), &written, nullptr);
        ::CloseHandle(file);
    }
    ASSERT_TRUE(catalog.reload());
    ASSERT_EQ(catalog.version(), 7u);
    // Cleared so that the next check sees only the atom added by this install.
    trusttest::deleteCatalogAtom();

    ASSERT_TRUE(Tarsel::installCatalogFromCab(fixture(L"catalog-v8.cab").c_str(), catalog));
    EXPECT_EQ(catalog.version(), 8u);
    EXPECT_EQ(trusttest::readFile(path), trusttest::readFile(fixture(L"stage\\v8\\trusted.js")));
    EXPECT_NE(::GlobalFindAtomW(Tarsel::kCatalogUpdateAtom), 0);

    trusttest::deleteCatalogAtom();
    // Installing the same version again fails, the loaded version stays 8, and no atom is added.
    EXPECT_FALSE(Tarsel::installCatalogFromCab(fixture(L"catalog-v8.cab").c_str(), catalog));
    EXPECT_EQ(catalog.version(), 8u);
    EXPECT_EQ(::GlobalFindAtomW(Tarsel::kCatalogUpdateAtom), 0) << "nothing installed, nothing announced";
}

TEST_F(CatalogInstall, RefusedCabinetsInstallNothing) {
    const wchar_t* const cabinets[] = {
        L"catalog-v7.cab",  // below version 8
        L"no-catalog.cab",  // no trusted.js member
        L"notacab.cab",     // not a cabinet
        L"empty.dll",       // empty file
        L"missing.cab",     // no file
    };
    // Each of these cabinets is refused before anything is written: the target file must not
    // appear, and the catalog stays unloaded.
    for (const wchar_t* cabinet : cabinets) {
        TrustCatalog catalog(path, api);
        EXPECT_FALSE(Tarsel::installCatalogFromCab(fixture(cabinet).c_str(), catalog))
            << trusttest::narrowForTest(cabinet);
        EXPECT_FALSE(catalog.isLoaded());
        EXPECT_FALSE(trusttest::fileExists(path)) << trusttest::narrowForTest(cabinet);
    }
    TrustCatalog catalog(path, api);
    // Null and empty cabinet paths fail too, and none of the refusals in this test adds the update
    // atom.
    EXPECT_FALSE(Tarsel::installCatalogFromCab(nullptr, catalog));
    EXPECT_FALSE(Tarsel::installCatalogFromCab(L"", catalog));
    EXPECT_EQ(::GlobalFindAtomW(Tarsel::kCatalogUpdateAtom), 0);
}

TEST_F(CatalogInstall, CatalogSignedByAnotherCertificateIsNotInstalled) {
    // Only the signing certificate differs from a successful install, so this refusal comes from
    // the signature rule on the extracted catalog.
    TrustCatalog catalog(path, signedBy(L"good.dll"));
    EXPECT_FALSE(Tarsel::installCatalogFromCab(fixture(L"catalog-v8.cab").c_str(), catalog));
    EXPECT_FALSE(trusttest::fileExists(path));
}

}  // namespace
