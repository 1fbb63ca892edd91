/*
 * Pairs one multithreaded COM initialisation with one CoUninitialize; repeated enter or leave
 * calls do nothing.
 */
#include "update/ComInitScope.h"

#include <objbase.h>

namespace Tarsel {

void ComInitScope::enter() noexcept {
    if (initialised_) {
        return;
    }
    hr_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE also counts as success, so leave balances it too.
    initialised_ = SUCCEEDED(hr_);
}

void ComInitScope::leave() noexcept {
    if (!initialised_) {
        return;
    }
    initialised_ = false;
    CoUninitialize();
    hr_ = S_OK;
}

}  // namespace Tarsel
