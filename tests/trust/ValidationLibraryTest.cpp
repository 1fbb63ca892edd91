// Getting the validation interface: where the library is looked for, which signature check
// results allow loading it, and the debugger lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TrustTestSupport.h"
#include "dll/ValidationControl.h"
#include "dll/ValidationLibrary.h"

namespace {

using trusttest::binFolder;
using trusttest::fixture;

// Real calls, except that the library check answers with scripted codes (one per call,
// the last repeated) and debugger output is kept.
class ScriptedAPI : public Plinth::TrustAPI {
  public:
    // The codes must hold at least one entry, because VerifyLibraryFile indexes codes by call
    // number.
    explicit ScriptedAPI(std::vector<LONG> codes) : codes_(std::move(codes)) {}
    LONG VerifyLibraryFile(const wchar_t* path) noexcept override {
        checked.emplace_back(path);
        // The call number is capped at the last code. With codes {A, B}, the first check answers
        // A, and the second and every later check answer B.
        const std::size_t i = std::min(checked.size() - 1, codes_.size() - 1);
        return codes_[i];
    }
    // Kept instead of sent to the debugger, so tests can compare the exact lines.
    void OutputDebugText(const wchar_t* text) noexcept override { debug.emplace_back(text); }

    std::vector<std::wstring> checked;
    std::vector<std::wstring> debug;

  private:
    std::vector<LONG> codes_;
};

// Real calls; only the debugger output is kept.
class RealAPI : public Plinth::TrustAPI {
  public:
    // Only the debugger output is replaced; the library signature check is the real one.
    void OutputDebugText(const wchar_t* text) noexcept override { debug.emplace_back(text); }
    std::vector<std::wstring> debug;
};

// A registry root whose only value is the install folder under the system component key.
struct Installed {
    trusttest::RegistryRoot root;
    explicit Installed(const std::wstring& folder) {
        root.setString(Tarsel::kBedrockKey, L"szInstallDir64", folder);
    }
};

// Tolerates a null out, which the refusal paths leave behind.
void releaseInterface(void* out) {
    if (out != nullptr) {
        static_cast<Tarsel::ValidationControl*>(out)->Release();
    }
}

TEST(NotComDllGetInterface, SignedLibraryInTheInstallFolderGivesItsInterface) {
    Installed installed(binFolder());
    RealAPI api;
    void* out = nullptr;
    // The signed library in the bin folder passes the real check and hands out version 2 of the
    // interface.
    ASSERT_EQ(Tarsel::NotComDllGetInterface(installed.root.reader(), api, L"korvaxa.dll",
                                            Tarsel::kValidationInterface2, &out, nullptr),
              0u);
    ASSERT_NE(out, nullptr);
    std::uint32_t version = 0;
    EXPECT_EQ(static_cast<Tarsel::ValidationControl*>(out)->getVersion(&version), S_OK);
    EXPECT_EQ(version, 2u);
    // The interface stays usable after the call released its reference on the library.
    std::uint8_t result[8] = {};
    EXPECT_EQ(static_cast<Tarsel::ValidationControl*>(out)->validate(fixture(L"good.dll").c_str(),
                                                                     Tarsel::kValidateRequestV2, result),
              S_OK);
    // Byte 0 of the result carries the completion marker, the same byte the verifier checks.
    EXPECT_EQ(result[0], Tarsel::kValidationCompleted);
    releaseInterface(out);
    // A successful load writes no debugger line.
    EXPECT_TRUE(api.debug.empty());
}

TEST(NotComDllGetInterface, UnknownInterfaceNameIsTheLibrarysAnswer) {
    Installed installed(binFolder());
    RealAPI api;
    void* out = nullptr;
    // The lookup goes through the library, which answers ERROR_NOT_SUPPORTED for a name it does
    // not know, and out stays null.
    EXPECT_EQ(Tarsel::NotComDllGetInterface(installed.root.reader(), api, L"korvaxa.dll", "KvxSomethingElse",
                                            &out, nullptr),
              static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(out, nullptr);
}

TEST(NotComDllGetInterface, CheckResultsThatAllowLoading) {
    // Besides success, these three check failures still let the library load.
    const LONG accepted[] = {0, CRYPT_E_SECURITY_SETTINGS, CERT_E_EXPIRED, CERT_E_REVOCATION_FAILURE};
    for (const LONG code : accepted) {
        Installed installed(binFolder());
        ScriptedAPI api({code});
        void* out = nullptr;
        EXPECT_EQ(Tarsel::NotComDllGetInterface(installed.root.reader(), api, L"korvaxa.dll",
                                                Tarsel::kValidationInterface1, &out, nullptr),
                  0u)
            << std::hex << code;
        EXPECT_NE(out, nullptr);
        releaseInterface(out);
        // Accepted codes write no debugger line, not even the three non-zero ones.
        EXPECT_TRUE(api.debug.empty());
    }
}

TEST(NotComDllGetInterface, OtherCheckResultsRefuseWithoutLoading) {
    const LONG refused[] = {TRUST_E_NOSIGNATURE, TRUST_E_BAD_DIGEST, CERT_E_UNTRUSTEDROOT,
                            TRUST_E_SUBJECT_NOT_TRUSTED};
    for (const LONG code : refused) {
        Installed installed(binFolder());
        ScriptedAPI api({code});
        void* out = nullptr;
        // A refusing code is returned as the result unchanged, and out stays null.
        EXPECT_EQ(Tarsel::NotComDllGetInterface(installed.root.reader(), api, L"korvaxa.dll",
                                                Tarsel::kValidationInterface2, &out, nullptr),
                  static_cast<DWORD>(code));
        EXPECT_EQ(out, nullptr);
        ASSERT_EQ(api.debug.size(), 1u);
        wchar_t hex[16] = {};
        // The code appears as eight lowercase hex digits, so TRUST_E_NOSIGNATURE, 0x800B0100,
        // prints as 800b0100.
        swprintf(hex, 16, L"%08x", static_cast<unsigned>(code));
        wchar_t exe[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
        const std::wstring& line = api.debug[0];
        // The whole line is checked: caller executable, library path, code, and the trailing
        // newline.
        EXPECT_EQ(line, L"NotComDllGetInterface: " + std::wstring(exe) + L" loading " + binFolder() +
                            L"\\korvaxa.dll, WinVerifyTrust failed with " + hex + L"\n")
            << trusttest::narrowForTest(line);
    }
}

TEST(NotComDllGetInterface, MissingFromTheInstallFolderLooksBesideTheModule) {
    trusttest::TempFolder emptyInstall;
    // The install folder exists but holds no library, which forces the second look beside the
    // module.
    Installed installed(emptyInstall.path());
    RealAPI api;
    void* out = nullptr;
    ASSERT_EQ(Tarsel::NotComDllGetInterface(installed.root.reader(), api, L"korvaxa.dll",
                                            Tarsel::kValidationInterface2, &out, nullptr),
              0u);
    EXPECT_NE(out, nullptr);
    releaseInterface(out);
    // Exactly one line notes the fallback; the library found beside the module loads without a
    // further line.
    ASSERT_EQ(api.debug.size(), 1u);
    EXPECT_EQ(api.debug[0],
              L"NotComDllGetInterface: DLL not found in install location, looking in current directory\n");
}

TEST(NotComDllGetInterface, WithoutInstallFolderNeverTheCurrentDirectory) {
    // A library planted in the current directory must not even be checked.
    trusttest::TempFolder planted;
    // An unsigned copy named like the library is placed in the current directory.
    planted.write(L"korvaxa.dll", trusttest::readFile(fixture(L"unsigned.dll")));
    wchar_t previous[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(::SetCurrentDirectoryW(planted.path().c_str()));

    trusttest::RegistryRoot root;  // no install folder value
    // Code 0 accepts any checked file, so only the recorded paths can show that the planted copy
    // was never considered.
    ScriptedAPI api({0});
    void* out = nullptr;
    // The current directory is restored before any ASSERT can return, so a failure cannot leave it
    // changed for later tests.
    const DWORD rc = Tarsel::NotComDllGetInterface(root.reader(), api, L"korvaxa.dll",
                                                   Tarsel::kValidationInterface2, &out, nullptr);
    ::SetCurrentDirectoryW(previous);
    EXPECT_EQ(rc, 0u);
    releaseInterface(out);
    ASSERT_FALSE(api.checked.empty());
    for (const std::wstring& path : api.checked) {
        // Every check was of the bin folder copy, never the current directory.
        EXPECT_EQ(path, binFolder() + L"\\korvaxa.dll");
    }
}

TEST(NotComDllGetInterface, NameWithPathIsUsedAsGiven) {
    trusttest::TempFolder emptyInstall;
    Installed installed(emptyInstall.path());
    RealAPI api;
    void* out = nullptr;
    const std::wstring unsignedPath = fixture(L"unsigned.dll");
    // A full path skips the install folder and is checked where it is, which gives the unsigned
    // file's TRUST_E_NOSIGNATURE.
    EXPECT_EQ(Tarsel::NotComDllGetInterface(installed.root.reader(), api, unsignedPath.c_str(),
                                            Tarsel::kValidationInterface2, &out, nullptr),
              static_cast<DWORD>(TRUST_E_NOSIGNATURE));
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(api.debug.size(), 1u) << "no second look for a path given in full";
    EXPECT_NE(api.debug[0].find(L"failed with 800b0100"), std::wstring::npos);
    // The file is refused before it is loaded, so no module handle exists for it.
    EXPECT_EQ(::GetModuleHandleW(unsignedPath.c_str()), nullptr);
}

TEST(NotComDllGetInterface, BadArguments) {
    Installed installed(binFolder());
    ScriptedAPI api({0});
    void* out = nullptr;
    // 260 characters are refused and 259 are not, so the name plus its terminator must fit
    // MAX_PATH.
    const std::wstring longName(260, L'a');
    const std::wstring longestName(259, L'a');
    EXPECT_EQ(
        Tarsel::NotComDllGetInterface(installed.root.reader(), api, longName.c_str(), "x", &out, nullptr),
        static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Tarsel::NotComDllGetInterface(installed.root.reader(), api, nullptr, "x", &out, nullptr),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(
        Tarsel::NotComDllGetInterface(installed.root.reader(), api, L"korvaxa.dll", nullptr, &out, nullptr),
        static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(
        Tarsel::NotComDllGetInterface(installed.root.reader(), api, L"korvaxa.dll", "x", nullptr, nullptr),
        static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Bad arguments are refused before any library check is made.
    EXPECT_TRUE(api.checked.empty()) << "nothing checked for bad arguments";
    // 259 characters is still a name: it is looked for (and not found).
    EXPECT_NE(
        Tarsel::NotComDllGetInterface(installed.root.reader(), api, longestName.c_str(), "x", &out, nullptr),
        static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
