#pragma once
// Reads of single values under HKEY_LOCAL_MACHINE, for the path macros and the
// system-folder version reader. Stateless; replaceable in tests.

#include <cstdint>
#include <string>

#include "module/ModuleStatus.h"

namespace Tarsel {

class RegistryAPI {
  public:
    virtual ~RegistryAPI() = default;
    // 0 on success, MODULE_STATUS_UNSUCCESSFUL on any failure (key or value missing, wrong
    // type, text longer than 260 characters); value is untouched on failure.
    virtual ModuleStatus readString(const std::wstring& subkey, const std::wstring& valueName,
                                    std::wstring& value);
    virtual ModuleStatus readDword(const std::wstring& subkey, const std::wstring& valueName,
                                   std::uint32_t& value);
};

}  // namespace Tarsel
