#pragma once
// BSTR conversion for the agent stand-in. A null BSTR is an empty text; strings handed out
// belong to the caller.

#include <windows.h>
#include <oleauto.h>

#include <string>

namespace agentstandin {

// The whole text of a BSTR, embedded nulls included.
inline std::wstring fromBstr(BSTR value) {
    return value == nullptr ? std::wstring() : std::wstring(value, SysStringLen(value));
}

// A new BSTR for the caller in *out; E_OUTOFMEMORY (and null) when it cannot be allocated.
inline HRESULT toBstr(const std::wstring& text, BSTR* out) {
    *out = nullptr;
    if (text.size() > 0x7FFFFFFEu / sizeof(wchar_t)) {
        return E_OUTOFMEMORY;
    }
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace agentstandin
