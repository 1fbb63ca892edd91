#pragma once
// The trust system calls that a test may need to stand in for: the two WinVerifyTrust
// settings the trust code uses, reading a file's embedded PKCS #7 signature, and debugger
// output. Wine verifies signed PE and cabinet files but has no script SIP, so the catalog
// (a signed .js file) can only be checked through a stand-in there.

#include <windows.h>
#include <wincrypt.h>

#include <memory>

#include "wrappers/UniqueHandle.h"

namespace Plinth {

// A file's embedded signed message and the certificate store that came with it.
struct EmbeddedSignature {
    UniqueCryptMsg message;
    UniqueCertStore store;
};

class TrustAPI {
  public:
    virtual ~TrustAPI() = default;

    // Hash and signature integrity check: no UI, no revocation, cache-only URL retrieval,
    // hash only, no policy usage (provider flags 0x1214), state action ignore.
    virtual LONG VerifyFileHash(const wchar_t* path) noexcept;
    // The check made before loading the validation library: provider flags 0x1010, then
    // the trust state is closed.
    virtual LONG VerifyLibraryFile(const wchar_t* path) noexcept;
    // CryptQueryObject for an embedded PKCS #7 signature in binary form. Win32 or HRESULT
    // code of the failure, 0 on success.
    virtual DWORD QueryEmbeddedSignature(const wchar_t* path, EmbeddedSignature& signature) noexcept;
    // CertVerifyCertificateChainPolicy with CERT_CHAIN_POLICY_AUTHENTICODE_TS and no extra
    // flags: 0 when the chain satisfies it, otherwise the policy's or the call's error. Where
    // the system has no provider for that policy (Wine; Windows has it built in) the
    // Authenticode policy, which checks the same chain at least as strictly, is used.
    virtual DWORD VerifyTimeStampPolicy(PCCERT_CHAIN_CONTEXT chain) noexcept;
    virtual void OutputDebugText(const wchar_t* text) noexcept;

    // The real calls; shared by every caller that gets no stand-in.
    static std::shared_ptr<TrustAPI> System();
};

}  // namespace Plinth
