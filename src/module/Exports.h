/*
 * Declares the library's four C-linkage entry points, which the host looks up.
 */
#pragma once

#include "module/ModuleApi.h"

extern "C" {
const ModuleFunctions* CreateObject();
void ReleaseObject();
std::uint32_t GetVersionNum();
const char* GetVersionStr();
}
