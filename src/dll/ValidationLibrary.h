#pragma once
// Gets an interface from a platform library ("korvaxa.dll") after checking the library's
// signature. The library is looked up in the platform's install folder (registry value
// "szInstallDir64" under "Software\Vantrel\Bedrock") and, when missing there, in the folder
// of the given module (the host executable's when none is given); never in the current
// directory. A check result other than success, CRYPT_E_SECURITY_SETTINGS, CERT_E_EXPIRED
// or CERT_E_REVOCATION_FAILURE refuses the library without loading it.

#include <windows.h>

#include "wrappers/RegKeyReader.h"
#include "wrappers/TrustAPI.h"

namespace Tarsel {

constexpr wchar_t kBedrockKey[] = L"Software\\Vantrel\\Bedrock";

// Win32 code: 0 and *out set by the library's export; 87 for bad arguments or a name of
// 260 characters or more; the WinVerifyTrust code of a refused library; the load error.
DWORD NotComDllGetInterface(const wchar_t* libraryName, const char* interfaceName, void** out,
                            HMODULE fallbackModule) noexcept;

// The same with the registry and trust calls given.
DWORD NotComDllGetInterface(const Plinth::RegKeyReader& registry, Plinth::TrustAPI& api,
                            const wchar_t* libraryName, const char* interfaceName, void** out,
                            HMODULE fallbackModule) noexcept;

}  // namespace Tarsel
