// The Authenticode list check on real files signed at build time by the test authority.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "TrustTestSupport.h"
#include "dll/SignatureCheck.h"

namespace {

using Tarsel::checkSignature;
using trusttest::fixture;
using trusttest::testLists;

// One row of the parameter table: a fixture file name and whether checkSignature should accept it
// under testLists().
struct FileCase {
    const wchar_t* file;
    bool trusted;
};

// Lets gtest print each parameter readably in test names and failure messages. Non-ASCII
// characters become '?'.
std::ostream& operator<<(std::ostream& out, const FileCase& c) {
    return out << trusttest::narrowForTest(c.file) << (c.trusted ? " trusted" : " refused");
}

class SignatureFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(SignatureFiles, AgainstTheTestLists) {
    const FileCase& c = GetParam();
    const std::wstring path = fixture(c.file);
    // Every fixture must exist except missing.dll, whose absence is the case under test. This
    // separates a broken fixture build from a failing check.
    ASSERT_TRUE(trusttest::fileExists(path) || std::wstring(c.file) == L"missing.dll")
        << trusttest::narrowForTest(path);
    // Uses the real TrustAPI from System(), so the result depends on the test root having been
    // added by the global environment in the support file.
    EXPECT_EQ(checkSignature(path.c_str(), testLists(), *Plinth::TrustAPI::System()), c.trusted);
}

INSTANTIATE_TEST_SUITE_P(Files, SignatureFiles,
                         ::testing::Values(FileCase{L"good.dll", true}, FileCase{L"timestamped.dll", true},
                                           FileCase{L"tampered.dll", false}, FileCase{L"unsigned.dll", false},
                                           FileCase{L"wrongname.dll", false},
                                           FileCase{L"untrusted.dll", false},
                                           FileCase{L"truncated.dll", false}, FileCase{L"empty.dll", false},
                                           FileCase{L"garbage.dll", false}, FileCase{L"missing.dll", false}));

TEST(SignatureCheck, EmptyPathIsNeverTrusted) {
    EXPECT_FALSE(checkSignature(nullptr, testLists(), *Plinth::TrustAPI::System()));
    EXPECT_FALSE(checkSignature(L"", testLists(), *Plinth::TrustAPI::System()));
}

TEST(SignatureCheck, BlockedSerialRefusesAnOtherwiseGoodSigner) {
    const std::wstring blocked = fixture(L"blocked.dll");
    Tarsel::TrustLists lists = testLists();
    // The baseline comes first: with no blocked serials the file passes, so the refusal below is
    // caused by the serial list alone.
    ASSERT_TRUE(checkSignature(blocked.c_str(), lists, *Plinth::TrustAPI::System()));

    // The second entry is the signer's serial in lower case, while serialToHex yields upper case.
    // The refusal therefore shows that serials match without regard to case.
    lists.blockedSerials = {L"00FF", L"0bad5e41a1"};  // case does not matter
    EXPECT_FALSE(checkSignature(blocked.c_str(), lists, *Plinth::TrustAPI::System()));
    // Another signer's serial on the list does not affect the good file.
    EXPECT_TRUE(checkSignature(fixture(L"good.dll").c_str(), lists, *Plinth::TrustAPI::System()));
}

TEST(SignatureCheck, EmptyNameAndRootListsDoNotRestrict) {
    // A default TrustLists with only the version set has empty publisher and root lists, which the
    // check treats as imposing no restriction.
    Tarsel::TrustLists open;
    open.version = 8;
    EXPECT_TRUE(checkSignature(fixture(L"wrongname.dll").c_str(), open, *Plinth::TrustAPI::System()));
    // The chain must still end in a trusted root and the file must still be intact.
    EXPECT_FALSE(checkSignature(fixture(L"untrusted.dll").c_str(), open, *Plinth::TrustAPI::System()));
    EXPECT_FALSE(checkSignature(fixture(L"tampered.dll").c_str(), open, *Plinth::TrustAPI::System()));
}

TEST(SignatureCheck, PublisherNamesCompareWithoutCaseButWhole) {
    const std::wstring good = fixture(L"good.dll");
    Tarsel::TrustLists lists = testLists();
    // The whole publisher name in a different case is accepted.
    lists.publishers = {L"TARSEL test PUBLISHER"};
    EXPECT_TRUE(checkSignature(good.c_str(), lists, *Plinth::TrustAPI::System()));
    // Both a longer name and a prefix of the real name are refused, so matching is on the whole
    // string and never on a part of it.
    lists.publishers = {L"Tarsel Test Publisher Inc", L"Tarsel Test"};
    EXPECT_FALSE(checkSignature(good.c_str(), lists, *Plinth::TrustAPI::System()));
}

TEST(SignatureCheck, RootMustBeListed) {
    Tarsel::TrustLists lists = testLists();
    // Only the signer's own thumbprint is listed. A chain ends at its root, so this list cannot
    // match.
    lists.roots = {trusttest::thumbprint(TEST_SIGNER_THUMBPRINT)};  // a leaf, never a chain's end
    EXPECT_FALSE(checkSignature(fixture(L"good.dll").c_str(), lists, *Plinth::TrustAPI::System()));
    // Adding the real root makes the same file pass, so any listed entry can match and not only
    // the first.
    lists.roots.push_back(trusttest::thumbprint(TEST_ROOT_THUMBPRINT));
    EXPECT_TRUE(checkSignature(fixture(L"good.dll").c_str(), lists, *Plinth::TrustAPI::System()));
}

// The hash check runs through the seam: a stand-in that reports a broken hash refuses a
// file whose chain and names pass.
class BrokenHashAPI : public Plinth::TrustAPI {
  public:
    // Only the hash step is overridden; every other call goes to the base TrustAPI, so the chain
    // and name checks still run for real.
    LONG VerifyFileHash(const wchar_t*) noexcept override { return static_cast<LONG>(TRUST_E_BAD_DIGEST); }
};

TEST(SignatureCheck, FailedHashCheckRefuses) {
    BrokenHashAPI api;
    // good.dll passes with the unmodified API, so this refusal comes from the hash result alone.
    EXPECT_FALSE(checkSignature(fixture(L"good.dll").c_str(), testLists(), api));
}

class RefusingPolicyAPI : public Plinth::TrustAPI {
  public:
    DWORD VerifyTimeStampPolicy(PCCERT_CHAIN_CONTEXT) noexcept override {
        return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
    }
};

TEST(SignatureCheck, FailedChainPolicyRefuses) {
    RefusingPolicyAPI api;
    // good.dll passes with the unmodified API, so the refusal shows that checkSignature consults
    // VerifyTimeStampPolicy for this file and refuses on its error.
    EXPECT_FALSE(checkSignature(fixture(L"good.dll").c_str(), testLists(), api));
}

// Signing times.

std::optional<FILETIME> signingTimeOf(const wchar_t* file, DWORD& rc) {
    // Reads the embedded signature with the real API and hands its message to
    // getCounterSignatureTime. rc carries that call's status, and an empty optional means no
    // countersignature time was found.
    Plinth::EmbeddedSignature signature;
    EXPECT_EQ(Plinth::TrustAPI::System()->QueryEmbeddedSignature(fixture(file).c_str(), signature), 0u);
    std::optional<FILETIME> time;
    rc = Tarsel::getCounterSignatureTime(signature.message.get(), 0, time);
    return time;
}

TEST(CounterSignatureTime, WithoutTimeStampThereIsNoTime) {
    DWORD rc = 1;
    EXPECT_FALSE(signingTimeOf(L"good.dll", rc).has_value());
    // Having no timestamp is not an error: the status is 0 and no time is returned.
    EXPECT_EQ(rc, 0u);
}

TEST(CounterSignatureTime, Rfc3161TimeStampGivesItsSigningTime) {
    DWORD rc = 1;
    const std::optional<FILETIME> time = signingTimeOf(L"timestamped.dll", rc);
    ASSERT_EQ(rc, 0u);
    ASSERT_TRUE(time.has_value());
    // Stamped when the fixture was built: not in the future, not before the file existed.
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ASSERT_TRUE(::GetFileAttributesExW(fixture(L"timestamped.dll").c_str(), GetFileExInfoStandard, &data));
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    // Joins the two 32-bit halves into one count of 100-nanosecond ticks so that the times compare
    // as integers.
    const auto value = [](const FILETIME& t) {
        return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // 60 × 10,000,000 ticks of 100 ns make one minute. This allows one minute of clock skew into
    // the future and ten minutes of slack before the file's last write time.
    constexpr ULONGLONG kMinute = 60ULL * 10000000ULL;
    EXPECT_LE(value(*time), value(now) + kMinute);
    EXPECT_GE(value(*time) + 10 * kMinute, value(data.ftLastWriteTime));
}

struct UtcCase {
    const char* text;  // the 13 characters after tag and length
    bool valid;
    WORD year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class UtcTimes : public ::testing::TestWithParam<UtcCase> {};

TEST_P(UtcTimes, Parse) {
    const UtcCase& c = GetParam();
    // Prefixes the DER UTCTime tag and a length of 13, so each table row only has to give the 13
    // characters.
    std::string der = "\x17\x0D";
    der += c.text;
    FILETIME time{};
    ASSERT_EQ(Tarsel::parseUtcTime(reinterpret_cast<const BYTE*>(der.data()), der.size(), time), c.valid)
        << c.text;
    if (!c.valid) {
        return;
    }
    SYSTEMTIME st = {};
    ASSERT_TRUE(::FileTimeToSystemTime(&time, &st));
    EXPECT_EQ(st.wYear, c.year);
    EXPECT_EQ(st.wMonth, c.month);
    EXPECT_EQ(st.wDay, c.day);
    EXPECT_EQ(st.wHour, c.hour);
    EXPECT_EQ(st.wMinute, c.minute);
    EXPECT_EQ(st.wSecond, c.second);
}

// The second and third rows show two-digit years pivoting at 70. The invalid rows cover month 13,
// 30 February, hour 25, a non-digit in the seconds, and '+' in place of the closing Z.
INSTANTIATE_TEST_SUITE_P(
    Table, UtcTimes,
    ::testing::Values(UtcCase{"261216093015Z", true, 2026, 12, 16, 9, 30, 15},
                      UtcCase{"690101000000Z", true, 2069, 1, 1, 0, 0, 0},  // below 70: 20xx
                      UtcCase{"700101000000Z", true, 1970, 1, 1, 0, 0, 0},  // 70 and up: 19xx
                      UtcCase{"991231235959Z", true, 1999, 12, 31, 23, 59, 59},
                      UtcCase{"241301000000Z", false}, UtcCase{"240230000000Z", false},
                      UtcCase{"240101250000Z", false}, UtcCase{"2401010000a0Z", false},
                      UtcCase{"240101000000+", false}));

// Only the 15-byte UTCTime form with seconds is accepted. A GeneralizedTime tag, an 11-character
// form without seconds and a null buffer all fail.
TEST(UtcTime, RefusesOtherLengthsAndTags) {
    FILETIME time{};
    const std::string generalized =
        "\x18\x0D"
        "240101000000Z";
    EXPECT_FALSE(
        Tarsel::parseUtcTime(reinterpret_cast<const BYTE*>(generalized.data()), generalized.size(), time));
    const std::string shortForm =
        "\x17\x0B"
        "2401010000Z";
    EXPECT_FALSE(
        Tarsel::parseUtcTime(reinterpret_cast<const BYTE*>(shortForm.data()), shortForm.size(), time));
    EXPECT_FALSE(Tarsel::parseUtcTime(nullptr, 15, time));
}

TEST(SerialText, MostSignificantByteFirst) {
    BYTE bytes[] = {0xA1, 0x41, 0x5E, 0xAD, 0x0B};  // CryptoAPI order: least significant first
    CRYPT_INTEGER_BLOB blob = {sizeof(bytes), bytes};
    // The output reverses the bytes and prints each one as two upper-case hex digits, keeping any
    // leading zero. An empty blob gives an empty string.
    EXPECT_EQ(Tarsel::serialToHex(blob), L"0BAD5E41A1");
    CRYPT_INTEGER_BLOB empty = {0, nullptr};
    EXPECT_EQ(Tarsel::serialToHex(empty), L"");
}

}  // namespace
