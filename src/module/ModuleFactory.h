#pragma once
// Creation and destruction of this library's module object; they belong to the module
// itself and are called by NewModule and DestroyModule.

#include "module/Module.h"

namespace Tarsel {

ModuleStatus createModule(Module** module);
void destroyModule(Module* module);

namespace internal {

// Which functions NewModule and DestroyModule use to make and destroy modules. The
// module functions' own tests replace them to drive a module of their own.
struct ModuleFactory {
    ModuleStatus (*create)(Module** module);
    void (*destroy)(Module* module);
};

ModuleFactory setModuleFactory(ModuleFactory factory) noexcept;
ModuleFactory currentModuleFactory() noexcept;

}  // namespace internal
}  // namespace Tarsel
