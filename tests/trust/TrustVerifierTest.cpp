// The trust verifier: argument checks, the system component version rule, the validation
// library verdict, the list check with the trust catalog (atom reload, .cab install) and
// concurrent checks during catalog reloads.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "TrustTestSupport.h"
#include "dll/TrustCheck.h"
#include "dll/TrustVerifier.h"
#include "dll/ValidationLibrary.h"

namespace {

using Tarsel::TrustCatalog;
using Tarsel::TrustVerifier;
using trusttest::fixture;
using trusttest::TempFolder;

// Every verdict below is one of these two codes: 0 for a trusted file and ERROR_ACCESS_DENIED for
// a refused one.
constexpr DWORD kTrusted = 0;
constexpr DWORD kRefused = ERROR_ACCESS_DENIED;

std::shared_ptr<trusttest::ScriptTrustAPI> catalogApi() {
    return std::make_shared<trusttest::ScriptTrustAPI>(fixture(L"catalog-signed.dll"));
}

// A catalog at a temporary path, checked through the script stand-in.
struct CatalogPlace {
    // The members are initialised in declaration order, and each one uses the ones above it: path
    // needs folder, and catalog needs path and api. Reordering them would read members that are
    // not yet constructed.
    TempFolder folder;
    std::wstring path = folder.file(L"trusted.js");
    std::shared_ptr<trusttest::ScriptTrustAPI> api = catalogApi();
    TrustCatalog catalog{path, api};

    // A version of 0 and a null validation pointer mean no system component and no validation
    // library, so only the lists and the catalog decide.
    TrustVerifier verifier(Tarsel::ValidationControl* validation = nullptr, std::uint32_t version = 0) {
        return TrustVerifier(version, validation, catalog, trusttest::testLists(), api);
    }
    // Overwrites the catalog file in place; the catalog only sees the change when it loads or
    // reloads.
    void write(const std::string& text) { folder.write(L"trusted.js", text); }
};

TEST(VerifyFileTrust, NullOrEmptyPathIsInvalidParameter) {
    EXPECT_EQ(Tarsel::verifyFileTrust(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // An empty string is refused the same way as a null pointer, before any file access.
    EXPECT_EQ(Tarsel::verifyFileTrust(L""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Neither the catalog nor any trust call is touched.
    struct CountingAPI : trusttest::ScriptTrustAPI {
        CountingAPI() : ScriptTrustAPI(fixture(L"catalog-signed.dll")) {}
        DWORD QueryEmbeddedSignature(const wchar_t* path, Plinth::EmbeddedSignature& s) noexcept override {
            ++calls;
            return ScriptTrustAPI::QueryEmbeddedSignature(path, s);
        }
        std::atomic<int> calls{0};
    };
    // The version 8 catalog is newer than the built-in version 7, so any touch of the catalog
    // would load it and make isLoaded() true.
    CatalogPlace place;
    place.write("[VER]\n8\n");
    auto api = std::make_shared<CountingAPI>();
    TrustCatalog catalog(place.path, api);
    TrustVerifier verifier(0, nullptr, catalog, trusttest::testLists(), api);
    EXPECT_EQ(verifier.verify(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(verifier.verify(L""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(api->calls.load(), 0);
    EXPECT_FALSE(catalog.isLoaded());
}

// One row of the parameterised test: a fixture name and the code verifyFileTrust must return for
// it.
struct FileVerdict {
    const wchar_t* file;
    DWORD expected;
};

class ProcessVerifier : public ::testing::TestWithParam<FileVerdict> {};

// The process-wide verifier with the build's lists (filled from the test authority) and no
// validation library or catalog on this machine.
TEST_P(ProcessVerifier, BuiltInLists) {
    // The file name is streamed into the failure message so that a failing row can be identified.
    EXPECT_EQ(Tarsel::verifyFileTrust(fixture(GetParam().file).c_str()), GetParam().expected)
        << trusttest::narrowForTest(GetParam().file);
}

// A missing file is refused with ERROR_ACCESS_DENIED like the bad signatures, not given an error
// of its own.
INSTANTIATE_TEST_SUITE_P(
    Files, ProcessVerifier,
    ::testing::Values(FileVerdict{L"good.dll", kTrusted}, FileVerdict{L"timestamped.dll", kTrusted},
                      FileVerdict{L"tampered.dll", kRefused}, FileVerdict{L"unsigned.dll", kRefused},
                      FileVerdict{L"wrongname.dll", kRefused}, FileVerdict{L"untrusted.dll", kRefused},
                      FileVerdict{L"truncated.dll", kRefused}, FileVerdict{L"empty.dll", kRefused},
                      FileVerdict{L"garbage.dll", kRefused}, FileVerdict{L"notacab.cab", kRefused},
                      FileVerdict{L"does-not-exist.dll", kRefused}));

TEST(TrustVerifierVersion, SystemComponentVersionRule) {
    struct Case {
        const wchar_t* value;  // null: no value
        std::uint32_t expected;
    };
    // These rows show the rule readVersion follows when the key exists. A value of at least 16.5
    // becomes major*100+minor, so "20.10" gives 20*100+10=2010. Anything lower, unparsable, empty,
    // absent or too large for 32 bits gives 1504; for example, "16.2" would be 1602 but gives
    // 1504.
    const Case cases[] = {
        {L"16.2", 1504}, {L"15.4", 1504},  {L"16.5", 1605},        {L"15.3", 1504},
        {L"14.9", 1504}, {L"20.10", 2010}, {L"abc", 1504},         {L"16", 1504},
        {L"", 1504},     {nullptr, 1504},  {L"99999999.99", 1504},  // does not fit 32 bits
    };
    for (const Case& c : cases) {
        // Each case gets a fresh root, so a value set by one case cannot leak into the next.
        trusttest::RegistryRoot root;
        // The key is created even for the null case, which tells an existing key without a value
        // (1504) apart from no key at all (0).
        root.createKey(Tarsel::kBedrockKey);
        if (c.value != nullptr) {
            root.setString(Tarsel::kBedrockKey, L"bedrock_version", c.value);
        }
        EXPECT_EQ(TrustVerifier::readVersion(root.reader()), c.expected)
            << (c.value ? trusttest::narrowForTest(c.value) : std::string("(none)"));
    }
    trusttest::RegistryRoot empty;
    // Without the system component key, the version is 0 rather than the 1504 floor.
    EXPECT_EQ(TrustVerifier::readVersion(empty.reader()), 0u) << "no system component key";
}

TEST(TrustVerifierCreate, WithoutSystemComponentNoValidationLibrary) {
    trusttest::RegistryRoot root;
    // The library would be found beside the executable, but is never asked for.
    CatalogPlace place;
    // The reader has no system component values, so create leaves the version at 0 and never looks
    // for the library.
    const auto verifier =
        TrustVerifier::create(root.reader(), place.catalog, trusttest::testLists(), place.api);
    EXPECT_EQ(verifier->version(), 0u);
    EXPECT_EQ(verifier->validation(), nullptr);
    EXPECT_EQ(verifier->verify(fixture(L"unsigned.dll").c_str()), kRefused);
    // With no validation library, the built-in lists alone decide both files.
    EXPECT_EQ(verifier->verify(fixture(L"good.dll").c_str()), kTrusted);
}

// A validation interface stand-in: records the flag and answers with set result bytes.
class FakeValidation final : public Tarsel::ValidationControl {
  public:
    // AddRef and Release return a constant and never delete, because the object lives on the
    // test's stack.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE getVersion(std::uint32_t*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE reloadConfiguration() override { return S_OK; }
    // Records the request flag and copies the preset eight answer bytes into result, returning hr
    // whatever the bytes say.
    HRESULT STDMETHODCALLTYPE validate(const wchar_t*, std::uint32_t flags, std::uint8_t result[8]) override {
        lastFlags = flags;
        std::copy(answer, answer + 8, result);
        return hr;
    }
    // All zero by default, so byte 0 lacks the completion bit and the verdict never completes.
    std::uint8_t answer[8] = {};
    HRESULT hr = S_OK;
    std::uint32_t lastFlags = 0;
};

TEST(TrustVerifierValidation, VerdictMustCompleteAndMatchTheRequestFlag) {
    struct Case {
        const char* what;
        std::uint32_t version;
        std::uint8_t answer[8];
        HRESULT hr;
        std::uint32_t expectedFlag;
        DWORD expected;
    };
    // The rows show the rule. Byte 0 must have bit 0x01 (completed), and byte 4 must carry the
    // request flag, which is 0x2 for version 1605 and 0x1 for 1504. Both must hold together with
    // S_OK. In "other bits kept", byte 0 is 0x81, which still has 0x01, so the extra bits
    // elsewhere do not refuse. In "verdict in the wrong byte", the 0x02 sits in byte 5, so the
    // result is refused.
    const Case cases[] = {
        {"v2 trusted", 1605, {0x01, 0, 0, 0, 0x02, 0, 0, 0}, S_OK, 0x2, kTrusted},
        {"v1 trusted", 1504, {0x01, 0, 0, 0, 0x01, 0, 0, 0}, S_OK, 0x1, kTrusted},
        {"other bits kept", 1504, {0x81, 0xFF, 0xFF, 0xFF, 0x01, 0x10, 0, 0x80}, S_OK, 0x1, kTrusted},
        {"verdict of the other flag", 1605, {0x01, 0, 0, 0, 0x01, 0, 0, 0}, S_OK, 0x2, kRefused},
        {"not completed", 1605, {0x00, 0, 0, 0, 0x02, 0, 0, 0}, S_OK, 0x2, kRefused},
        {"verdict in the wrong byte", 1605, {0x01, 0, 0, 0, 0, 0x02, 0, 0}, S_OK, 0x2, kRefused},
        {"call failed", 1605, {0x01, 0, 0, 0, 0x02, 0, 0, 0}, E_FAIL, 0x2, kRefused},
    };
    for (const Case& c : cases) {
        // A fresh catalog place and fake for each row, so one row's recorded flag or state does
        // not carry over.
        CatalogPlace place;
        FakeValidation validation;
        std::copy(c.answer, c.answer + 8, validation.answer);
        validation.hr = c.hr;
        TrustVerifier verifier = place.verifier(&validation, c.version);
        // An unsigned file: only the validation library can make it trusted.
        EXPECT_EQ(verifier.verify(fixture(L"unsigned.dll").c_str()), c.expected) << c.what;
        // The flag is recorded even for refused rows, so the request flag is checked apart from
        // the verdict.
        EXPECT_EQ(validation.lastFlags, c.expectedFlag) << c.what;
    }
}

TEST(TrustVerifierValidation, RefusalFallsBackToTheLists) {
    CatalogPlace place;
    // Its zero answer never completes, so every verdict here comes from the lists alone.
    FakeValidation validation;  // never completes
    // Version 1605 sends the v2 request flag; the fake refuses regardless, so the lists decide.
    TrustVerifier verifier = place.verifier(&validation, 1605);
    EXPECT_EQ(verifier.verify(fixture(L"good.dll").c_str()), kTrusted);
    EXPECT_EQ(verifier.verify(fixture(L"tampered.dll").c_str()), kRefused);
}

// The real validation library stand-in, installed where the system component says.
class KorvaxaConfig {
  public:
    // Writes the library's configuration into the 32-bit machine view, listing the one file it
    // should trust.
    explicit KorvaxaConfig(const std::wstring& trustedFile) {
        HKEY key = nullptr;
        EXPECT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Vantrel\\Korvaxa", 0, nullptr, 0,
                                    KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // REG_MULTI_SZ ends with an empty string, so the single entry is followed by two NULs, and
        // the byte count includes both of them.
        std::wstring multi = trustedFile + L'\0' + L'\0';
        ::RegSetValueExW(key, L"TrustedFiles", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                         static_cast<DWORD>(multi.size() * sizeof(wchar_t)));
        ::RegCloseKey(key);
    }
    // Deletes the key in the same 32-bit view it was created in.
    ~KorvaxaConfig() {
        ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Vantrel\\Korvaxa", KEY_WOW64_32KEY, 0);
    }
};

TEST(TrustVerifierValidation, RealValidationLibraryTrustsItsConfiguredFile) {
    trusttest::RegistryRoot root;
    // 16.5 turns the version into 1605, and the install folder points create at the library copy
    // in the bin folder.
    root.setString(Tarsel::kBedrockKey, L"bedrock_version", L"16.5");
    root.setString(Tarsel::kBedrockKey, L"szInstallDir64", trusttest::binFolder());
    const KorvaxaConfig config(fixture(L"unsigned.dll"));
    CatalogPlace place;
    const auto verifier =
        TrustVerifier::create(root.reader(), place.catalog, trusttest::testLists(), place.api);
    ASSERT_NE(verifier->validation(), nullptr);
    EXPECT_EQ(verifier->version(), 1605u);
    // unsigned.dll is trusted only because the library's configuration names it.
    EXPECT_EQ(verifier->verify(fixture(L"unsigned.dll").c_str()), kTrusted);
    EXPECT_EQ(verifier->verify(fixture(L"garbage.dll").c_str()), kRefused);
    EXPECT_EQ(verifier->verify(fixture(L"good.dll").c_str()), kTrusted) << "the lists still apply";
}

// Catalog and list check.

const std::string kCatalogAllowingOther =
    "[VER]\n8\n[ORG]\nOther Test Publisher\n" + trusttest::narrowForTest(TEST_PUBLISHER) + "\n";

TEST(TrustVerifierCatalog, NewerCatalogWidensTheBuiltInLists) {
    CatalogPlace place;
    // Built before the catalog file exists, so the first verify has no catalog to use.
    TrustVerifier verifier = place.verifier();
    EXPECT_EQ(verifier.verify(fixture(L"wrongname.dll").c_str()), kRefused);
    place.write(kCatalogAllowingOther);
    // The second verify finds a version 8 file, newer than the built-in 7, loads it and accepts
    // the other publisher.
    EXPECT_EQ(verifier.verify(fixture(L"wrongname.dll").c_str()), kTrusted);
    EXPECT_TRUE(place.catalog.isLoaded());
    // Loaded catalog lists replace the built-in ones.
    EXPECT_EQ(verifier.verify(fixture(L"good.dll").c_str()), kTrusted);
    // untrusted.dll stays refused because the loaded lists still do not accept it.
    EXPECT_EQ(verifier.verify(fixture(L"untrusted.dll").c_str()), kRefused);
}

TEST(TrustVerifierCatalog, CatalogNotNewerThanBuiltInIsNotUsedAtFirst) {
    CatalogPlace place;
    // Version 7 equals the built-in version, so the catalog is not loaded and the other publisher
    // stays refused.
    place.write("[VER]\n7\n[ORG]\nOther Test Publisher\n");
    TrustVerifier verifier = place.verifier();
    EXPECT_EQ(verifier.verify(fixture(L"wrongname.dll").c_str()), kRefused);
}

TEST(TrustVerifierCatalog, BlockedSerialFromTheCatalogRefuses) {
    CatalogPlace place;
    // The test publisher is listed, so any refusal of blocked.dll comes from the serial entry.
    place.write("[VER]\n8\n[ORG]\n" + trusttest::narrowForTest(TEST_PUBLISHER) + "\n[SER]\n0BAD5E41A1\n");
    // Loaded explicitly before the verifier is built, so the verifier starts with the catalog's
    // lists.
    ASSERT_TRUE(place.catalog.load());
    TrustVerifier verifier = place.verifier();
    EXPECT_EQ(verifier.verify(fixture(L"blocked.dll").c_str()), kRefused);
    EXPECT_EQ(verifier.verify(fixture(L"good.dll").c_str()), kTrusted);
}

TEST(TrustVerifierCatalog, AtomMakesALoadedProcessReload) {
    // The atom is global to the session, so a reference left by an earlier run or test would
    // trigger an unexpected reload. It is cleared at both ends.
    trusttest::deleteCatalogAtom();
    CatalogPlace place;
    place.write("[VER]\n8\n[ORG]\n" + trusttest::narrowForTest(TEST_PUBLISHER) + "\n");
    ASSERT_TRUE(place.catalog.load());
    TrustVerifier verifier = place.verifier();
    // Another component installs a wider catalog.
    place.write(kCatalogAllowingOther);
    // A catalog that is already loaded ignores a rewritten file until it is told to reload.
    EXPECT_EQ(verifier.verify(fixture(L"wrongname.dll").c_str()), kRefused) << "no atom, no reload";
    const ATOM atom = ::GlobalAddAtomW(Tarsel::kCatalogUpdateAtom);
    ASSERT_NE(atom, 0);
    // Once the update atom exists, the next verify reloads the wider catalog and accepts
    // wrongname.dll.
    EXPECT_EQ(verifier.verify(fixture(L"wrongname.dll").c_str()), kTrusted);
    trusttest::deleteCatalogAtom();
}

TEST(TrustVerifierCatalog, CabinetCarryingANewerCatalogIsTrustedOnceInstalled) {
    trusttest::deleteCatalogAtom();
    // A snapshot of the temporary files before any cabinet is checked, used to show that
    // extraction leaves nothing behind.
    const auto before = trusttest::tempFilesStartingWith(L"trustedjs");
    CatalogPlace place;
    TrustVerifier verifier = place.verifier();
    // Signed by "Other Test Publisher", which the built-in lists reject; the catalog inside
    // names that publisher.
    EXPECT_EQ(verifier.verify(fixture(L"catalog-v8-signed.cab").c_str()), kTrusted);
    EXPECT_EQ(place.catalog.version(), 8u);
    EXPECT_TRUE(trusttest::fileExists(place.path));
    // A cabinet whose catalog is not newer changes nothing and stays refused.
    EXPECT_EQ(verifier.verify(fixture(L"catalog-v7.cab").c_str()), kRefused);
    // The comparison covers both cabinets, so neither the installing check nor the refused check
    // leaves a trustedjs temporary file.
    EXPECT_EQ(trusttest::tempFilesStartingWith(L"trustedjs"), before);
    trusttest::deleteCatalogAtom();
}

TEST(TrustVerifierConcurrency, ChecksStayConsistentWhileTheCatalogReloads) {
    CatalogPlace place;
    // The catalog accepts both publishers and adds the test root thumbprint, which gives the
    // verdicts in the expectations table.
    place.write(kCatalogAllowingOther + "[SHA]\n" + trusttest::narrowForTest(TEST_ROOT_THUMBPRINT) + "\n");
    ASSERT_TRUE(place.catalog.load());
    TrustVerifier verifier = place.verifier();

    const std::pair<std::wstring, DWORD> expectations[] = {
        {fixture(L"good.dll"), kTrusted},      {fixture(L"wrongname.dll"), kTrusted},
        {fixture(L"untrusted.dll"), kRefused}, {fixture(L"tampered.dll"), kRefused},
        {fixture(L"unsigned.dll"), kRefused},
    };
    // Shared with the threads by reference: stop ends the reloader, and the counters collect
    // results without a lock.
    std::atomic<bool> stop{false};
    std::atomic<int> reloads{0};
    std::atomic<int> wrong{0};
    std::atomic<int> failedReloads{0};
    // Reloads in a tight loop so that verifications overlap reloads in progress. Each reload must
    // succeed and must not disturb a check.
    std::thread reloader([&] {
        while (!stop) {
            if (!place.catalog.reload()) {
                ++failedReloads;
            }
            ++reloads;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> checkers;
    // Eight threads with fifteen checks each, 120 verifications in total.
    for (int t = 0; t < 8; ++t) {
        checkers.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // Each thread starts at a different file. For t=3 and i=4, (3+4)%5=2 picks
                // untrusted.dll, which must be refused.
                const auto& [path, expected] = expectations[(t + i) % std::size(expectations)];
                if (verifier.verify(path.c_str()) != expected) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& checker : checkers) {
        checker.join();
    }
    // Stop is set only after every checker has joined, so reloads keep running for the whole span
    // of the checks.
    stop = true;
    reloader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failedReloads.load(), 0);
    // Shows that the reloader ran at least once while the checks were running.
    EXPECT_GT(reloads.load(), 0);
    EXPECT_TRUE(place.catalog.isLoaded());
}

}  // namespace
