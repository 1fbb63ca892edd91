/*
 * Defines the C calling surface shared by the host's module manager and a module library. The host
 * gets the function table from CreateObject, makes a module with NewModule to receive an opaque
 * handle, and passes that handle to every other entry. The two initialise entries differ only in
 * V2's last two parameters, which hand over the host's message bus. Property names and values
 * arrive as parallel arrays of propertyCount strings. The static_assert pins the table at eight
 * pointer-sized entries, so adding or removing a field fails the build.
 */
#pragma once
// The binary interface between the host's module manager and a module library: the
// opaque handle, the host's unload callback and the table of eight module functions.

#include <cstdint>

#include "bus/MessageBusApi.h"
#include "module/ModuleStatus.h"

extern "C" {

// The library allocates the pointer in NewModule and frees it in DestroyModule; the host never
// looks inside.
typedef void* ModuleHandle;

// The host's unload callback: (host context, module name, reserved = 0) -> 0 when accepted.
typedef Tarsel::ModuleStatus (*UnloadModuleFn)(void* managerContext, const wchar_t* moduleName,
                                               std::uint32_t reserved);

typedef Tarsel::ModuleStatus (*NewModuleFn)(ModuleHandle* handleOut, const wchar_t* name);
typedef Tarsel::ModuleStatus (*DestroyModuleFn)(ModuleHandle handle);
typedef Tarsel::ModuleStatus (*InitializeModuleFn)(ModuleHandle handle, const wchar_t* moduleName,
                                                   const wchar_t* moduleLabel, std::uint32_t propertyCount,
                                                   const wchar_t* const* propertyNames,
                                                   const wchar_t* const* propertyValues, void* managerContext,
                                                   UnloadModuleFn unloadFn);
typedef Tarsel::ModuleStatus (*ModuleStepFn)(ModuleHandle handle);
typedef Tarsel::ModuleStatus (*DirectMessageFn)(ModuleHandle handle, const Tarsel::MessageHeader* header,
                                                const wchar_t* name, const wchar_t* sender,
                                                const wchar_t* payload);
typedef Tarsel::ModuleStatus (*InitializeModuleV2Fn)(
    ModuleHandle handle, const wchar_t* moduleName, const wchar_t* moduleLabel, std::uint32_t propertyCount,
    const wchar_t* const* propertyNames, const wchar_t* const* propertyValues, void* managerContext,
    UnloadModuleFn unloadFn, MessageBusHandle busHandle, const MessageBusFunctions* busFunctions);

// Field order is the binary layout the host reads, and moduleFunctionTable fills the fields in
// this same order.
struct ModuleFunctions {
    NewModuleFn NewModule;
    DestroyModuleFn DestroyModule;
    InitializeModuleFn InitializeModule;
    ModuleStepFn StartModule;
    ModuleStepFn StopModule;
    ModuleStepFn UninitializeModule;
    DirectMessageFn DirectMessage;
    InitializeModuleV2Fn InitializeModuleV2;
};

// The library's four exports.
typedef const ModuleFunctions* (*ModuleCreateObjectFn)();
typedef void (*ModuleReleaseObjectFn)();
typedef std::uint32_t (*ModuleGetVersionNumFn)();
typedef const char* (*ModuleGetVersionStrFn)();

}  // extern "C"

static_assert(sizeof(ModuleFunctions) == 8 * sizeof(void*), "the module table has exactly eight entries");
