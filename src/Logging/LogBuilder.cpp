/*
 * Creates and initialises one log back end from process-wide makers kept under a lock.
 * CreateLoggerEx copies the makers, lets ChooseMechanism pick the file maker or the ETW maker, and
 * initialises the new back end. On success it hands the back end to the caller with one reference;
 * any failure returns false and leaves the caller's pointer null.
 */
#include "Logging/LogBuilder.h"

#include <memory>
#include <mutex>
#include <utility>

namespace ETWLogging {

namespace {

std::mutex& makersLock() {
    static std::mutex lock;
    return lock;
}

LogBackEndMakers& storedMakers() {
    static LogBackEndMakers makers = DefaultLogBackEndMakers();
    return makers;
}

// A null text counts as not given and is allowed; only an empty one is refused.
bool givenButEmpty(const wchar_t* text) {
    return text != nullptr && text[0] == L'\0';
}

// Owns a back end until it is handed out; deletes it through its reference count.
struct BackEndDeleter {
    // Runs on each early return after a back end was made; once release() has run, the guard no
    // longer owns it.
    void operator()(CLoggingIf* backEnd) const {
        backEnd->AddRef();
        backEnd->Release();
    }
};

}  // namespace

void SetLogBackEndMakers(LogBackEndMakers makers) {
    std::lock_guard<std::mutex> guard(makersLock());
    storedMakers() = std::move(makers);
}

LogBackEndMakers GetLogBackEndMakers() {
    std::lock_guard<std::mutex> guard(makersLock());
    return storedMakers();
}

CDefaultLogBuilder& CDefaultLogBuilder::Instance() {
    static CDefaultLogBuilder builder;
    return builder;
}

std::uint32_t CDefaultLogBuilder::ChooseMechanism(std::uint32_t mechanismOverride,
                                                  IMechanismSource* mechanismSource,
                                                  const LogBackEndMakers& makers) {
    // Example: override 0, no source and a stored value of 1 give 1 and the file log; with the
    // default makers storedMechanism is empty, so the result is 0.
    if (mechanismOverride == LOGGING_MECHANISM_FILE) {
        return LOGGING_MECHANISM_FILE;
    }
    DWORD mechanism = 0;
    if (mechanismSource != nullptr) {
        // The query's result is not checked: whatever it leaves in mechanism, 0 when untouched, is
        // returned, and the stored value is not read.
        mechanismSource->QueryDWORDValue(L"Logging Mechanism", mechanism);
        return mechanism;
    }
    if (makers.storedMechanism && makers.storedMechanism(mechanism)) {
        return mechanism;
    }
    return 0;
}

bool CDefaultLogBuilder::CreateLogger(const wchar_t* group, HMODULE module, const wchar_t* host,
                                      std::uint32_t mechanismOverride, CLoggingIf** backEnd,
                                      IMechanismSource* mechanismSource) {
    return CreateLoggerEx(nullptr, group, module, host, mechanismOverride, backEnd, mechanismSource);
}

bool CDefaultLogBuilder::CreateLoggerEx(const wchar_t* etwAppName, const wchar_t* group, HMODULE module,
                                        const wchar_t* host, std::uint32_t mechanismOverride,
                                        CLoggingIf** backEnd, IMechanismSource* mechanismSource) {
    if (backEnd == nullptr || *backEnd != nullptr || givenButEmpty(group) || givenButEmpty(host)) {
        return false;
    }
    // A copy, so a concurrent SetLogBackEndMakers cannot change the makers during this call.
    const LogBackEndMakers makers = GetLogBackEndMakers();
    const bool fileLog =
        ChooseMechanism(mechanismOverride, mechanismSource, makers) == LOGGING_MECHANISM_FILE;
    const auto& maker = fileLog ? makers.fileLog : makers.etwLog;
    if (!maker) {
        return false;
    }
    std::unique_ptr<CLoggingIf, BackEndDeleter> made(maker());
    if (!made) {
        return false;
    }
    DWORD result = ERROR_CALL_NOT_IMPLEMENTED;
    // The extended initialisation, which also takes etwAppName, goes first; if it fails, or the
    // back end is plain, Initialize runs without that name.
    if (auto* extended = dynamic_cast<CLoggingIf_ex*>(made.get())) {
        result = extended->InitializeEx(etwAppName, group, module, host, nullptr);
    }
    if (result != ERROR_SUCCESS) {
        result = made->Initialize(group, module, host, nullptr);
    }
    // On success, ownership leaves the guard and the back end gets the caller's reference.
    if (result != ERROR_SUCCESS) {
        return false;
    }
    *backEnd = made.release();
    (*backEnd)->AddRef();
    return true;
}

}  // namespace ETWLogging
