#pragma once
// The Authenticode signature check behind the trust lists. checkSignature answers one
// question: does some signer of the file's embedded signature pass every step (serial not
// blocked, publisher named, chain built at the signing time without error and ending in a
// listed root, Authenticode time-stamp policy, intact file hash)? It does not consult the
// validation library or the trust catalog; TrustVerifier does that.

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <optional>
#include <string>

#include "dll/TrustLists.h"
#include "wrappers/TrustAPI.h"

namespace Tarsel {

// True when a signer of the file's embedded signature passes every step for these lists.
// A null or empty path, a file without an embedded signature or any failure is false.
bool checkSignature(const wchar_t* path, const TrustLists& lists, Plinth::TrustAPI& api) noexcept;

// The signing time of signer `index` from its counter-signature or RFC 3161 time stamp.
// 0 with an empty time when the signer carries neither (or no signing-time attribute);
// a Win32/CryptoAPI error code when its attributes cannot be read or decoded.
DWORD getCounterSignatureTime(HCRYPTMSG message, DWORD index, std::optional<FILETIME>& time) noexcept;

// A DER UTCTime of exactly 15 bytes ("YYMMDDhhmmssZ" after tag and length). Years below
// 70 are 20xx. False for any other form or an impossible date.
bool parseUtcTime(const BYTE* der, std::size_t size, FILETIME& time) noexcept;

// A certificate serial number (CryptoAPI keeps it least significant byte first) as
// upper-case hex, most significant byte first, two digits per byte.
std::wstring serialToHex(const CRYPT_INTEGER_BLOB& serial);

// The certificate's SHA-1 thumbprint property; false when it cannot be read.
bool certificateThumbprint(PCCERT_CONTEXT certificate, Thumbprint& thumbprint) noexcept;

}  // namespace Tarsel
