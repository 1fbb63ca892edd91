#pragma once
// Reads the few registry values the trust code needs. A reader is bound to a hive, a
// prefix put before every subkey and a registry view, so tests can redirect all reads
// to a per-test key (HKEY_CURRENT_USER\Software\...\) instead of the machine's keys.
// Returns Win32 codes; never throws.

#include <windows.h>

#include <cstddef>
#include <string>

#include "wrappers/UniqueHandle.h"

namespace Plinth {

class RegKeyReader {
  public:
    // The machine's keys in the 32-bit view, where the platform writes its settings.
    RegKeyReader() noexcept : RegKeyReader(HKEY_LOCAL_MACHINE, L"", KEY_WOW64_32KEY) {}
    RegKeyReader(HKEY hive, std::wstring prefix, REGSAM view)
        : hive_(hive), prefix_(std::move(prefix)), view_(view) {}

    // Opens prefix + subkey with KEY_READ plus the reader's view.
    DWORD OpenKey(const wchar_t* subkey, UniqueKey& key) const noexcept;

    // Reads a REG_SZ value of at most maxBytes bytes (terminator included). A value of
    // another type is ERROR_INVALID_DATA, a longer one ERROR_MORE_DATA.
    static DWORD ReadString(HKEY key, const wchar_t* value, std::size_t maxBytes,
                            std::wstring& text) noexcept;

  private:
    HKEY hive_;
    std::wstring prefix_;
    REGSAM view_;
};

}  // namespace Plinth
