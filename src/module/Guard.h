#pragma once
// The one place where an exception turns back into a status: library and callback
// boundaries run their work through guarded() so nothing escapes into the caller.

#include "module/ModuleStatus.h"

namespace Tarsel {

template <class Work>
ModuleStatus guarded(Work&& work) noexcept {
    try {
        return static_cast<ModuleStatus>(work());
    } catch (...) {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

}  // namespace Tarsel
