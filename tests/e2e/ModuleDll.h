/*
 * The constructor binds the exports only after a successful load; if the load fails, every pointer
 * stays null. Copying is deleted so the destructor frees the library only once. loaded() is the
 * one check callers need: it is true only when the library and all four exports were found.
 */
#pragma once
// Loads a module library from the test's folder and binds its four exports.

#include <windows.h>

#include <gtest/gtest.h>

#include "module/ModuleApi.h"

namespace e2e {

class ModuleDll {
  public:
    explicit ModuleDll(const wchar_t* file) : module_(LoadLibraryW(file)) {
        if (module_ == nullptr) {
            return;
        }
        createObject = bind<ModuleCreateObjectFn>("CreateObject");
        releaseObject = bind<ModuleReleaseObjectFn>("ReleaseObject");
        getVersionNum = bind<ModuleGetVersionNumFn>("GetVersionNum");
        getVersionStr = bind<ModuleGetVersionStrFn>("GetVersionStr");
    }
    ~ModuleDll() {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }
    ModuleDll(const ModuleDll&) = delete;
    ModuleDll& operator=(const ModuleDll&) = delete;

    bool loaded() const {
        return module_ != nullptr && createObject && releaseObject && getVersionNum && getVersionStr;
    }
    HMODULE handle() const { return module_; }

    ModuleCreateObjectFn createObject = nullptr;
    ModuleReleaseObjectFn releaseObject = nullptr;
    ModuleGetVersionNumFn getVersionNum = nullptr;
    ModuleGetVersionStrFn getVersionStr = nullptr;

  private:
    template <class Fn>
    Fn bind(const char* name) {
        // Casting through void* turns the FARPROC from GetProcAddress into the export's typed
        // pointer. A missing export gives null.
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }

    HMODULE module_;
};

}  // namespace e2e
