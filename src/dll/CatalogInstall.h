#pragma once
// Installs a newer trust catalog carried in a cabinet. The member "trusted.js" is
// extracted with the system's cabinet library into the user's temporary folder, validated
// as a catalog of its own (signature, format, version 8 or above and newer than the loaded
// one) and installed over the catalog's file. The extracted file is always deleted.

#include <windows.h>

#include "dll/TrustCatalog.h"

namespace Tarsel {

// True when a newer catalog was installed into the process catalog.
bool installCatalogFromCab(const wchar_t* cabinetPath) noexcept;
bool installCatalogFromCab(const wchar_t* cabinetPath, TrustCatalog& catalog) noexcept;

}  // namespace Tarsel
