/*
 * Maps severity codes to display names.
 */
#include "Logging/LogSeverity.h"

namespace ETWLogging {

const wchar_t* severityName(LogSeverity severity) noexcept {
    static constexpr const wchar_t* kNames[] = {L"Normal", L"Warning",  L"Information",
                                                L"Error",  L"Critical", L"Information"};
    if (severity < LOG_SEVERITY_MIN || severity > LOG_SEVERITY_MAX) {
        return L"";
    }
    // Codes start at 1, so 4 reads kNames[3], "Error"; both 3 and 6 read "Information".
    return kNames[severity - 1];
}

}  // namespace ETWLogging
