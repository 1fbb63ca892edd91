#pragma once
// The eight module functions behind the table the host obtains from CreateObject, and
// the holder that stands behind every ModuleHandle.

#include <functional>
#include <string>
#include <unordered_map>

#include "module/ModuleApi.h"
#include "module/Module.h"

namespace Tarsel {

struct ModuleHolder {
    std::function<void(Module*)> deleter;
    Module* module = nullptr;

    ModuleHolder(std::function<void(Module*)> destroy, Module* owned)
        : deleter(std::move(destroy)), module(owned) {}
    ~ModuleHolder() {
        if (deleter) {
            deleter(module);
        }
    }
    ModuleHolder(const ModuleHolder&) = delete;
    ModuleHolder& operator=(const ModuleHolder&) = delete;
};

const ModuleFunctions* moduleFunctionTable() noexcept;

namespace internal {
// Copies the host's property arrays into a map; a repeated name keeps its first value.
// False when the arrays cannot hold count entries each or an entry is null.
bool copyModuleProperties(std::uint32_t count, const wchar_t* const* names, const wchar_t* const* values,
                          std::unordered_map<std::wstring, std::wstring>& properties);
}  // namespace internal

}  // namespace Tarsel

extern "C" {
Tarsel::ModuleStatus NewModule(ModuleHandle* handleOut, const wchar_t* name);
Tarsel::ModuleStatus DestroyModule(ModuleHandle handle);
Tarsel::ModuleStatus InitializeModule(ModuleHandle handle, const wchar_t* moduleName,
                                      const wchar_t* moduleLabel, std::uint32_t propertyCount,
                                      const wchar_t* const* propertyNames,
                                      const wchar_t* const* propertyValues, void* managerContext,
                                      UnloadModuleFn unloadFn);
Tarsel::ModuleStatus StartModule(ModuleHandle handle);
Tarsel::ModuleStatus StopModule(ModuleHandle handle);
Tarsel::ModuleStatus UninitializeModule(ModuleHandle handle);
Tarsel::ModuleStatus DirectMessage(ModuleHandle handle, const Tarsel::MessageHeader* header,
                                   const wchar_t* name, const wchar_t* sender, const wchar_t* payload);
Tarsel::ModuleStatus InitializeModuleV2(ModuleHandle handle, const wchar_t* moduleName,
                                        const wchar_t* moduleLabel, std::uint32_t propertyCount,
                                        const wchar_t* const* propertyNames,
                                        const wchar_t* const* propertyValues, void* managerContext,
                                        UnloadModuleFn unloadFn, MessageBusHandle busHandle,
                                        const MessageBusFunctions* busFunctions);
}
