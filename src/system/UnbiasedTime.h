#pragma once

#include <cstdint>

namespace Plinth {

// Milliseconds since start-up, without time spent in sleep or hibernation
// (QueryUnbiasedInterruptTime in 100-ns units divided by 10,000).
std::uint64_t UnbiasedMilliseconds() noexcept;

}  // namespace Plinth
