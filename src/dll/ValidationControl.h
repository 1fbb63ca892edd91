#pragma once
// The interface of the platform's validation library ("korvaxa.dll"), shared by both sides.
// The library exports NotComDllGetInterface(interface name, out pointer) → Win32 code and
// hands out, for "KvxValidationControl2" and "KvxValidationControl", a reference-counted
// object whose sixth operation (slot 5) validates a file:
//   validate(path, request flag, result[8])
// result[0] carries status bits (kValidationCompleted once a verdict was reached);
// result[4..7] a little-endian set of verdict bits. A file is trusted when the validation
// completed and the verdict contains the bit equal to the request flag used.

#include <windows.h>
#include <unknwn.h>

#include <cstdint>

namespace Tarsel {

constexpr char kValidationInterface2[] = "KvxValidationControl2";
constexpr char kValidationInterface1[] = "KvxValidationControl";
constexpr std::uint32_t kValidateRequestV2 = 0x00000002;  // verifier version above 1504
constexpr std::uint32_t kValidateRequestV1 = 0x00000001;
constexpr std::uint8_t kValidationCompleted = 0x01;

// Declared with its own IUnknown slots (0-2) and a protected destructor: objects are
// released, never deleted through this type.
struct ValidationControl {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    // Slot 3: the library's interface version.
    virtual HRESULT STDMETHODCALLTYPE getVersion(std::uint32_t* version) = 0;
    // Slot 4: re-reads the library's configuration.
    virtual HRESULT STDMETHODCALLTYPE reloadConfiguration() = 0;
    // Slot 5.
    virtual HRESULT STDMETHODCALLTYPE validate(const wchar_t* path, std::uint32_t flags,
                                               std::uint8_t result[8]) = 0;

  protected:
    ~ValidationControl() = default;
};

// The validation library's export.
using NotComDllGetInterfaceExport = DWORD(WINAPI*)(const char* interfaceName, void** out);

}  // namespace Tarsel
