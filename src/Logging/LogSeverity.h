#pragma once

#include <cstdint>

namespace ETWLogging {

using LogSeverity = std::uint32_t;

constexpr LogSeverity LOG_NORMAL = 1;       // routine progress
constexpr LogSeverity LOG_WARNING = 2;      // recoverable failures
constexpr LogSeverity LOG_INFORMATION = 3;  // notable events; always passes the ETW filter
constexpr LogSeverity LOG_ERROR = 4;        // failed operations and bad input
constexpr LogSeverity LOG_CRITICAL = 5;
constexpr LogSeverity LOG_INFORMATION2 = 6;  // second code for "Information"

constexpr LogSeverity LOG_SEVERITY_MIN = 1;
constexpr LogSeverity LOG_SEVERITY_MAX = 6;
constexpr LogSeverity LOG_DEFAULT_THRESHOLD = 3;

// "Normal", "Warning", "Information", "Error", "Critical", "Information" for 1..6;
// an empty text for anything else.
const wchar_t* severityName(LogSeverity severity) noexcept;

// Clamps a threshold into 1..6.
constexpr LogSeverity clampSeverity(LogSeverity severity) noexcept {
    return severity < LOG_SEVERITY_MIN ? LOG_SEVERITY_MIN
                                       : (severity > LOG_SEVERITY_MAX ? LOG_SEVERITY_MAX : severity);
}

}  // namespace ETWLogging
