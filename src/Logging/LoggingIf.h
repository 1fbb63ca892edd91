/*
 * Callers hold a CLoggingIf pointer, call Initialize once, and then log through LogV, the
 * fixed-severity functions or WriteText. The formatting calls all end in WriteText, which each
 * back end supplies. Back ends built on CLoggingBase keep the switch, threshold and reference
 * count there.
 */
#pragma once
// The log back-end interface. The file log and the ETW provider implement CLoggingIf;
// the ETW provider also implements CLoggingIf_ex. Back ends are reference counted:
// Release deletes the object when the count reaches zero.

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "Logging/LogSeverity.h"

namespace ETWLogging {

class LoggingConfigListenerIf;

class CLoggingIf {
  public:
    virtual ~CLoggingIf() = default;
    virtual DWORD Initialize(const wchar_t* group, HMODULE module, const wchar_t* host,
                             LoggingConfigListenerIf* listener) = 0;
    // Called before every write; 0 means ready.
    virtual DWORD Open() = 0;
    virtual void GetConfigKeyName(std::wstring& name) = 0;
    virtual void GetGroupName(std::wstring& name) = 0;
    virtual DWORD Close() = 0;
    virtual void SetEnabled(bool enabled) = 0;
    virtual bool GetEnabled() = 0;
    // In CLoggingBase this tests IsSeverityEnabled first, so nothing is formatted for a rejected
    // severity.
    virtual void LogV(LogSeverity severity, const wchar_t* file, const wchar_t* function, std::uint32_t line,
                      const wchar_t* format, ...) = 0;
    // Writes text that is already formatted. CLoggingBase's logging calls end here with at most
    // 4,159 characters, and they do not check the returned DWORD.
    virtual DWORD WriteText(const wchar_t* file, const wchar_t* function, std::uint32_t line,
                            LogSeverity severity, const wchar_t* text) = 0;
    // In CLoggingBase this is true when the switch is on and severity reaches the threshold.
    virtual bool IsSeverityEnabled(LogSeverity severity) = 0;
    virtual void SetMaxEntries(std::uint32_t count) = 0;
    virtual std::uint32_t GetMaxEntries() = 0;
    virtual void SetMaxSize(std::uint32_t bytes) = 0;
    virtual std::uint32_t GetMaxSize() = 0;
    // CLoggingBase clamps the threshold before storing it.
    virtual void SetSeverity(LogSeverity threshold) = 0;
    virtual LogSeverity GetSeverity() = 0;
    virtual ULONG AddRef() = 0;
    // Returns the count that is left. At zero the object has deleted itself and must not be
    // touched again.
    virtual ULONG Release() = 0;
    // Fixed severities: format and write without a threshold test.
    virtual void LogNormal(const wchar_t* file, const wchar_t* function, std::uint32_t line,
                           const wchar_t* format, ...) = 0;
    virtual void LogError(const wchar_t* file, const wchar_t* function, std::uint32_t line,
                          const wchar_t* format, ...) = 0;
    virtual void LogWarning(const wchar_t* file, const wchar_t* function, std::uint32_t line,
                            const wchar_t* format, ...) = 0;
    virtual void LogCritical(const wchar_t* file, const wchar_t* function, std::uint32_t line,
                             const wchar_t* format, ...) = 0;
    virtual void LogInformation(const wchar_t* file, const wchar_t* function, std::uint32_t line,
                                const wchar_t* format, ...) = 0;
};

// InitializeEx takes the ETW application name in addition to Initialize's arguments.
class CLoggingIf_ex : public CLoggingIf {
  public:
    virtual DWORD InitializeEx(const wchar_t* etwAppName, const wchar_t* group, HMODULE module,
                               const wchar_t* host, LoggingConfigListenerIf* listener) = 0;
    // Does the same text write as WriteText, with severity first in the argument list.
    virtual DWORD WriteTextEx(LogSeverity severity, const wchar_t* file, const wchar_t* function,
                              std::uint32_t line, const wchar_t* text) = 0;
    // WriteF takes the arguments directly, where WriteV takes a va_list.
    virtual DWORD WriteV(LogSeverity severity, const wchar_t* file, const wchar_t* function,
                         std::uint32_t line, const wchar_t* format, va_list args) = 0;
    virtual DWORD WriteF(LogSeverity severity, const wchar_t* file, const wchar_t* function,
                         std::uint32_t line, const wchar_t* format, ...) = 0;
};

}  // namespace ETWLogging
