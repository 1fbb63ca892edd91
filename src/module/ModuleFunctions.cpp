/*
 * Implements the eight module functions behind the table the host receives. NewModule makes the
 * module through a swappable factory and wraps it in a heap-held ModuleHolder, whose address
 * becomes the handle; DestroyModule deletes that holder. Every other entry first checks the
 * handle, then runs its work under guarded(), so exceptions come back as
 * MODULE_STATUS_UNKNOWN_EXCEPTION. For a BaseModule, both initialise entries copy the properties,
 * build a module manager shim and a bus client, and pass them to baseInitialize before the
 * module's own initialize. The calls keep no life-cycle state and each checks only the handle, so
 * call order is left to the host.
 */
#include "module/ModuleFunctions.h"

#include <atomic>
#include <memory>
#include <string>

#include "Logging/LogManager.h"
#include "Logging/LoggerSetup.h"
#include "bus/BusFactory.h"
#include "message/Message.h"
#include "module/BaseModule.h"
#include "module/Guard.h"
#include "module/ModuleFactory.h"

namespace Tarsel {

namespace internal {

namespace {
// The factory pointers are atomic so a test can swap them while NewModule may read them. The two
// are exchanged separately, not as one unit.
std::atomic<ModuleStatus (*)(Module**)> g_create{&createModule};
std::atomic<void (*)(Module*)> g_destroy{&destroyModule};
}  // namespace

ModuleFactory setModuleFactory(ModuleFactory factory) noexcept {
    // Returns the factory that was in place so a caller can restore it afterwards.
    const ModuleFactory previous{g_create.exchange(factory.create), g_destroy.exchange(factory.destroy)};
    return previous;
}

ModuleFactory currentModuleFactory() noexcept {
    return {g_create.load(), g_destroy.load()};
}

// With count zero, null arrays are accepted. Otherwise a null array or any null entry fails, and
// properties added before the failure stay in the output. For names {a, a} and values {1, 2}, the
// map ends with a=1.
bool copyModuleProperties(std::uint32_t count, const wchar_t* const* names, const wchar_t* const* values,
                          ModuleProperties& properties) {
    if (count != 0 && (names == nullptr || values == nullptr)) {
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (names[i] == nullptr || values[i] == nullptr) {
            return false;
        }
        properties.emplace(names[i], values[i]);  // a repeated name keeps its first value
    }
    return true;
}

}  // namespace internal

namespace {

constexpr const wchar_t kLogFile[] = L"module\\ModuleFunctions";

// A handle is valid when it is not null and its holder has a module.
Module* moduleOf(ModuleHandle handle, const wchar_t* function) {
    auto* holder = static_cast<ModuleHolder*>(handle);
    if (holder == nullptr || holder->module == nullptr) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, function, L"Invalid handle.");
        return nullptr;
    }
    return holder->module;
}

std::wstring textOf(const wchar_t* text) {
    return text == nullptr ? std::wstring() : std::wstring(text);
}

// The initialisation both module functions share; makeBus builds the message bus client.
template <class MakeBus>
ModuleStatus initializeModule(Module& module, const wchar_t* function, const wchar_t* moduleName,
                              const wchar_t* moduleLabel, std::uint32_t propertyCount,
                              const wchar_t* const* propertyNames, const wchar_t* const* propertyValues,
                              void* managerContext, UnloadModuleFn unloadFn, MakeBus&& makeBus) {
    // Modules that do not derive from BaseModule skip property copying, shim and bus creation, and
    // go straight to their own initialize.
    if (auto* base = dynamic_cast<BaseModule*>(&module)) {
        ModuleProperties properties;
        if (!internal::copyModuleProperties(propertyCount, propertyNames, propertyValues, properties)) {
            TLOG(ETWLogging::LOG_ERROR, kLogFile, function, L"Invalid module properties.");
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        auto moduleManager = std::make_shared<internal::ModuleManagerShim>(managerContext, unloadFn);
        // A null bus from makeBus makes baseInitialize return INVALID_PARAMETER, so the module's
        // initialize is not reached.
        std::shared_ptr<MessageBus> bus = makeBus();
        const ModuleStatus status = base->baseInitialize(textOf(moduleName), textOf(moduleLabel),
                                                         std::move(properties), moduleManager, bus);
        if (status != MODULE_STATUS_SUCCESS) {
            TLOG(ETWLogging::LOG_ERROR, kLogFile, function,
                 L"Failed to initialize base module. Error code %lu.", status);
            return status;
        }
    }
    // Reached after base initialisation succeeds, or directly for other modules; its status is the
    // entry's result.
    return module.initialize();
}

// A life-cycle step without arguments: the handle check, then the step under the guard.
ModuleStatus runStep(ModuleHandle handle, const wchar_t* function, ModuleStatus (Module::*step)()) {
    Module* module = moduleOf(handle, function);
    if (module == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // The step is called through a member pointer, so start, stop and uninitialize share one
    // handle check and one guard.
    return guarded([&] { return (module->*step)(); });
}

}  // namespace

const ModuleFunctions* moduleFunctionTable() noexcept {
    // A function-local static gives one table for the whole process, so the returned pointer stays
    // valid and ReleaseObject has nothing to free.
    static const ModuleFunctions table = {&NewModule,     &DestroyModule,     &InitializeModule,
                                          &StartModule,   &StopModule,        &UninitializeModule,
                                          &DirectMessage, &InitializeModuleV2};
    return &table;
}

}  // namespace Tarsel

using namespace Tarsel;

extern "C" ModuleStatus NewModule(ModuleHandle* handleOut, const wchar_t* name) {
    // Checked outside the guard; with nowhere to put the handle, no module is made.
    if (handleOut == nullptr) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, L"NewModule", L"Invalid handle address.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&]() -> ModuleStatus {
        if (name != nullptr && name[0] != L'\0') {
            // The module name becomes the log group when the logger is first created.
            ETWLogging::SetLoggerSetup(nullptr, name, nullptr, nullptr, 0);
        }
        const internal::ModuleFactory factory = internal::currentModuleFactory();
        Module* module = nullptr;
        // On a factory failure the status is returned and *handleOut is not written.
        const ModuleStatus status = factory.create(&module);
        if (status != MODULE_STATUS_SUCCESS) {
            return status;
        }
        // The deleter captures the destroy function that is current at creation, so a later
        // setModuleFactory does not change how this module is destroyed.
        auto holder = std::make_unique<ModuleHolder>(
            [destroy = factory.destroy](Module* owned) {
                if (owned != nullptr) {
                    destroy(owned);
                }
            },
            module);
        *handleOut = holder.release();
        return MODULE_STATUS_SUCCESS;
    });
}

extern "C" ModuleStatus DestroyModule(ModuleHandle handle) {
    if (handle == nullptr) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, L"DestroyModule", L"Invalid handle.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&] {
        // Ownership is taken back from the raw handle and the holder is deleted at once.
        std::unique_ptr<ModuleHolder> holder(static_cast<ModuleHolder*>(handle));
        holder.reset();
        return MODULE_STATUS_SUCCESS;
    });
}

extern "C" ModuleStatus InitializeModule(ModuleHandle handle, const wchar_t* moduleName,
                                         const wchar_t* moduleLabel, std::uint32_t propertyCount,
                                         const wchar_t* const* propertyNames,
                                         const wchar_t* const* propertyValues, void* managerContext,
                                         UnloadModuleFn unloadFn) {
    static constexpr const wchar_t kFunction[] = L"InitializeModule";
    // moduleOf rejects both a null handle and a holder with no module, before any work under the
    // guard.
    Module* module = moduleOf(handle, kFunction);
    if (module == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // V1 gets its bus from makeBusClientWithOwnLibrary, while V2 builds it over the handle and
    // function table the host passes.
    return guarded([&] {
        return initializeModule(*module, kFunction, moduleName, moduleLabel, propertyCount, propertyNames,
                                propertyValues, managerContext, unloadFn,
                                [] { return makeBusClientWithOwnLibrary(); });
    });
}

extern "C" ModuleStatus InitializeModuleV2(ModuleHandle handle, const wchar_t* moduleName,
                                           const wchar_t* moduleLabel, std::uint32_t propertyCount,
                                           const wchar_t* const* propertyNames,
                                           const wchar_t* const* propertyValues, void* managerContext,
                                           UnloadModuleFn unloadFn, MessageBusHandle busHandle,
                                           const MessageBusFunctions* busFunctions) {
    static constexpr const wchar_t kFunction[] = L"InitializeModuleV2";
    Module* module = moduleOf(handle, kFunction);
    if (module == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&] {
        return initializeModule(*module, kFunction, moduleName, moduleLabel, propertyCount, propertyNames,
                                propertyValues, managerContext, unloadFn,
                                [&] { return makeBusClientOverHost(busHandle, busFunctions); });
    });
}

extern "C" ModuleStatus StartModule(ModuleHandle handle) {
    return runStep(handle, L"StartModule", &Module::start);
}

extern "C" ModuleStatus StopModule(ModuleHandle handle) {
    return runStep(handle, L"StopModule", &Module::stop);
}

extern "C" ModuleStatus UninitializeModule(ModuleHandle handle) {
    return runStep(handle, L"UninitializeModule", &Module::uninitialize);
}

extern "C" ModuleStatus DirectMessage(ModuleHandle handle, const MessageHeader* header, const wchar_t* name,
                                      const wchar_t* sender, const wchar_t* payload) {
    Module* module = moduleOf(handle, L"DirectMessage");
    if (module == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded([&]() -> ModuleStatus {
        // A module that is not a BaseModule gets SUCCESS without the message being built.
        auto* base = dynamic_cast<BaseModule*>(module);
        if (base == nullptr) {
            return MODULE_STATUS_SUCCESS;
        }
        // A null name, sender or payload becomes an empty string. A null message from
        // createMessage is reported as NO_MEMORY.
        std::shared_ptr<Message> message = createMessage(textOf(name), textOf(sender), textOf(payload));
        if (!message) {
            return MODULE_STATUS_NO_MEMORY;
        }
        // The host's header is copied onto the new message before it is handed to local delivery.
        copyMessageHeader(*message->header(), header);
        return base->directMessage(message);
    });
}
