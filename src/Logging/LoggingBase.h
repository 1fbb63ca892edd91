/*
 * Back ends derive from CLoggingBase<Interface> and supply the rest of the interface, above all
 * WriteText, where every logging call here ends. The switch and the threshold are relaxed atomics
 * read on each LogV call. A change made on one thread therefore reaches other threads without a
 * lock, but with no ordering against other data. The object lives on its reference count and
 * deletes itself when the count reaches zero.
 */
#pragma once
// Behaviour both back ends share: the reference count, the master switch and threshold,
// LogV, and the fixed-severity operations, which format into a stack buffer of 4,160
// characters and pass the text to WriteText without a threshold test.

#include <atomic>

#include "Logging/LoggingIf.h"
#include "Logging/WideFormat.h"

namespace ETWLogging {

// Capacity of the fixed-severity buffer, terminator included.
constexpr std::size_t kFixedMessageCapacity = 4160;

// Interface must be CLoggingIf or a class derived from it, because every public member here
// overrides one of its functions.
template <class Interface>
class CLoggingBase : public Interface {
  public:
    void SetEnabled(bool enabled) override { enabled_.store(enabled, std::memory_order_relaxed); }
    bool GetEnabled() override { return enabled_.load(std::memory_order_relaxed); }
    void SetSeverity(LogSeverity threshold) override {
        // The threshold passes through clampSeverity before it is stored, so GetSeverity may
        // return a different value from the one given.
        threshold_.store(clampSeverity(threshold), std::memory_order_relaxed);
    }
    LogSeverity GetSeverity() override { return threshold_.load(std::memory_order_relaxed); }
    // True only while the switch is on and severity is at or above the threshold. With the switch
    // off, every severity is rejected.
    bool IsSeverityEnabled(LogSeverity severity) override {
        return enabled_.load(std::memory_order_relaxed) &&
               severity >= threshold_.load(std::memory_order_relaxed);
    }

    // The count starts at zero, so the creator must call AddRef once before handing the object
    // out. Both calls return the count after the change.
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        // Acquire-release makes every other thread's use of the object visible before the last
        // Release deletes it. The object must therefore have been made with new.
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    void LogV(LogSeverity severity, const wchar_t* file, const wchar_t* function, std::uint32_t line,
              const wchar_t* format, ...) override {
        if (!IsSeverityEnabled(severity)) {
            return;
        }
        va_list args;
        va_start(args, format);
        writeFixed(severity, file, function, line, format, args);
        va_end(args);
    }

// Each generated function calls writeFixed directly and skips IsSeverityEnabled, so these write
// even while the switch is off.
#define ETWLOGGING_FIXED_SEVERITY(NAME, SEVERITY)                                                           \
    void NAME(const wchar_t* file, const wchar_t* function, std::uint32_t line, const wchar_t* format, ...) \
        override {                                                                                          \
        va_list args;                                                                                       \
        va_start(args, format);                                                                             \
        writeFixed(SEVERITY, file, function, line, format, args);                                           \
        va_end(args);                                                                                       \
    }
    ETWLOGGING_FIXED_SEVERITY(LogNormal, LOG_NORMAL)
    ETWLOGGING_FIXED_SEVERITY(LogError, LOG_ERROR)
    ETWLOGGING_FIXED_SEVERITY(LogWarning, LOG_WARNING)
    ETWLOGGING_FIXED_SEVERITY(LogCritical, LOG_CRITICAL)
    ETWLOGGING_FIXED_SEVERITY(LogInformation, LOG_INFORMATION)
#undef ETWLOGGING_FIXED_SEVERITY

  protected:
    CLoggingBase() = default;
    ~CLoggingBase() override = default;

    void writeFixed(LogSeverity severity, const wchar_t* file, const wchar_t* function, std::uint32_t line,
                    const wchar_t* format, va_list args) noexcept {
        // This buffer takes 8,320 bytes of stack per call, and results are cut to 4,159
        // characters.
        wchar_t buffer[kFixedMessageCapacity];
        formatWideInto(buffer, kFixedMessageCapacity, format, args);
        this->WriteText(file, function, line, severity, buffer);
    }

  private:
    std::atomic<ULONG> refs_{0};
    std::atomic<bool> enabled_{true};
    std::atomic<LogSeverity> threshold_{LOG_DEFAULT_THRESHOLD};
};

}  // namespace ETWLogging
