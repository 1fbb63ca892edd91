/*
 * Decides whether a file's embedded signature has a signer that passes every trust test against
 * the given TrustLists. checkSignature tries the signers in order with one SignerCheck. Each pass
 * rejects a blocked serial, finds the signer's certificate in the signature's own store and
 * matches its publisher name. It then reads an optional counter-signature or timestamp time,
 * builds a code-signing chain at that time, and requires a clean status and a listed root. Finally
 * it asks TrustAPI about the timestamp policy and the file hash.
 */
#include "dll/SignatureCheck.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Tarsel {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kCodeSigningUsage[] = "1.3.6.1.5.5.7.3.3";
// Chain building may fetch only from the URL cache and also returns the lower-quality chain
// contexts that rootListed searches.
constexpr DWORD kChainFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS;

using Buffer = std::vector<BYTE>;

// CryptMsgGetParam into a buffer sized by the call itself.
DWORD getMsgParam(HCRYPTMSG message, DWORD type, DWORD index, Buffer& buffer) {
    // The first call asks for the size and the second fills the buffer; the final resize keeps
    // only the bytes the second call reported.
    DWORD size = 0;
    if (!::CryptMsgGetParam(message, type, index, nullptr, &size)) {
        return ::GetLastError();
    }
    buffer.assign(size, 0);
    if (!::CryptMsgGetParam(message, type, index, buffer.data(), &size)) {
        return ::GetLastError();
    }
    buffer.resize(size);
    return ERROR_SUCCESS;
}

// The comparison is ordinal and ignores case, so no locale rule takes part.
bool equalsIgnoreCase(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool listed(const std::vector<std::wstring>& list, const std::wstring& text) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::wstring& entry) { return equalsIgnoreCase(entry, text); });
}

// Skips values with no data and returns the first usable one, or null if there is none.
const CRYPT_ATTR_BLOB* firstNonEmptyValue(const CRYPT_ATTRIBUTE& attribute) {
    for (DWORD i = 0; i < attribute.cValue; ++i) {
        if (attribute.rgValue[i].cbData > 0 && attribute.rgValue[i].pbData != nullptr) {
            return &attribute.rgValue[i];
        }
    }
    return nullptr;
}

// The first signing-time attribute whose first value parses as a UTCTime supplies the time; if
// none does, the result is nullopt.
std::optional<FILETIME> signingTimeOf(const CMSG_SIGNER_INFO& info) {
    for (DWORD i = 0; i < info.AuthAttrs.cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attribute = info.AuthAttrs.rgAttr[i];
        if (attribute.pszObjId == nullptr || std::strcmp(attribute.pszObjId, szOID_RSA_signingTime) != 0 ||
            attribute.cValue == 0) {
            continue;
        }
        FILETIME time{};
        if (parseUtcTime(attribute.rgValue[0].pbData, attribute.rgValue[0].cbData, time)) {
            return time;
        }
    }
    return std::nullopt;
}

bool publisherMatches(PCCERT_CONTEXT certificate, const TrustLists& lists) {
    const DWORD chars =
        ::CertGetNameStringW(certificate, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    // The first call returns the length including its terminator, so 1 means the certificate has
    // no name.
    if (chars <= 1) {
        return false;
    }
    std::wstring name(chars, L'\0');
    ::CertGetNameStringW(certificate, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name.data(), chars);
    // Cut at the first null, which also drops the terminator the second call wrote.
    name.resize(::wcsnlen(name.c_str(), name.size()));
    if (name.empty()) {
        return false;
    }
    // An empty publisher list accepts any certificate with a non-empty name.
    return lists.publishers.empty() || listed(lists.publishers, name);
}

// The thumbprint of each simple chain's last element, searched in the root list. An
// unreadable thumbprint ends the search within its chain context only.
bool chainContextEndsInListedRoot(PCCERT_CHAIN_CONTEXT chain, const TrustLists& lists) {
    for (DWORD c = 0; c < chain->cChain; ++c) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[c];
        // Empty simple chains are skipped. A chain's last element is its top certificate, which is
        // compared by SHA-1 thumbprint.
        if (simple == nullptr || simple->cElement == 0) {
            continue;
        }
        Thumbprint thumbprint{};
        if (!certificateThumbprint(simple->rgpElement[simple->cElement - 1]->pCertContext, thumbprint)) {
            return false;
        }
        if (std::find(lists.roots.begin(), lists.roots.end(), thumbprint) != lists.roots.end()) {
            return true;
        }
    }
    return false;
}

bool rootListed(PCCERT_CHAIN_CONTEXT chain, const TrustLists& lists) {
    // An empty root list accepts every chain.
    if (lists.roots.empty()) {
        return true;
    }
    if (chainContextEndsInListedRoot(chain, lists)) {
        return true;
    }
    // The lower-quality contexts are searched only after the main context has no listed root.
    for (DWORD i = 0; i < chain->cLowerQualityChainContext; ++i) {
        if (chainContextEndsInListedRoot(chain->rgpLowerQualityChainContext[i], lists)) {
            return true;
        }
    }
    return false;
}

// Checks the signers of one signature one at a time. It holds only references, so the signature,
// lists and api must outlive it. It keeps the file hash verdict across calls.
class SignerCheck {
  public:
    SignerCheck(const wchar_t* path, const Plinth::EmbeddedSignature& signature, const TrustLists& lists,
                Plinth::TrustAPI& api)
        : path_(path), signature_(signature), lists_(lists), api_(api) {}

    bool passes(DWORD index) {
        Buffer infoBuffer;
        // A short buffer is refused before it is read as a CMSG_SIGNER_INFO.
        if (getMsgParam(signature_.message.get(), CMSG_SIGNER_INFO_PARAM, index, infoBuffer) !=
                ERROR_SUCCESS ||
            infoBuffer.size() < sizeof(CMSG_SIGNER_INFO)) {
            return false;
        }
        const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(infoBuffer.data());
        if (!lists_.blockedSerials.empty() &&
            listed(lists_.blockedSerials, serialToHex(info->SerialNumber))) {
            return false;
        }

        // Issuer and serial number together pick the signer's certificate out of the signature's
        // own store.
        CERT_INFO wanted = {};
        wanted.Issuer = info->Issuer;
        wanted.SerialNumber = info->SerialNumber;
        const Plinth::UniqueCertContext certificate(
            ::CertGetSubjectCertificateFromStore(signature_.store.get(), kEncoding, &wanted));
        if (!certificate || !publisherMatches(certificate.get(), lists_)) {
            return false;
        }

        std::optional<FILETIME> signingTime;
        // Only a failure to read the time rejects the signer. A signer with no counter-signature
        // or timestamp keeps signingTime empty and goes on.
        if (getCounterSignatureTime(signature_.message.get(), index, signingTime) != ERROR_SUCCESS) {
            return false;
        }

        LPSTR usage[] = {const_cast<LPSTR>(kCodeSigningUsage)};
        CERT_CHAIN_PARA para = {};
        para.cbSize = sizeof(para);
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
        // With no signing time, CertGetCertificateChain receives a null time and checks the chain
        // at the current time.
        FILETIME* when = signingTime ? &*signingTime : nullptr;
        PCCERT_CHAIN_CONTEXT rawChain = nullptr;
        if (!::CertGetCertificateChain(nullptr, certificate.get(), when, signature_.store.get(), &para,
                                       kChainFlags, nullptr, &rawChain)) {
            return false;
        }
        const Plinth::UniqueChainContext chain(rawChain);
        // Any trust error bit rejects the signer, even when a listed root is found.
        if (chain.get()->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR ||
            !rootListed(chain.get(), lists_)) {
            return false;
        }

        // A nonzero result rejects only this signer; the next one is still tried.
        if (api_.VerifyTimeStampPolicy(chain.get()) != 0) {
            return false;
        }
        // The file hash is the same for every signer: check it once.
        if (!hashChecked_) {
            hashResult_ = api_.VerifyFileHash(path_);
            hashChecked_ = true;
        }
        // A failed hash also rejects every later signer, because the stored result is reused.
        return hashResult_ == 0;
    }

  private:
    const wchar_t* path_;
    const Plinth::EmbeddedSignature& signature_;
    const TrustLists& lists_;
    Plinth::TrustAPI& api_;
    bool hashChecked_ = false;
    LONG hashResult_ = 0;
};

}  // namespace

bool checkSignature(const wchar_t* path, const TrustLists& lists, Plinth::TrustAPI& api) noexcept {
    if (path == nullptr || *path == L'\0') {
        return false;
    }
    try {
        Plinth::EmbeddedSignature signature;
        if (api.QueryEmbeddedSignature(path, signature) != ERROR_SUCCESS || !signature.message) {
            return false;
        }
        DWORD signers = 0;
        DWORD size = sizeof(signers);
        if (!::CryptMsgGetParam(signature.message.get(), CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size)) {
            return false;
        }
        SignerCheck check(path, signature, lists, api);
        // Signers are tried in index order. The first one that passes ends the check, and a signer
        // count of 0 gives false.
        for (DWORD i = 0; i < signers; ++i) {
            if (check.passes(i)) {
                return true;
            }
        }
        return false;
    } catch (...) {
        // Out of memory inside a certificate step fails the check.
        return false;
    }
}

DWORD getCounterSignatureTime(HCRYPTMSG message, DWORD index, std::optional<FILETIME>& time) noexcept {
    // Cleared first, so every return leaves time empty unless a time was actually read.
    time.reset();
    try {
        Buffer attributesBuffer;
        const DWORD rc = getMsgParam(message, CMSG_SIGNER_UNAUTH_ATTR_PARAM, index, attributesBuffer);
        // A signer with no unauthenticated attributes has no time, which is not an error.
        if (rc == static_cast<DWORD>(CRYPT_E_ATTRIBUTES_MISSING)) {
            return ERROR_SUCCESS;
        }
        if (rc != ERROR_SUCCESS) {
            return rc;
        }
        // Wine answers an empty set with success and no data.
        if (attributesBuffer.size() < sizeof(CRYPT_ATTRIBUTES)) {
            return ERROR_SUCCESS;
        }
        const auto* attributes = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attributesBuffer.data());
        for (DWORD i = 0; i < attributes->cAttr; ++i) {
            const CRYPT_ATTRIBUTE& attribute = attributes->rgAttr[i];
            if (attribute.pszObjId == nullptr) {
                continue;
            }
            const bool counterSignature = std::strcmp(attribute.pszObjId, szOID_RSA_counterSign) == 0;
            const bool timeStamp = std::strcmp(attribute.pszObjId, szOID_RFC3161_counterSign) == 0;
            const CRYPT_ATTR_BLOB* value = firstNonEmptyValue(attribute);
            // Only counter-signature and RFC 3161 timestamp attributes with a non-empty value
            // count, and the first such attribute decides the result.
            if ((!counterSignature && !timeStamp) || value == nullptr) {
                continue;
            }
            if (counterSignature) {
                DWORD size = 0;
                if (!::CryptDecodeObjectEx(kEncoding, PKCS7_SIGNER_INFO, value->pbData, value->cbData, 0,
                                           nullptr, nullptr, &size)) {
                    return ::GetLastError();
                }
                // The buffer is sized by the first decode. A result smaller than a
                // CMSG_SIGNER_INFO, or a failed second decode, is reported as an ASN.1 error.
                Buffer infoBuffer(size);
                if (size < sizeof(CMSG_SIGNER_INFO) ||
                    !::CryptDecodeObjectEx(kEncoding, PKCS7_SIGNER_INFO, value->pbData, value->cbData, 0,
                                           nullptr, infoBuffer.data(), &size)) {
                    return static_cast<DWORD>(CRYPT_E_ASN1_ERROR);
                }
                time = signingTimeOf(*reinterpret_cast<const CMSG_SIGNER_INFO*>(infoBuffer.data()));
                return ERROR_SUCCESS;
            }
            // A timestamp token is itself a signed message: it is decoded whole, and the
            // authenticated attributes of its first signer carry the time.
            const Plinth::UniqueCryptMsg token(::CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
            if (!token || !::CryptMsgUpdate(token.get(), value->pbData, value->cbData, TRUE)) {
                const DWORD error = ::GetLastError();
                // Falls back to an ASN.1 error when the failing call left no last error, so a
                // failure never reads as success.
                return error != 0 ? error : static_cast<DWORD>(CRYPT_E_ASN1_ERROR);
            }
            Buffer infoBuffer;
            const DWORD infoRc = getMsgParam(token.get(), CMSG_SIGNER_INFO_PARAM, 0, infoBuffer);
            if (infoRc != ERROR_SUCCESS) {
                return infoRc;
            }
            if (infoBuffer.size() < sizeof(CMSG_SIGNER_INFO)) {
                return static_cast<DWORD>(CRYPT_E_ASN1_ERROR);
            }
            time = signingTimeOf(*reinterpret_cast<const CMSG_SIGNER_INFO*>(infoBuffer.data()));
            return ERROR_SUCCESS;
        }
        // No usable attribute means no time, and the result is still success.
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_OUTOFMEMORY;
    }
}

bool parseUtcTime(const BYTE* der, std::size_t size, FILETIME& time) noexcept {
    // Tag 0x17 (UTCTime), length 13, twelve digits, 'Z'.
    if (der == nullptr || size != 15 || der[0] != 0x17 || der[1] != 13 || der[14] != 'Z') {
        return false;
    }
    int fields[6] = {};
    for (int f = 0; f < 6; ++f) {
        const BYTE high = der[2 + 2 * f];
        const BYTE low = der[3 + 2 * f];
        if (high < '0' || high > '9' || low < '0' || low > '9') {
            return false;
        }
        // Each pair of ASCII digits becomes one field, in the order year, month, day, hour,
        // minute, second.
        fields[f] = (high - '0') * 10 + (low - '0');
    }
    SYSTEMTIME utc = {};
    // Two-digit years below 70 fall in the 2000s: 69 gives 2069 and 70 gives 1970.
    utc.wYear = static_cast<WORD>(fields[0] < 70 ? 2000 + fields[0] : 1900 + fields[0]);
    utc.wMonth = static_cast<WORD>(fields[1]);
    utc.wDay = static_cast<WORD>(fields[2]);
    utc.wHour = static_cast<WORD>(fields[3]);
    utc.wMinute = static_cast<WORD>(fields[4]);
    utc.wSecond = static_cast<WORD>(fields[5]);
    // Ranges checked here as well: not every SystemTimeToFileTime refuses hour 24 or second 60.
    if (utc.wMonth < 1 || utc.wMonth > 12 || utc.wDay < 1 || utc.wHour > 23 || utc.wMinute > 59 ||
        utc.wSecond > 59) {
        return false;
    }
    // time is written only after the conversion succeeds, so a failed parse leaves it unchanged.
    FILETIME converted{};
    if (!::SystemTimeToFileTime(&utc, &converted)) {
        return false;
    }
    time = converted;
    return true;
}

std::wstring serialToHex(const CRYPT_INTEGER_BLOB& serial) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text;
    text.reserve(serial.cbData * 2);
    // The blob holds the serial least significant byte first, so it is read backwards: bytes 01 AB
    // give the text AB01.
    for (DWORD i = serial.cbData; i > 0; --i) {
        const BYTE b = serial.pbData[i - 1];
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

bool certificateThumbprint(PCCERT_CONTEXT certificate, Thumbprint& thumbprint) noexcept {
    if (certificate == nullptr) {
        return false;
    }
    Thumbprint value{};
    // The property must fill the buffer exactly; any other size counts as failure and leaves
    // thumbprint unchanged.
    DWORD size = static_cast<DWORD>(value.size());
    if (!::CertGetCertificateContextProperty(certificate, CERT_SHA1_HASH_PROP_ID, value.data(), &size) ||
        size != value.size()) {
        return false;
    }
    thumbprint = value;
    return true;
}

}  // namespace Tarsel
