#pragma once
// The module's handle back to the host's module manager.

#include <string>

#include "module/ModuleApi.h"

namespace Tarsel::internal {

class ModuleManagerShim {
  public:
    // Both values are stored as given; the host is expected to pass a callable function.
    ModuleManagerShim(void* managerContext, UnloadModuleFn unloadFn) noexcept;
    virtual ~ModuleManagerShim() = default;

    // Asks the host to unload the named module; the host's status is returned unchanged.
    // A missing callback reports MODULE_STATUS_INVALID_STATE instead of crashing.
    virtual ModuleStatus unloadModule(const std::wstring& moduleName);

  private:
    void* managerContext_;
    UnloadModuleFn unloadFn_;
};

}  // namespace Tarsel::internal
