#pragma once
// One loaded module library: its four exports bound and its module function table taken
// from CreateObject. The library is freed (after ReleaseObject) when the owner goes, so
// the owner must have destroyed every module handle of it first.

#include <memory>
#include <string>

#include "Handles.h"
#include "module/ModuleApi.h"

namespace anvil {

class ModuleLibrary {
  public:
    // Loads the library at path; null and a reason in failure when it is missing, lacks
    // an export or returns no (or an incomplete) function table.
    static std::unique_ptr<ModuleLibrary> load(const std::wstring& path, std::wstring& failure);

    // A library that is already in the process (or a table without a library, for
    // tests); the table must outlive the object.
    ModuleLibrary(UniqueLibrary library, const ModuleFunctions& functions, std::string version,
                  ModuleReleaseObjectFn releaseObject);
    ~ModuleLibrary();
    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;

    const ModuleFunctions& functions() const noexcept { return functions_; }
    const std::string& version() const noexcept { return version_; }

  private:
    UniqueLibrary library_;
    const ModuleFunctions& functions_;
    std::string version_;
    ModuleReleaseObjectFn releaseObject_;
};

// The folder of the running executable, without a trailing backslash.
std::wstring executableFolder();

}  // namespace anvil
