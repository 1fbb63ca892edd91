#include "Logging/LogManager.h"
#include "module/ModuleFactory.h"

#include <memory>

namespace Tarsel {

namespace {
constexpr const wchar_t kLogFile[] = L"UpdateModule";
}

ModuleStatus createModule(Module** module) {
    if (module == nullptr) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, L"Tarsel::createModule", L"Invalid input");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // This build carries the module framework only; the update module is not part of it.
    TLOG(ETWLogging::LOG_ERROR, kLogFile, L"Tarsel::createModule", L"No module is available in this build.");
    return MODULE_STATUS_NOT_IMPLEMENTED;
}

void destroyModule(Module* module) {
    TLOG(ETWLogging::LOG_NORMAL, kLogFile, L"Tarsel::destroyModule", L"Module destruction succeeded");
    std::unique_ptr<Module> owned(module);
}

}  // namespace Tarsel
