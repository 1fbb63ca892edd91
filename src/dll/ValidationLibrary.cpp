/*
 * Finds, signature-checks and loads a library, then calls its NotComDllGetInterface export to
 * fetch a named interface. A relative name is placed in the install folder read from the registry,
 * or in the fallback module's folder when that value is missing. A not-found result from the first
 * folder retries the fallback folder once. Only a check result accepted by loadableResult leads to
 * loading. Refusals are written through the trust API's debug output, and the check code is
 * returned.
 */
#include "dll/ValidationLibrary.h"

#include "dll/ValidationControl.h"

#include <cstdio>
#include <string>

namespace Tarsel {
namespace {

// Names of this many characters or more are rejected.
constexpr std::size_t kMaxName = 260;
constexpr std::size_t kInstallDirChars = 262;

// Doubles the buffer until the returned length is below its size; an equal length means
// truncation. A null module gives the host executable's folder. Failure, or a path with no
// separator, gives an empty string, so the joined path becomes "\name".
std::wstring moduleFolder(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return std::wstring();
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Used only for the debug message. A failed or truncated read gives an empty string.
std::wstring hostExecutable() {
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length <= MAX_PATH ? length : 0);
}

// Accepts success plus three certificate outcomes; every other result refuses the library.
bool loadableResult(LONG result) {
    return result == 0 || result == CRYPT_E_SECURITY_SETTINGS || result == CERT_E_EXPIRED ||
           result == CERT_E_REVOCATION_FAILURE;
}

}  // namespace

DWORD NotComDllGetInterface(const wchar_t* libraryName, const char* interfaceName, void** out,
                            HMODULE fallbackModule) noexcept {
    return NotComDllGetInterface(Plinth::RegKeyReader(), *Plinth::TrustAPI::System(), libraryName,
                                 interfaceName, out, fallbackModule);
}

DWORD NotComDllGetInterface(const Plinth::RegKeyReader& registry, Plinth::TrustAPI& api,
                            const wchar_t* libraryName, const char* interfaceName, void** out,
                            HMODULE fallbackModule) noexcept {
    if (libraryName == nullptr || interfaceName == nullptr || out == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        // wcsnlen stops at 260, so a name with no NUL in its first 260 characters comes out at
        // exactly 260 and is rejected below.
        const std::wstring name(libraryName, ::wcsnlen(libraryName, kMaxName));
        if (name.size() >= kMaxName || name.empty()) {
            return ERROR_INVALID_PARAMETER;
        }
        // A name starting with a backslash, with a colon second, or shorter than three characters
        // is used as given. "C:\x.dll" is used as is, while "lib.dll" gets a folder prepended.
        const bool asGiven = name.size() < 3 || name[0] == L'\\' || name[1] == L':';
        std::wstring path = name;
        if (!asGiven) {
            std::wstring installDir;
            Plinth::UniqueKey key;
            if (registry.OpenKey(kBedrockKey, key) == ERROR_SUCCESS &&
                Plinth::RegKeyReader::ReadString(key.get(), L"szInstallDir64",
                                                 kInstallDirChars * sizeof(wchar_t),
                                                 installDir) == ERROR_SUCCESS &&
                !installDir.empty()) {
                path = installDir + L"\\" + name;
            } else {
                // Never the current directory: a library planted there would be loaded.
                path = moduleFolder(fallbackModule) + L"\\" + name;
            }
        }

        LONG check = api.VerifyLibraryFile(path.c_str());
        // The retry happens only for a folder chosen here and only for not-found results. It is
        // skipped when the fallback equals the path already checked, so the same file is not
        // checked twice.
        if (!asGiven && (check == ERROR_FILE_NOT_FOUND || check == CRYPT_E_FILE_ERROR)) {
            api.OutputDebugText(
                L"NotComDllGetInterface: DLL not found in install location, looking in current directory\n");
            const std::wstring fallback = moduleFolder(fallbackModule) + L"\\" + name;
            if (fallback != path) {
                path = fallback;
                check = api.VerifyLibraryFile(path.c_str());
            }
        }
        if (!loadableResult(check)) {
            // "%ls": wide under both the MSVC and the ISO printf rules.
            wchar_t line[1200] = {};
            std::swprintf(line, sizeof(line) / sizeof(line[0]),
                          L"NotComDllGetInterface: %ls loading %ls, WinVerifyTrust failed with %08x\n",
                          hostExecutable().c_str(), path.c_str(), static_cast<unsigned>(check));
            api.OutputDebugText(line);
            // The check code is returned bit for bit, so a negative HRESULT arrives as a large
            // DWORD.
            return static_cast<DWORD>(check);
        }

        // The handle frees the module on return, so any interface handed out must keep the library
        // loaded itself.
        const Plinth::UniqueModule library(
            ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
        if (!library) {
            const DWORD error = ::GetLastError();
            // A zero last-error is mapped to file-not-found, so a failed load never reads as
            // success.
            return error != 0 ? error : static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
        }
        const auto getInterface = reinterpret_cast<NotComDllGetInterfaceExport>(
            reinterpret_cast<void*>(::GetProcAddress(library.get(), "NotComDllGetInterface")));
        if (getInterface == nullptr) {
            return ::GetLastError();
        }
        // The library keeps itself loaded while an interface it handed out is alive.
        return getInterface(interfaceName, out);
    } catch (...) {
        // Any exception, such as a failed allocation while building paths, is reported as out of
        // memory.
        return ERROR_OUTOFMEMORY;
    }
}

}  // namespace Tarsel
