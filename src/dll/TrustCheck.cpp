/*
 * Entry points that make loading libraries and creating COM objects depend on the process-wide
 * TrustVerifier. verifyFileTrust rejects bad paths and turns any exception into
 * ERROR_ACCESS_DENIED. loadVerifiedLibrary and verifyCodeAddress build on it, the latter by first
 * finding the module whose image holds an address. createVerifiedInstance gets a class factory,
 * checks the module behind the first entry of its function table, and only then calls
 * CreateInstance.
 */
#include "dll/TrustCheck.h"

#include <psapi.h>

#include <string>
#include <vector>

#include "dll/TrustVerifier.h"

namespace Tarsel {

// {FD542581-722E-45BE-BED4-62A1BE46AF03}
const IID IID_VerifiedClassFactory = {
    0xFD542581, 0x722E, 0x45BE, {0xBE, 0xD4, 0x62, 0xA1, 0xBE, 0x46, 0xAF, 0x03}};
// {6058502E-6069-43F4-B733-128649A20BD5}
const IID IID_VerifiedClassFactory2 = {
    0x6058502E, 0x6069, 0x43F4, {0xB7, 0x33, 0x12, 0x86, 0x49, 0xA2, 0x0B, 0xD5}};

namespace {

constexpr DWORD kMaxModules = 4096;

// The file name of the module whose image holds the address; empty when none does.
std::wstring moduleFileOf(const void* address) {
    const HANDLE process = ::GetCurrentProcess();
    // At most kMaxModules handles are read. With more modules, needed exceeds the buffer, and the
    // min below limits the scan to the entries that were filled.
    std::vector<HMODULE> modules(kMaxModules);
    DWORD needed = 0;
    if (!::EnumProcessModules(process, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)),
                              &needed)) {
        return std::wstring();
    }
    const std::size_t count = std::min<std::size_t>(needed / sizeof(HMODULE), modules.size());
    const auto* target = static_cast<const BYTE*>(address);
    for (std::size_t i = 0; i < count; ++i) {
        MODULEINFO info = {};
        if (!::GetModuleInformation(process, modules[i], &info, sizeof(info))) {
            continue;
        }
        const auto* base = static_cast<const BYTE*>(info.lpBaseOfDll);
        // The image range is half-open, so the address base + SizeOfImage belongs to no module.
        if (target >= base && target < base + info.SizeOfImage) {
            wchar_t name[MAX_PATH + 1] = {};
            // A failed lookup returns length 0, which gives an empty name that the caller reports
            // as ERROR_INVALID_PARAMETER.
            const DWORD length = ::GetModuleFileNameExW(process, modules[i], name, MAX_PATH);
            return std::wstring(name, length);
        }
    }
    return std::wstring();
}

}  // namespace

DWORD verifyFileTrust(const wchar_t* path) noexcept {
    // Checked before the verifier exists: a bad argument touches neither registry nor catalog.
    if (path == nullptr || *path == L'\0') {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        return TrustVerifier::instance().verify(path);
    } catch (...) {
        return ERROR_ACCESS_DENIED;
    }
}

HMODULE loadVerifiedLibrary(const wchar_t* path, DWORD flags) noexcept {
    const DWORD check = verifyFileTrust(path);
    if (check != ERROR_SUCCESS) {
        ::SetLastError(check);
        return nullptr;
    }
    // The same path that passed the check is handed to LoadLibraryExW.
    return ::LoadLibraryExW(path, nullptr, flags);
}

DWORD verifyCodeAddress(const void* address) noexcept {
    if (address == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        const std::wstring file = moduleFileOf(address);
        return file.empty() ? static_cast<DWORD>(ERROR_INVALID_PARAMETER) : verifyFileTrust(file.c_str());
    } catch (...) {
        return ERROR_INVALID_PARAMETER;
    }
}

HRESULT createVerifiedInstance(REFCLSID classId, IUnknown* /*outer*/, DWORD context, REFIID interfaceId,
                               void** object) noexcept {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    void* raw = nullptr;
    // A failed request may still have left a pointer in raw, so it is released before the second
    // interface is tried.
    HRESULT hr = ::CoGetClassObject(classId, context, nullptr, IID_VerifiedClassFactory, &raw);
    if (FAILED(hr)) {
        if (raw != nullptr) {
            static_cast<VerifiedClassFactory*>(raw)->Release();
            raw = nullptr;
        }
        hr = ::CoGetClassObject(classId, context, nullptr, IID_VerifiedClassFactory2, &raw);
        if (FAILED(hr)) {
            if (raw != nullptr) {
                static_cast<VerifiedClassFactory*>(raw)->Release();
            }
            return hr;
        }
    }
    if (raw == nullptr) {
        return E_NOINTERFACE;
    }
    auto* factory = static_cast<VerifiedClassFactory*>(raw);
    // The first entry of the factory's function table is code of the module that made it.
    const void* const* table = *reinterpret_cast<const void* const* const*>(factory);
    // A factory whose code lies in an unverified module is released without CreateInstance ever
    // being called.
    if (verifyCodeAddress(table[0]) != ERROR_SUCCESS) {
        factory->Release();
        return E_ACCESSDENIED;
    }
    hr = factory->CreateInstance(interfaceId, object);
    factory->Release();
    return hr;
}

}  // namespace Tarsel
