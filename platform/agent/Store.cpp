/*
 * Maps the agent's properties, request records and scripted results onto registry keys under
 * HKEY_CURRENT_USER. storeRoot is read again on every call, so each function works on whatever
 * root the environment names at that moment. Package names are appended to paths unchecked, so
 * callers validate them with isValidPackage first. Registry "not found" answers become S_FALSE or
 * an empty list rather than errors. The Control values are read and consumed by scriptedResult,
 * and resetStore removes everything at once.
 */
#include "Store.h"

#include <cwchar>

#include "Registry.h"

namespace agentstandin {

namespace {

// An environment root longer than this is ignored (registry paths stop at 512 characters).
constexpr DWORD kMaxRootLength = 400;
// These match the registry limits on key-name and value-name length, which the two validators
// enforce.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
// Bounds the search for a free record number when records were removed out of order.
constexpr DWORD kRecordProbeLimit = 100000;

// ERROR_SUCCESS maps to S_OK, so success paths can pass their status straight through.
HRESULT fromWin32(LSTATUS status) {
    return HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
}

// A backslash in package would address a nested key, which is why isValidPackage rejects it.
std::wstring packagePath(const std::wstring& package) {
    return storeRoot() + L"\\Properties\\" + package;
}

// S_OK when the key was removed with everything below it, S_FALSE when it did not exist.
HRESULT deleteTree(const std::wstring& path) {
    // RegDeleteTreeW deletes the subkeys and values of the named key.
    const LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
    if (isNotFound(status)) {
        return S_FALSE;
    }
    if (status != ERROR_SUCCESS) {
        return fromWin32(status);
    }
    // Some registry implementations empty the key but keep it.
    const LSTATUS removed = RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
    return isNotFound(removed) ? S_OK : fromWin32(removed);
}

}  // namespace

std::wstring storeRoot() {
    wchar_t buffer[kMaxRootLength + 1];
    // When the variable is unset or empty the call returns 0. When the value is too long for the
    // buffer it returns the size needed, terminator included. A 401-character value therefore
    // gives 402 and falls back to kDefaultRoot, while a 400-character value is used.
    const DWORD length = GetEnvironmentVariableW(kRootVariable, buffer, kMaxRootLength + 1);
    if (length == 0 || length > kMaxRootLength) {
        return kDefaultRoot;
    }
    return std::wstring(buffer, length);
}

bool isValidPackage(const std::wstring& package) {
    // The set is built with an explicit length of 2, since as a C string L"\\\0" would end before
    // the null and only backslashes would be searched for.
    return !package.empty() && package.size() <= kMaxKeyNameLength &&
           package.find_first_of(std::wstring(L"\\\0", 2)) == std::wstring::npos;
}

bool isValidPropertyName(const std::wstring& name) {
    return !name.empty() && name.size() <= kMaxValueNameLength && name.find(L'\0') == std::wstring::npos;
}

HRESULT getProperty(const std::wstring& package, const std::wstring& name, std::wstring& value) {
    UniqueHKey key;
    LSTATUS status = openKey(HKEY_CURRENT_USER, packagePath(package), KEY_QUERY_VALUE, key);
    if (isNotFound(status)) {
        return S_FALSE;
    }
    if (status != ERROR_SUCCESS) {
        return fromWin32(status);
    }
    // A value of another type gives ERROR_INVALID_DATA, which comes back as a failure HRESULT, not
    // as S_FALSE.
    status = readString(key.get(), name.c_str(), value);
    if (isNotFound(status)) {
        return S_FALSE;
    }
    return status == ERROR_SUCCESS ? S_OK : fromWin32(status);
}

HRESULT setProperty(const std::wstring& package, const std::wstring& name, const std::wstring& value) {
    UniqueHKey key;
    // The root, Properties and package keys are created as needed; an existing value of the same
    // name is replaced.
    LSTATUS status = createKey(HKEY_CURRENT_USER, packagePath(package), KEY_SET_VALUE, key);
    if (status == ERROR_SUCCESS) {
        status = writeString(key.get(), name.c_str(), value);
    }
    return fromWin32(status);
}

HRESULT removeProperty(const std::wstring& package, const std::wstring& name) {
    UniqueHKey key;
    // The key is opened, never created, so removing from an unknown package gives S_FALSE without
    // leaving an empty key behind.
    LSTATUS status = openKey(HKEY_CURRENT_USER, packagePath(package), KEY_SET_VALUE, key);
    if (status == ERROR_SUCCESS) {
        status = RegDeleteValueW(key.get(), name.c_str());
    }
    if (isNotFound(status)) {
        return S_FALSE;
    }
    return fromWin32(status);
}

HRESULT clearProperties(const std::wstring& package) {
    std::vector<std::wstring> names;
    // Names are listed only to choose between S_OK and S_FALSE. A package key holding no values is
    // still deleted, but reports S_FALSE.
    const HRESULT listed = propertyNames(package, names);
    if (FAILED(listed)) {
        return listed;
    }
    const HRESULT deleted = deleteTree(packagePath(package));
    if (FAILED(deleted)) {
        return deleted;
    }
    return names.empty() ? S_FALSE : S_OK;
}

HRESULT propertyNames(const std::wstring& package, std::vector<std::wstring>& names) {
    names.clear();
    UniqueHKey key;
    LSTATUS status = openKey(HKEY_CURRENT_USER, packagePath(package), KEY_QUERY_VALUE, key);
    // An unknown package is an empty list with S_OK, not an error.
    if (isNotFound(status)) {
        return S_OK;
    }
    if (status == ERROR_SUCCESS) {
        status = enumValueNames(key.get(), names);
    }
    return fromWin32(status);
}

HRESULT packageNames(std::vector<std::wstring>& packages) {
    packages.clear();
    UniqueHKey key;
    LSTATUS status = openKey(HKEY_CURRENT_USER, storeRoot() + L"\\Properties", KEY_ENUMERATE_SUB_KEYS, key);
    if (isNotFound(status)) {
        return S_OK;
    }
    if (status == ERROR_SUCCESS) {
        status = enumSubkeyNames(key.get(), packages);
    }
    return fromWin32(status);
}

HRESULT appendRecord(const wchar_t* method, const std::wstring& package, const std::wstring* appIdList,
                     HRESULT result) {
    UniqueHKey records;
    // KEY_READ lets RegQueryInfoKeyW count the subkeys, and KEY_CREATE_SUB_KEY lets the numbered
    // entries be made.
    LSTATUS status =
        createKey(HKEY_CURRENT_USER, storeRoot() + L"\\Record", KEY_READ | KEY_CREATE_SUB_KEY, records);
    if (status != ERROR_SUCCESS) {
        return fromWin32(status);
    }
    DWORD existing = 0;
    status = RegQueryInfoKeyW(records.get(), nullptr, nullptr, nullptr, &existing, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) {
        return fromWin32(status);
    }
    // Creating the numbered subkey is the claim on its number: a concurrent writer in another
    // thread or process that gets REG_OPENED_EXISTING_KEY moves on to the next one.
    UniqueHKey entry;
    // The search starts after the current count. With records 00000001 and 00000003 present, the
    // count is 2, so 00000003 is tried, found existing, and 00000004 is claimed.
    for (DWORD number = existing + 1; number <= existing + kRecordProbeLimit; ++number) {
        wchar_t name[16];
        // The number is zero-padded to eight digits (4 becomes "00000004"), so names up to
        // 99999999 sort in numeric order.
        std::swprintf(name, 16, L"%08lu", static_cast<unsigned long>(number));
        DWORD disposition = 0;
        status = createKey(records.get(), name, KEY_SET_VALUE, entry, &disposition);
        if (status != ERROR_SUCCESS) {
            return fromWin32(status);
        }
        if (disposition == REG_CREATED_NEW_KEY) {
            break;
        }
        // Clearing the handle keeps entry null when every probe hits an existing key, which the
        // check below turns into ERROR_NO_MORE_ITEMS.
        entry.reset();
    }
    if (entry.get() == nullptr) {
        return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
    }
    // Values are written one at a time; a failure partway leaves the claimed record with only the
    // values written so far.
    status = writeString(entry.get(), L"Method", method);
    if (status == ERROR_SUCCESS) {
        status = writeString(entry.get(), L"Package", package);
    }
    if (status == ERROR_SUCCESS && appIdList != nullptr) {
        status = writeString(entry.get(), L"AppIdList", *appIdList);
    }
    if (status == ERROR_SUCCESS) {
        // The HRESULT is stored by its bit pattern, so E_FAIL is stored as 0x80004005.
        status = writeDword(entry.get(), L"Result", static_cast<DWORD>(result));
    }
    if (status == ERROR_SUCCESS) {
        status = writeDword(entry.get(), L"ProcessId", GetCurrentProcessId());
    }
    return fromWin32(status);
}

bool scriptedResult(const wchar_t* method, HRESULT& result) {
    UniqueHKey control;
    // Set access is needed because a NextResult value is deleted once used. Without a Control key
    // nothing is scripted.
    if (openKey(HKEY_CURRENT_USER, storeRoot() + L"\\Control", KEY_QUERY_VALUE | KEY_SET_VALUE, control) !=
        ERROR_SUCCESS) {
        return false;
    }
    DWORD value = 0;
    const std::wstring next = std::wstring(method) + L".NextResult";
    // Deleting the value is the claim on it, so one call only uses it even when several race.
    if (readDword(control.get(), next.c_str(), value) == ERROR_SUCCESS &&
        RegDeleteValueW(control.get(), next.c_str()) == ERROR_SUCCESS) {
        // The DWORD is reinterpreted as an HRESULT, so a stored 0x80004005 comes back as E_FAIL
        // and 1 comes back as S_FALSE.
        result = static_cast<HRESULT>(value);
        return true;
    }
    const std::wstring every = std::wstring(method) + L".Result";
    if (readDword(control.get(), every.c_str(), value) == ERROR_SUCCESS) {
        result = static_cast<HRESULT>(value);
        return true;
    }
    return false;
}

HRESULT resetStore() {
    // Returns S_FALSE when the root did not exist, through deleteTree.
    return deleteTree(storeRoot());
}

}  // namespace agentstandin
