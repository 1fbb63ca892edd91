/*
 * Implements the trust calls as fixed settings over WinVerifyTrust, CryptQueryObject and
 * CertVerifyCertificateChainPolicy. Both file checks share one helper that fills the
 * WinVerifyTrust structures and differ only in provider flags and in whether trust state is kept
 * and then closed. The chain check falls back to the Authenticode policy only when the time-stamp
 * policy is not found.
 */
#include "wrappers/TrustAPI.h"

#include <softpub.h>
#include <wintrust.h>

namespace Plinth {
namespace {

// With closeState the verify keeps state data, so a second call with WTD_STATEACTION_CLOSE frees
// it; that call's result is ignored and the first result is returned.
LONG callWinVerifyTrust(const wchar_t* path, HWND window, DWORD providerFlags, bool closeState) noexcept {
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = path;

    WINTRUST_DATA data = {};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = closeState ? WTD_STATEACTION_VERIFY : WTD_STATEACTION_IGNORE;
    data.dwProvFlags = providerFlags;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = ::WinVerifyTrust(window, &action, &data);
    if (closeState) {
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        ::WinVerifyTrust(nullptr, &action, &data);
    }
    return result;
}

}  // namespace

LONG TrustAPI::VerifyFileHash(const wchar_t* path) noexcept {
    return callWinVerifyTrust(path, static_cast<HWND>(INVALID_HANDLE_VALUE),
                              WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_HASH_ONLY_FLAG | WTD_REVOCATION_CHECK_NONE |
                                  WTD_NO_POLICY_USAGE_FLAG,
                              false);
}

LONG TrustAPI::VerifyLibraryFile(const wchar_t* path) noexcept {
    return callWinVerifyTrust(path, static_cast<HWND>(INVALID_HANDLE_VALUE),
                              WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE, true);
}

DWORD TrustAPI::QueryEmbeddedSignature(const wchar_t* path, EmbeddedSignature& signature) noexcept {
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    // Failure codes come from GetLastError; a zero code is reported as CRYPT_E_NO_MATCH so a
    // failure never reads as success.
    if (!::CryptQueryObject(CERT_QUERY_OBJECT_FILE, path, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                            CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &message,
                            nullptr)) {
        const DWORD error = ::GetLastError();
        return error != 0 ? error : static_cast<DWORD>(CRYPT_E_NO_MATCH);
    }
    // Ownership passes to signature only on success, and any handles it held before are closed by
    // reset.
    signature.store.reset(store);
    signature.message.reset(message);
    return ERROR_SUCCESS;
}

DWORD TrustAPI::VerifyTimeStampPolicy(PCCERT_CHAIN_CONTEXT chain) noexcept {
    if (chain == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    CERT_CHAIN_POLICY_PARA policy = {};
    policy.cbSize = sizeof(policy);
    CERT_CHAIN_POLICY_STATUS status = {};
    status.cbSize = sizeof(status);
    if (::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE_TS, chain, &policy, &status)) {
        return status.dwError;
    }
    const DWORD error = ::GetLastError();
    // Only a missing policy provider leads to the fallback; any other error returns at once.
    if (error != ERROR_FILE_NOT_FOUND && error != static_cast<DWORD>(CRYPT_E_NOT_FOUND)) {
        return error != 0 ? error : static_cast<DWORD>(TRUST_E_FAIL);
    }
    // status is cleared so no field from the first attempt carries into the second.
    status = {};
    status.cbSize = sizeof(status);
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain, &policy, &status)) {
        const DWORD fallbackError = ::GetLastError();
        return fallbackError != 0 ? fallbackError : static_cast<DWORD>(TRUST_E_FAIL);
    }
    return status.dwError;
}

void TrustAPI::OutputDebugText(const wchar_t* text) noexcept {
    ::OutputDebugStringW(text);
}

std::shared_ptr<TrustAPI> TrustAPI::System() {
    // A function-local static is built once, even with concurrent first calls, and each caller
    // gets a copy of the same pointer.
    static const std::shared_ptr<TrustAPI> system = std::make_shared<TrustAPI>();
    return system;
}

}  // namespace Plinth
