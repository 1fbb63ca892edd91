/*
 * Reads a single string or DWORD value from a subkey of HKEY_LOCAL_MACHINE, opening and closing
 * the key within each call and reporting every failure as MODULE_STATUS_UNSUCCESSFUL.
 */
#include "wrappers/RegistryAPI.h"

#include <windows.h>

namespace Tarsel {

namespace {

constexpr REGSAM kRead = KEY_READ;  // 0x20019
constexpr DWORD kStringBufferChars = MAX_PATH;

}  // namespace

ModuleStatus RegistryAPI::readString(const std::wstring& subkey, const std::wstring& valueName,
                                     std::wstring& value) {
    // One more character than the buffer promises, so a text that fills it still ends in
    // a terminator we wrote ourselves.
    wchar_t buffer[kStringBufferChars + 1] = {};
    DWORD bytes = kStringBufferChars * sizeof(wchar_t);
    DWORD type = 0;
    HKEY key = nullptr;
    // No view flag is passed, so the key is looked up in the process's default registry view.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, kRead, &key) != ERROR_SUCCESS) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const LONG result =
        RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    // The key is closed before the result is judged, so every path past a successful open releases
    // it.
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Trailing terminators are dropped: "abc" stored as 8 bytes gives length 4, then 3.
    // REG_EXPAND_SZ text is returned unexpanded.
    std::size_t length = bytes / sizeof(wchar_t);
    while (length > 0 && buffer[length - 1] == L'\0') {
        --length;
    }
    value.assign(buffer, length);
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus RegistryAPI::readDword(const std::wstring& subkey, const std::wstring& valueName,
                                    std::uint32_t& value) {
    DWORD data = 0;
    DWORD bytes = sizeof(data);
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, kRead, &key) != ERROR_SUCCESS) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const LONG result =
        RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &bytes);
    RegCloseKey(key);
    // Only exactly four bytes of REG_DWORD are accepted; a larger value already fails the query
    // with ERROR_MORE_DATA.
    if (result != ERROR_SUCCESS || type != REG_DWORD || bytes != sizeof(data)) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    value = data;
    return MODULE_STATUS_SUCCESS;
}

}  // namespace Tarsel
