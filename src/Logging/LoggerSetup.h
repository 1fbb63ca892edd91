#pragma once
// Process-wide values the logger reads exactly once, when it is created. Values stored
// after that have no effect.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ETWLogging {

struct LoggerSetup {
    std::optional<std::wstring> etwAppName;  // null: the ETW back end's default
    std::optional<std::wstring> group{std::wstring(L"_no_group")};
    HMODULE module = nullptr;
    std::optional<std::wstring> host{std::wstring(L"_no_host")};
    std::uint32_t mechanismOverride = 0;
};

// Stores all five values together. Null texts are stored as absent; a null module
// handle is replaced by the handle of the module that contains this library.
void SetLoggerSetup(const wchar_t* etwAppName, const wchar_t* group, HMODULE module, const wchar_t* host,
                    std::uint32_t mechanismOverride);

LoggerSetup GetLoggerSetup();

// The handle of the module (DLL or EXE) this code is linked into.
HMODULE CurrentModuleHandle() noexcept;

}  // namespace ETWLogging
