// The library's four exports. They touch only constant data and may be called from any thread.

#include "module/Exports.h"
#include "module/ModuleFunctions.h"

namespace {
constexpr std::uint32_t kVersionNumber = 2001000;  // major * 1,000,000 + minor * 1,000 + patch
constexpr char kVersionText[] = "2.1.0";
}  // namespace

extern "C" const ModuleFunctions* CreateObject() {
    return Tarsel::moduleFunctionTable();
}

extern "C" void ReleaseObject() {}  // the table is static

extern "C" std::uint32_t GetVersionNum() {
    return kVersionNumber;
}

extern "C" const char* GetVersionStr() {
    return kVersionText;
}
