/*
 * Converts the unbiased interrupt time from 100-nanosecond units to milliseconds, returning 0 when
 * the query fails.
 */
#include "system/UnbiasedTime.h"

#include <windows.h>

namespace Plinth {

std::uint64_t UnbiasedMilliseconds() noexcept {
    ULONGLONG hundredNanoseconds = 0;
    if (!QueryUnbiasedInterruptTime(&hundredNanoseconds)) {
        return 0;
    }
    return hundredNanoseconds / 10000;
}

}  // namespace Plinth
