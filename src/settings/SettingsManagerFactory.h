#pragma once

#include <memory>

#include "settings/SettingsManager.h"

namespace Tarsel {

// The settings client a new module gets: one over its own bus client, or null when it
// cannot be made (the bus library cannot be loaded, for one). Never throws.
std::shared_ptr<SettingsManager> makeSettingsManager() noexcept;

}  // namespace Tarsel
