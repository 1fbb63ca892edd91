#include "settings/SettingsManagerFactory.h"

namespace Tarsel {

// This build carries no settings client yet: modules are created without one.
std::shared_ptr<SettingsManager> makeSettingsManager() noexcept {
    return nullptr;
}

}  // namespace Tarsel
