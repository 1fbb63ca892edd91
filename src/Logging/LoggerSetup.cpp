/*
 * Keeps the logger setup process-wide under a lock. SetLoggerSetup stores a new set and
 * GetLoggerSetup hands out copies, so CLogManager reads one consistent set.
 */
#include "Logging/LoggerSetup.h"

#include <mutex>

namespace ETWLogging {

namespace {

std::mutex& setupLock() {
    static std::mutex lock;
    return lock;
}

LoggerSetup& storedSetup() {
    static LoggerSetup setup;
    return setup;
}

// Keeps null apart from an empty text, which the builder treats differently.
std::optional<std::wstring> optionalText(const wchar_t* text) {
    return text == nullptr ? std::nullopt : std::optional<std::wstring>(text);
}

}  // namespace

// Finds the module holding this function's code without changing its reference count; null when
// the lookup fails.
HMODULE CurrentModuleHandle() noexcept {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&CurrentModuleHandle), &module)) {
        return nullptr;
    }
    return module;
}

void SetLoggerSetup(const wchar_t* etwAppName, const wchar_t* group, HMODULE module, const wchar_t* host,
                    std::uint32_t mechanismOverride) {
    LoggerSetup setup;
    setup.etwAppName = optionalText(etwAppName);
    setup.group = optionalText(group);
    // A null module falls back to the module this code lives in.
    setup.module = module != nullptr ? module : CurrentModuleHandle();
    setup.host = optionalText(host);
    setup.mechanismOverride = mechanismOverride;
    // The setup is built before the lock is taken, so the lock covers only the move.
    std::lock_guard<std::mutex> guard(setupLock());
    storedSetup() = std::move(setup);
}

LoggerSetup GetLoggerSetup() {
    std::lock_guard<std::mutex> guard(setupLock());
    return storedSetup();
}

}  // namespace ETWLogging
