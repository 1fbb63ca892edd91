#pragma once
// The router's lock and condition variables on the Windows primitives (SRW lock and
// CONDITION_VARIABLE): the C++ run time's own condition variable goes through an
// emulation layer that costs about a millisecond per hand-off under Wine.

#include <windows.h>

#include <chrono>
#include <mutex>

namespace switchyard {

class Lock {
  public:
    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock() noexcept { AcquireSRWLockExclusive(&srw_); }
    bool try_lock() noexcept { return TryAcquireSRWLockExclusive(&srw_) != FALSE; }
    void unlock() noexcept { ReleaseSRWLockExclusive(&srw_); }
    SRWLOCK* native() noexcept { return &srw_; }

  private:
    SRWLOCK srw_ = SRWLOCK_INIT;
};

class Condition {
  public:
    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    template <class Predicate>
    void wait(std::unique_lock<Lock>& held, Predicate ready) {
        while (!ready()) {
            SleepConditionVariableSRW(&cv_, held.mutex()->native(), INFINITE, 0);
        }
    }
    // One wait of at most until `deadline`; spurious wake-ups are the caller's to handle.
    template <class Clock, class Duration>
    void waitUntil(std::unique_lock<Lock>& held, const std::chrono::time_point<Clock, Duration>& deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const DWORD ms = left <= 0 ? 0 : (left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left));
        SleepConditionVariableSRW(&cv_, held.mutex()->native(), ms, 0);
    }
    void waitOnce(std::unique_lock<Lock>& held) {
        SleepConditionVariableSRW(&cv_, held.mutex()->native(), INFINITE, 0);
    }
    void notify_one() noexcept { WakeConditionVariable(&cv_); }
    void notify_all() noexcept { WakeAllConditionVariable(&cv_); }

  private:
    CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

}  // namespace switchyard
