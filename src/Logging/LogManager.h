#pragma once
// The process-wide logger. Call sites test the severity first and only then format:
//
//   TLOG(LOG_ERROR, L"module\\ModuleFunctions", L"StartModule", L"Invalid handle.");
//
// A disabled message costs one virtual call and no formatting.

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <type_traits>

#include "Logging/LogSeverity.h"
#include "Logging/LoggingIf.h"

namespace ETWLogging {

class CLogManager {
  public:
    CLogManager(const CLogManager&) = delete;
    CLogManager& operator=(const CLogManager&) = delete;

    // Creates the logger on first use from the stored logger setup; never null afterwards.
    // A creation that throws leaves no logger and is tried again by the next call.
    static CLogManager* Instance();

    // False when there is no logger or no back end. Never throws. Once the logger exists
    // this is one atomic load and one virtual call, inlined at the call site.
    static bool IsEnabled(LogSeverity severity) noexcept {
        CLoggingIf* const backEnd = s_backEnd.load(std::memory_order_acquire);
        return backEnd != nullptr ? backEnd->IsSeverityEnabled(severity) : IsEnabledSlow(severity);
    }

    // Forwards to LogF; only scalars and pointers may travel through the variadic call.
    template <class... Args>
    static DWORD Log(LogSeverity severity, const wchar_t* file, const wchar_t* function, std::uint32_t line,
                     const wchar_t* format, Args... args) noexcept {
        static_assert(((std::is_arithmetic_v<Args> || std::is_pointer_v<Args> || std::is_enum_v<Args>)&&...),
                      "log arguments must be numbers or pointers (pass .c_str() for strings)");
        return LogF(severity, file, function, line, format, args...);
    }

    static DWORD LogF(LogSeverity severity, const wchar_t* file, const wchar_t* function, std::uint32_t line,
                      const wchar_t* format, ...) noexcept;
    static DWORD LogVa(LogSeverity severity, const wchar_t* file, const wchar_t* function, std::uint32_t line,
                       const wchar_t* format, va_list args) noexcept;

    // Writes a finished text without a threshold test (the base library's bridge uses it).
    static DWORD LogText(const wchar_t* file, const wchar_t* function, std::uint32_t line,
                         LogSeverity severity, const wchar_t* text) noexcept;

    // The back end, or null when none could be created. Owned by the logger.
    CLoggingIf* BackEnd() const noexcept { return backEnd_; }

  private:
    CLogManager();
    static bool IsEnabledSlow(LogSeverity severity) noexcept;

    // The back end, published once the logger has one.
    static inline std::atomic<CLoggingIf*> s_backEnd{nullptr};
    ~CLogManager() = delete;  // lives until the process ends

    CLoggingIf* backEnd_ = nullptr;
    CLoggingIf_ex* backEndEx_ = nullptr;  // the same object when it offers the extended interface
};

// Messages longer than this are cut to kCutMessageLength by the front end's plain path.
constexpr std::size_t kMaxWholeMessageLength = 4160;
constexpr std::size_t kCutMessageLength = 2080;

}  // namespace ETWLogging

// The call-site convention: enabled test first, then the forwarding call. The arguments
// after the function name are the wide format and its arguments.
#define TLOG(severity, file, function, ...)                                                          \
    do {                                                                                             \
        if (::ETWLogging::CLogManager::IsEnabled(severity)) {                                        \
            (void)::ETWLogging::CLogManager::Log((severity), (file), (function),                     \
                                                 static_cast<std::uint32_t>(__LINE__), __VA_ARGS__); \
        }                                                                                            \
    } while (false)
