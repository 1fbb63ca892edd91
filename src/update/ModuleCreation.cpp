// Creation and destruction of this library's module: the update module with its
// service container.

#include <memory>

#include "Logging/LogManager.h"
#include "module/ModuleFactory.h"
#include "settings/SettingsManagerFactory.h"
#include "update/UpdateModuleImp.h"
#include "update/VlUpdateAgentHandle.h"

namespace Tarsel {

namespace {
constexpr const wchar_t kLogFile[] = L"UpdateModule";
}

ModuleStatus createModule(Module** module) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::createModule";
    if (module == nullptr) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Invalid input");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    auto container = std::make_shared<Plinth::IOCContainer>();
    // Null when the settings client cannot be made; the module then fails to start.
    std::shared_ptr<SettingsManager> settings = makeSettingsManager();
    container->registerType<VlUpdateAgentHandle>();
    container->registerInstance<SettingsManager>(settings);
    std::unique_ptr<UpdateModuleImp> made;
    try {
        made = std::make_unique<UpdateModuleImp>(container);
    } catch (...) {
        made.reset();
    }
    if (!made) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Module creation failed");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    *module = made.release();
    TLOG(ETWLogging::LOG_NORMAL, kLogFile, kFunction, L"Module creation succeeded");
    return MODULE_STATUS_SUCCESS;
}

void destroyModule(Module* module) {
    TLOG(ETWLogging::LOG_NORMAL, kLogFile, L"Tarsel::destroyModule", L"Module destruction succeeded");
    std::unique_ptr<Module> owned(module);
}

}  // namespace Tarsel
