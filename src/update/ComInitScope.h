#pragma once
// Per-request COM guard: enters the multithreaded apartment and leaves it again when the
// scope ends, also by an exception. A thread that already belongs to another apartment
// keeps it (enter then reports RPC_E_CHANGED_MODE and nothing is undone).

#include <windows.h>

namespace Tarsel {

class ComInitScope {
  public:
    ComInitScope() = default;
    ~ComInitScope() { leave(); }
    ComInitScope(const ComInitScope&) = delete;
    ComInitScope& operator=(const ComInitScope&) = delete;

    void enter() noexcept;
    void leave() noexcept;

    HRESULT hr() const noexcept { return hr_; }
    bool initialised() const noexcept { return initialised_; }

  private:
    HRESULT hr_ = E_UNEXPECTED;
    bool initialised_ = false;
};

}  // namespace Tarsel
