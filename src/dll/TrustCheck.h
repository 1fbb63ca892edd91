#pragma once
// The trust checks the rest of the library uses before it loads a library or instantiates
// a COM server. All are noexcept and report failure only through their results.

#include <windows.h>
#include <unknwn.h>

namespace Tarsel {

// 0 when the file is trusted, ERROR_INVALID_PARAMETER (87) for a null or empty path,
// ERROR_ACCESS_DENIED (5) otherwise. Uses the process-wide TrustVerifier.
DWORD verifyFileTrust(const wchar_t* path) noexcept;

// LoadLibraryExW(path, null, flags) after verifyFileTrust; on refusal nothing is loaded,
// the result is null and the thread's last error is the check's code.
HMODULE loadVerifiedLibrary(const wchar_t* path, DWORD flags) noexcept;

// verifyFileTrust for the module of this process whose image contains the address;
// 87 when no module contains it or its file name cannot be read.
DWORD verifyCodeAddress(const void* address) noexcept;

// CoCreateInstance that first checks the module behind the class factory. The factory is
// asked for through two factory interfaces in turn; a factory whose code lies in an
// untrusted module gives E_ACCESSDENIED and nothing is created. The outer object is not
// passed on (the factories do not aggregate).
HRESULT createVerifiedInstance(REFCLSID classId, IUnknown* outer, DWORD context, REFIID interfaceId,
                               void** object) noexcept;

// The factory interfaces createVerifiedInstance asks for, in order. Slot 3 of both is
// CreateInstance(interface id, out object).
extern const IID IID_VerifiedClassFactory;
extern const IID IID_VerifiedClassFactory2;

struct VerifiedClassFactory {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFIID interfaceId, void** object) = 0;

  protected:
    ~VerifiedClassFactory() = default;
};

}  // namespace Tarsel
