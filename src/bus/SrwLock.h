#pragma once
// A non-recursive exclusive lock on the Windows SRW lock, usable with std::lock_guard and
// std::unique_lock. The bus client takes its locks on every request and reply; MinGW's
// std::mutex emulation turns contended locking into kernel-object waits that are slow
// under Wine.

#include <windows.h>

namespace Tarsel {

class SrwLock {
  public:
    SrwLock() = default;
    SrwLock(const SrwLock&) = delete;
    SrwLock& operator=(const SrwLock&) = delete;

    void lock() noexcept { AcquireSRWLockExclusive(&srw_); }
    bool try_lock() noexcept { return TryAcquireSRWLockExclusive(&srw_) != FALSE; }
    void unlock() noexcept { ReleaseSRWLockExclusive(&srw_); }

  private:
    SRWLOCK srw_ = SRWLOCK_INIT;
};

}  // namespace Tarsel
