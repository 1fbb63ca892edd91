#pragma once
// Chooses and creates the log back end: the rotating file log when the logging
// mechanism is 1, the ETW provider otherwise.

#include <windows.h>

#include <cstdint>
#include <functional>

#include "Logging/LoggingIf.h"

namespace ETWLogging {

// Something that can read a 32-bit value by name, as a registry key can.
class IMechanismSource {
  public:
    virtual ~IMechanismSource() = default;
    virtual LONG QueryDWORDValue(const wchar_t* name, DWORD& value) = 0;
};

class CLogBuilderIf {
  public:
    virtual ~CLogBuilderIf() = default;
    virtual bool CreateLogger(const wchar_t* group, HMODULE module, const wchar_t* host,
                              std::uint32_t mechanismOverride, CLoggingIf** backEnd,
                              IMechanismSource* mechanismSource) = 0;
};

class CLogBuilderIf_ex : public CLogBuilderIf {
  public:
    virtual bool CreateLoggerEx(const wchar_t* etwAppName, const wchar_t* group, HMODULE module,
                                const wchar_t* host, std::uint32_t mechanismOverride, CLoggingIf** backEnd,
                                IMechanismSource* mechanismSource) = 0;
};

constexpr std::uint32_t LOGGING_MECHANISM_FILE = 1;

// How the builder makes each kind of back end and reads the stored mechanism. A maker
// returns a new, uninitialised back end (reference count 0) or null when that kind is
// not available. storedMechanism reads "Logging Mechanism" from the scrambled key
// HKLM "SOFTWARE\Vantrel\Logging" and returns false when the key cannot be opened.
struct LogBackEndMakers {
    std::function<CLoggingIf*()> fileLog;
    std::function<CLoggingIf*()> etwLog;
    std::function<bool(DWORD& mechanism)> storedMechanism;
};

// The makers this build ships with.
LogBackEndMakers DefaultLogBackEndMakers();

// Replaces the process-wide makers; a test installs its capturing back end here before
// anything logs. Affects only loggers created afterwards.
void SetLogBackEndMakers(LogBackEndMakers makers);
LogBackEndMakers GetLogBackEndMakers();

class CDefaultLogBuilder final : public CLogBuilderIf_ex {
  public:
    static CDefaultLogBuilder& Instance();

    bool CreateLogger(const wchar_t* group, HMODULE module, const wchar_t* host,
                      std::uint32_t mechanismOverride, CLoggingIf** backEnd,
                      IMechanismSource* mechanismSource) override;
    bool CreateLoggerEx(const wchar_t* etwAppName, const wchar_t* group, HMODULE module, const wchar_t* host,
                        std::uint32_t mechanismOverride, CLoggingIf** backEnd,
                        IMechanismSource* mechanismSource) override;

    // The mechanism the builder would use: the override when it is 1, else the source's
    // value, else the stored value; 0 when nothing can be read.
    static std::uint32_t ChooseMechanism(std::uint32_t mechanismOverride, IMechanismSource* mechanismSource,
                                         const LogBackEndMakers& makers);
};

}  // namespace ETWLogging
