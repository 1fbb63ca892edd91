/*
 * Measures a named interval on the unbiased millisecond clock and writes one pipe-separated log
 * record when the timer is stopped, either explicitly or from the destructor.
 */
#include "performance/PerfTimer.h"

#include "Logging/LogManager.h"
#include "system/UnbiasedTime.h"

namespace Tarsel::internal {

PerfTimer::PerfTimer(std::wstring name) : startMs_(Plinth::UnbiasedMilliseconds()), name_(std::move(name)) {}

PerfTimer::~PerfTimer() {
    stop();
}

void PerfTimer::stop() noexcept {
    if (stopped_) {
        return;
    }
    const std::uint64_t stopMs = Plinth::UnbiasedMilliseconds();
    // If normal logging is off, nothing is written, but the timer is still marked stopped, so
    // enabling logging later does not log it.
    if (ETWLogging::CLogManager::IsEnabled(ETWLogging::LOG_NORMAL)) {
        // The line number is part of the record's identity in existing log tooling.
        ETWLogging::CLogManager::Log(
            ETWLogging::LOG_NORMAL, L"performance\\PerfTimer", L"Tarsel::internal::PerfTimer::stop", 54,
            L"M12NPerfTimer|%ls|%lld|%lld|%lld", name_.c_str(), static_cast<long long>(startMs_),
            static_cast<long long>(stopMs), static_cast<long long>(stopMs - startMs_));
    }
    stopped_ = true;
}

}  // namespace Tarsel::internal
