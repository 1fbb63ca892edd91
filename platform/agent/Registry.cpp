/*
 * Thin wrappers over the Win32 registry calls that return the raw LSTATUS so callers can test
 * isNotFound. Open and create write into a UniqueHKey through put(), which first closes any key it
 * already held. Typed reads query first and then check the stored type, failing with
 * ERROR_INVALID_DATA on a mismatch. The enumerators clear their output and walk indices from zero
 * until ERROR_NO_MORE_ITEMS.
 */
#include "Registry.h"

#include <cstring>
#include <utility>

namespace agentstandin {

namespace {

// Longest value name the registry allows, plus its terminator.
constexpr DWORD kMaxValueName = 16384;
// Longest key name the registry allows, plus its terminator.
constexpr DWORD kMaxKeyName = 256;

}  // namespace

LSTATUS openKey(HKEY parent, const std::wstring& path, REGSAM access, UniqueHKey& key) {
    return RegOpenKeyExW(parent, path.c_str(), 0, access, key.put());
}

// The optional disposition reports REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY; appendRecord
// relies on it to claim record numbers. Missing intermediate keys in path are created too.
LSTATUS createKey(HKEY parent, const std::wstring& path, REGSAM access, UniqueHKey& key, DWORD* disposition) {
    return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                           key.put(), disposition);
}

LSTATUS readString(HKEY key, const wchar_t* name, std::wstring& value) {
    DWORD type = 0;
    DWORD bytes = 0;
    // A query with no buffer only reports the size in bytes, which includes the terminator when
    // one was stored.
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    std::vector<BYTE> buffer;
    // The value may grow between the size query and the read: retry once with the new size.
    for (int attempt = 0; attempt < 2; ++attempt) {
        buffer.resize(bytes);
        DWORD got = bytes;
        status = RegQueryValueExW(key, name, nullptr, &type, buffer.data(), &got);
        // On ERROR_MORE_DATA the API sets got to the size now needed, so the second attempt uses
        // it. If the value grows again, ERROR_MORE_DATA is returned to the caller.
        bytes = got;
        if (status != ERROR_MORE_DATA) {
            break;
        }
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return ERROR_INVALID_DATA;
    }
    // An odd trailing byte cannot belong to a UTF-16 text.
    std::size_t count = bytes / sizeof(wchar_t);
    // For example, 10 bytes ("abcd" plus its terminator) give count 5, and 11 bytes also give 5,
    // because the odd byte is dropped.
    std::wstring text(count, L'\0');
    if (count > 0) {
        std::memcpy(&text[0], buffer.data(), count * sizeof(wchar_t));
    }
    // Only the last terminator is removed, so a value stored as "ab\0\0" comes back as "ab\0". A
    // value stored without a terminator keeps all its characters.
    if (!text.empty() && text.back() == L'\0') {
        text.pop_back();
    }
    value = std::move(text);
    return ERROR_SUCCESS;
}

LSTATUS writeString(HKEY key, const wchar_t* name, const std::wstring& value) {
    // The terminator is written too: "abc" becomes 8 bytes.
    const std::size_t bytes = (value.size() + 1) * sizeof(wchar_t);
    // RegSetValueExW takes the size as a DWORD, so a larger text is refused instead of being
    // truncated by the cast.
    if (bytes > MAXDWORD) {
        return ERROR_INVALID_PARAMETER;
    }
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(bytes));
}

LSTATUS readDword(HKEY key, const wchar_t* name, DWORD& value) {
    DWORD type = 0;
    DWORD data = 0;
    DWORD bytes = sizeof(data);
    const LSTATUS status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &bytes);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    // A REG_DWORD_BIG_ENDIAN or REG_BINARY value of four bytes is rejected here even though the
    // read itself succeeded.
    if (type != REG_DWORD || bytes != sizeof(data)) {
        return ERROR_INVALID_DATA;
    }
    value = data;
    return ERROR_SUCCESS;
}

LSTATUS writeDword(HKEY key, const wchar_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

LSTATUS enumValueNames(HKEY key, std::vector<std::wstring>& names) {
    names.clear();
    // The buffer holds the longest possible value name, so RegEnumValueW never needs a larger one.
    std::vector<wchar_t> name(kMaxValueName);
    for (DWORD index = 0;; ++index) {
        // RegEnumValueW overwrites length with the characters copied (terminator excluded), so it
        // is reset before each call.
        DWORD length = kMaxValueName;
        const LSTATUS status =
            RegEnumValueW(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) {
            return ERROR_SUCCESS;
        }
        if (status != ERROR_SUCCESS) {
            return status;
        }
        names.emplace_back(name.data(), length);
    }
}

LSTATUS enumSubkeyNames(HKEY key, std::vector<std::wstring>& names) {
    names.clear();
    // The registry's key-name limit makes this fixed 256-character stack buffer enough for every
    // subkey name.
    wchar_t name[kMaxKeyName];
    for (DWORD index = 0;; ++index) {
        DWORD length = kMaxKeyName;
        const LSTATUS status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) {
            return ERROR_SUCCESS;
        }
        if (status != ERROR_SUCCESS) {
            return status;
        }
        names.emplace_back(name, length);
    }
}

}  // namespace agentstandin
