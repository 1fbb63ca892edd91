#pragma once

#include "module/ModuleStatus.h"

namespace Tarsel {

// A module of the platform, driven by the host through the module functions.
class Module {
  public:
    virtual ~Module() = default;
    virtual ModuleStatus initialize() = 0;
    virtual ModuleStatus start() = 0;
    virtual ModuleStatus stop() = 0;
    virtual ModuleStatus uninitialize() = 0;
};

}  // namespace Tarsel
