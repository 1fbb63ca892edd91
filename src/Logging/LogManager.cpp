/*
 * Holds the one process-wide logger, built on first use from the stored logger setup through the
 * default builder, and forwards log calls to its back end. The constructor stores the back end in
 * the instance and publishes it in s_backEnd. IsEnabled then answers with one load, while
 * IsEnabledSlow covers the time before that and any run without a back end. An extended back end
 * gets formatted messages with their argument list; a plain back end gets text formatted here.
 */
#include "Logging/LogManager.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "Logging/LogBuilder.h"
#include "Logging/LoggerSetup.h"
#include "Logging/WideFormat.h"

namespace ETWLogging {

namespace {

// Set only once construction has finished, so the fast path in Instance never sees a half-built
// logger.
std::atomic<CLogManager*> g_instance{nullptr};
std::once_flag g_once;

// An unset text stays null, which the builder accepts, rather than becoming an empty string, which
// it refuses.
const wchar_t* textOrNull(const std::optional<std::wstring>& text) {
    return text ? text->c_str() : nullptr;
}

}  // namespace

CLogManager::CLogManager() {
    const LoggerSetup setup = GetLoggerSetup();
    CLogBuilderIf& builder = CDefaultLogBuilder::Instance();
    CLoggingIf* backEnd = nullptr;
    bool created = false;
    // The default builder offers the extended call, which passes etwAppName; the CreateLogger
    // retry differs only in passing none.
    if (auto* extended = dynamic_cast<CLogBuilderIf_ex*>(&builder)) {
        created =
            extended->CreateLoggerEx(textOrNull(setup.etwAppName), textOrNull(setup.group), setup.module,
                                     textOrNull(setup.host), setup.mechanismOverride, &backEnd, nullptr);
    }
    if (!created) {
        // CreateLoggerEx refuses a slot that already holds a pointer.
        backEnd = nullptr;
        created = builder.CreateLogger(textOrNull(setup.group), setup.module, textOrNull(setup.host),
                                       setup.mechanismOverride, &backEnd, nullptr);
    }
    // Without a back end the logger still exists and s_backEnd stays null, so every IsEnabled call
    // takes the slow path and answers false.
    if (!created) {
        return;
    }
    backEnd_ = backEnd;
    backEndEx_ = dynamic_cast<CLoggingIf_ex*>(backEnd);
    // The release store pairs with the acquire load in IsEnabled, so a reader that sees the
    // pointer also sees a finished back end.
    s_backEnd.store(backEnd, std::memory_order_release);
}

CLogManager* CLogManager::Instance() {
    CLogManager* instance = g_instance.load(std::memory_order_acquire);
    if (instance != nullptr) {
        return instance;
    }
    // call_once lets concurrent first callers wait for one creation, and tries again
    // on the next call when the creation throws.
    std::call_once(g_once, [] {
        // Never destroyed: log calls may come from other modules' teardown until the process ends.
        static_assert(alignof(CLogManager) <= alignof(std::max_align_t), "storage alignment");
        // Static storage with placement new, so no destructor is registered at exit.
        alignas(CLogManager) static unsigned char storage[sizeof(CLogManager)];
        g_instance.store(::new (static_cast<void*>(storage)) CLogManager(), std::memory_order_release);
    });
    return g_instance.load(std::memory_order_acquire);
}

// Reached while s_backEnd is null; the first such call triggers creation, and a failed or throwing
// creation gives false.
bool CLogManager::IsEnabledSlow(LogSeverity severity) noexcept {
    try {
        CLoggingIf* backEnd = Instance()->backEnd_;
        return backEnd != nullptr && backEnd->IsSeverityEnabled(severity);
    } catch (...) {
        return false;
    }
}

DWORD CLogManager::LogF(LogSeverity severity, const wchar_t* file, const wchar_t* function,
                        std::uint32_t line, const wchar_t* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const DWORD result = LogVa(severity, file, function, line, format, args);
    va_end(args);
    return result;
}

// Open runs on every call before the threshold test, and its failure code is returned. The plain
// path tests no threshold. Example: a formatted text of 5000 characters exceeds 4160 and is cut to
// its first 2080; one of exactly 4160 is kept whole.
DWORD CLogManager::LogVa(LogSeverity severity, const wchar_t* file, const wchar_t* function,
                         std::uint32_t line, const wchar_t* format, va_list args) noexcept {
    try {
        const CLogManager* manager = Instance();
        if (manager->backEnd_ == nullptr) {
            return ERROR_FUNCTION_FAILED;
        }
        const DWORD opened = manager->backEnd_->Open();
        if (opened != ERROR_SUCCESS) {
            return opened;
        }
        if (manager->backEndEx_ != nullptr) {
            if (!manager->backEndEx_->IsSeverityEnabled(severity)) {
                return ERROR_SUCCESS;
            }
            va_list copy;
            // The back end reads a copy, which leaves the caller's list unconsumed.
            va_copy(copy, args);
            manager->backEndEx_->WriteV(severity, file, function, line, format, copy);
            va_end(copy);
            return ERROR_SUCCESS;
        }
        std::wstring text = formatWideV(format, args);
        if (text.size() > kMaxWholeMessageLength) {
            text.resize(kCutMessageLength);
        }
        return manager->backEnd_->WriteText(file, function, line, severity, text.c_str());
    } catch (...) {
        return ERROR_FUNCTION_FAILED;
    }
}

// Neither path cuts the text or tests a threshold.
DWORD CLogManager::LogText(const wchar_t* file, const wchar_t* function, std::uint32_t line,
                           LogSeverity severity, const wchar_t* text) noexcept {
    try {
        const CLogManager* manager = Instance();
        if (manager->backEnd_ == nullptr) {
            return ERROR_FUNCTION_FAILED;
        }
        const DWORD opened = manager->backEnd_->Open();
        if (opened != ERROR_SUCCESS) {
            return opened;
        }
        if (manager->backEndEx_ != nullptr) {
            return manager->backEndEx_->WriteTextEx(severity, file, function, line, text);
        }
        return manager->backEnd_->WriteText(file, function, line, severity, text);
    } catch (...) {
        return ERROR_FUNCTION_FAILED;
    }
}

}  // namespace ETWLogging
