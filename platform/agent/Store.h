#pragma once
// The agent stand-in's persistent state, all under one HKEY_CURRENT_USER key (the root):
//   <root>\Properties\<package>   one REG_SZ value per property (value name = property name)
//   <root>\Record\<nnnnnnnn>      one subkey per recorded request, numbered from 00000001
//   <root>\Control                values that script the results of later calls
// The root is "Software\Vantrel\UpdateAgentStandIn", or the HKCU path in the environment
// variable VL_UPDATE_AGENT_STANDIN_ROOT of the calling process (read on every call), so that
// tests can give each case a private root. Every function returns an HRESULT and never throws.

#include <windows.h>

#include <string>
#include <vector>

namespace agentstandin {

inline constexpr wchar_t kDefaultRoot[] = L"Software\\Vantrel\\UpdateAgentStandIn";
inline constexpr wchar_t kRootVariable[] = L"VL_UPDATE_AGENT_STANDIN_ROOT";

// The root key path under HKEY_CURRENT_USER for this call.
std::wstring storeRoot();

// Package names become key names: non-empty, at most 255 characters, no backslash, no null.
bool isValidPackage(const std::wstring& package);
// Property names become value names: non-empty, at most 16383 characters, no null.
bool isValidPropertyName(const std::wstring& name);

// S_OK and the value when stored, S_FALSE when the package or the property has no value.
HRESULT getProperty(const std::wstring& package, const std::wstring& name, std::wstring& value);
HRESULT setProperty(const std::wstring& package, const std::wstring& name, const std::wstring& value);
// S_OK when removed, S_FALSE when there was no value.
HRESULT removeProperty(const std::wstring& package, const std::wstring& name);
// S_OK when the package had properties (all removed), S_FALSE when it had none.
HRESULT clearProperties(const std::wstring& package);
HRESULT propertyNames(const std::wstring& package, std::vector<std::wstring>& names);
HRESULT packageNames(std::vector<std::wstring>& packages);

// Appends one record: the method asked, its package, its app-ID list (Install and Uninstall
// only; null otherwise) and the result it returned.
HRESULT appendRecord(const wchar_t* method, const std::wstring& package, const std::wstring* appIdList,
                     HRESULT result);

// The scripted result for a method, if any: "<method>.NextResult" (used once, then removed)
// wins over "<method>.Result" (every call). Both are REG_DWORD values in <root>\Control.
bool scriptedResult(const wchar_t* method, HRESULT& result);

// Removes the whole root (properties, records and control values).
HRESULT resetStore();

}  // namespace agentstandin
