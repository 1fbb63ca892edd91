/*
 * Opens keys and reads string values, returning Win32 result codes and turning allocation failures
 * into ERROR_OUTOFMEMORY so no exception escapes.
 */
#include "wrappers/RegKeyReader.h"

#include <cwchar>
#include <vector>

namespace Plinth {

DWORD RegKeyReader::OpenKey(const wchar_t* subkey, UniqueKey& key) const noexcept {
    if (subkey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        // Building the path can throw std::bad_alloc, which is caught below; key keeps its old
        // value on any failure.
        const std::wstring path = prefix_ + subkey;
        HKEY opened = nullptr;
        const LSTATUS rc = ::RegOpenKeyExW(hive_, path.c_str(), 0, KEY_READ | view_, &opened);
        if (rc == ERROR_SUCCESS) {
            key.reset(opened);
        }
        return static_cast<DWORD>(rc);
    } catch (...) {
        return ERROR_OUTOFMEMORY;
    }
}

DWORD RegKeyReader::ReadString(HKEY key, const wchar_t* value, std::size_t maxBytes,
                               std::wstring& text) noexcept {
    if (key == nullptr || maxBytes < sizeof(wchar_t)) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        // Sizing example: maxBytes 520 gives 261 slots and reports 520 bytes to the query; an odd
        // maxBytes such as 521 rounds down to the same 261 slots and 520 bytes.
        std::vector<wchar_t> buffer(maxBytes / sizeof(wchar_t) + 1, L'\0');
        DWORD type = 0;
        DWORD size = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
        // RegQueryValueExW does not promise a terminator; the extra slot keeps one.
        const LSTATUS rc =
            ::RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
        if (rc != ERROR_SUCCESS) {
            return static_cast<DWORD>(rc);
        }
        // An odd byte count cannot be whole wide characters, so it is refused like a wrong type.
        if (type != REG_SZ || size % sizeof(wchar_t) != 0) {
            return ERROR_INVALID_DATA;
        }
        // Text ends at the first terminator, wherever the stored length ends.
        text.assign(buffer.data(), ::wcsnlen(buffer.data(), size / sizeof(wchar_t)));
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_OUTOFMEMORY;
    }
}

}  // namespace Plinth
