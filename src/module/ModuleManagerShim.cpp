/*
 * Forwards a module's unload request to the host's callback, passing back the context pointer the
 * host supplied at construction.
 */
#include "module/ModuleManagerShim.h"

namespace Tarsel::internal {

ModuleManagerShim::ModuleManagerShim(void* managerContext, UnloadModuleFn unloadFn) noexcept
    : managerContext_(managerContext), unloadFn_(unloadFn) {}

ModuleStatus ModuleManagerShim::unloadModule(const std::wstring& moduleName) {
    if (unloadFn_ == nullptr) {
        return MODULE_STATUS_INVALID_STATE;
    }
    return unloadFn_(managerContext_, moduleName.c_str(), 0);
}

}  // namespace Tarsel::internal
