// Stand-in for the platform's validation library.
//
// NotComDllGetInterface("KvxValidationControl2" or "KvxValidationControl", &out) hands out
// a validation object (see dll/ValidationControl.h). Its verdict comes from one documented
// setting:
//
//   HKEY_LOCAL_MACHINE\Software\Vantrel\Korvaxa (32-bit view)
//     "TrustedFiles"  REG_MULTI_SZ  full paths of the files to trust
//
// validate(path, flag, result) completes (status bit 0x01) for every existing file and
// sets the verdict bit equal to the request flag when the path, made absolute, equals an
// entry without regard to case. An unknown request flag, a missing file or a null argument
// leaves the validation incomplete. The setting is read on every call, so a test can change
// it while the object lives. While an object exists the library keeps itself loaded.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <new>
#include <cstdint>
#include <string>
#include <vector>

#include "dll/ValidationControl.h"

namespace {

constexpr wchar_t kConfigKey[] = L"Software\\Vantrel\\Korvaxa";
constexpr std::uint32_t kInterfaceVersion = 2;

std::wstring fullPath(const wchar_t* path) {
    const DWORD size = ::GetFullPathNameW(path, 0, nullptr, nullptr);
    if (size == 0) {
        return std::wstring();
    }
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(path, size, full.data(), nullptr);
    full.resize(length < size ? length : 0);
    return full;
}

std::vector<std::wstring> trustedFiles() {
    std::vector<std::wstring> files;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS) {
        return files;
    }
    DWORD bytes = 0;
    std::vector<wchar_t> buffer;
    LSTATUS rc = ::RegGetValueW(key, nullptr, L"TrustedFiles", RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &bytes);
    if (rc == ERROR_SUCCESS && bytes > 0) {
        buffer.assign(bytes / sizeof(wchar_t) + 2, L'\0');
        bytes = static_cast<DWORD>((buffer.size() - 2) * sizeof(wchar_t));
        rc = ::RegGetValueW(key, nullptr, L"TrustedFiles", RRF_RT_REG_MULTI_SZ, nullptr, buffer.data(),
                            &bytes);
    }
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS || buffer.empty()) {
        return files;
    }
    for (const wchar_t* entry = buffer.data(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        files.push_back(fullPath(entry));
    }
    return files;
}

class Validation final : public Tarsel::ValidationControl {
  public:
    virtual ~Validation() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (iid != IID_IUnknown) {
            return E_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<Tarsel::ValidationControl*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE getVersion(std::uint32_t* version) override {
        if (version == nullptr) {
            return E_POINTER;
        }
        *version = kInterfaceVersion;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE reloadConfiguration() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE validate(const wchar_t* path, std::uint32_t flags,
                                       std::uint8_t result[8]) override {
        if (result == nullptr) {
            return E_POINTER;
        }
        std::fill(result, result + 8, std::uint8_t{0});
        if (path == nullptr || (flags != Tarsel::kValidateRequestV1 && flags != Tarsel::kValidateRequestV2)) {
            return E_INVALIDARG;
        }
        try {
            const std::wstring full = fullPath(path);
            const DWORD attributes = ::GetFileAttributesW(full.c_str());
            if (full.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
                (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                return S_OK;  // not completed
            }
            result[0] = Tarsel::kValidationCompleted;
            for (const std::wstring& trusted : trustedFiles()) {
                if (::CompareStringOrdinal(trusted.c_str(), -1, full.c_str(), -1, TRUE) == CSTR_EQUAL) {
                    result[4] = static_cast<std::uint8_t>(flags & 0xFF);
                    result[5] = static_cast<std::uint8_t>((flags >> 8) & 0xFF);
                    result[6] = static_cast<std::uint8_t>((flags >> 16) & 0xFF);
                    result[7] = static_cast<std::uint8_t>((flags >> 24) & 0xFF);
                    break;
                }
            }
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

  private:
    std::atomic<ULONG> references_{1};
};

}  // namespace

extern "C" __declspec(dllexport) DWORD WINAPI
    NotComDllGetInterface(const char* interfaceName, void** out) noexcept {
    if (interfaceName == nullptr || out == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    if (std::strcmp(interfaceName, Tarsel::kValidationInterface2) != 0 &&
        std::strcmp(interfaceName, Tarsel::kValidationInterface1) != 0) {
        return ERROR_NOT_SUPPORTED;
    }
    // The caller releases its reference on the library right after this call; pin it so
    // the object's code stays mapped for as long as the process may use it.
    HMODULE self = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&NotComDllGetInterface), &self)) {
        return ::GetLastError();
    }
    auto* validation = new (std::nothrow) Validation();
    if (validation == nullptr) {
        return ERROR_OUTOFMEMORY;
    }
    *out = static_cast<Tarsel::ValidationControl*>(validation);
    return ERROR_SUCCESS;
}
