/*
 * Loads the bus DLL and asks its CreateObject export for a function table. It also wraps a bus
 * handle whose Create and Release follow the scope of a Connection. A SwitchyardLibrary must
 * outlive every Connection made from its table, because its destructor unloads the code that
 * Connection's Release calls.
 */
#pragma once
// The real bus stand-in, loaded from the bin folder the way the host loads it, with one
// connection per Connection object.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "bus/MessageBusApi.h"

namespace bustest {

class SwitchyardLibrary {
  public:
    SwitchyardLibrary() : module_(LoadLibraryW(L"Switchyard.dll")) {
        if (module_ != nullptr) {
            auto createObject = reinterpret_cast<BusCreateObjectFn>(GetProcAddress(module_, "CreateObject"));
            // functions_ stays null when the DLL or its export is missing or CreateObject refuses
            // the value; tests check it before use.
            functions_ = createObject != nullptr ? createObject(2001000) : nullptr;
        }
    }
    ~SwitchyardLibrary() {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }
    SwitchyardLibrary(const SwitchyardLibrary&) = delete;
    SwitchyardLibrary& operator=(const SwitchyardLibrary&) = delete;

    HMODULE module() const { return module_; }
    const MessageBusFunctions* functions() const { return functions_; }

  private:
    HMODULE module_;
    const MessageBusFunctions* functions_ = nullptr;
};

// A handle made with Create and released with Release.
class Connection {
  public:
    explicit Connection(const MessageBusFunctions* functions) : functions_(functions) {
        if (functions_ != nullptr) {
            // With a null table no call is made, and status_ stays MODULE_STATUS_UNSUCCESSFUL.
            status_ = functions_->Create(&handle_);
        }
    }
    ~Connection() {
        // Release is called only when Create produced a handle.
        if (handle_ != nullptr) {
            functions_->Release(handle_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    MessageBusHandle handle() const { return handle_; }
    Tarsel::ModuleStatus status() const { return status_; }

  private:
    const MessageBusFunctions* functions_;
    MessageBusHandle handle_ = nullptr;
    Tarsel::ModuleStatus status_ = Tarsel::MODULE_STATUS_UNSUCCESSFUL;
};

}  // namespace bustest
