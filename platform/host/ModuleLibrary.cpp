/*
 * Loads one module DLL, checks its four exports and its function table, and keeps the DLL loaded
 * for as long as the table is in use; executableFolder finds the folder of the running program.
 */
#include "ModuleLibrary.h"

#include <vector>

namespace anvil {

std::unique_ptr<ModuleLibrary> ModuleLibrary::load(const std::wstring& path, std::wstring& failure) {
    UniqueLibrary library(::LoadLibraryW(path.c_str()));
    if (!library) {
        failure = L"cannot load " + path + L" (error " + std::to_wstring(::GetLastError()) + L")";
        return nullptr;
    }
    // All four exports are required, although GetVersionNum is never called here. On any early
    // return, library's destructor frees the DLL.
    const auto createObject = bindExport<ModuleCreateObjectFn>(library.get(), "CreateObject");
    const auto releaseObject = bindExport<ModuleReleaseObjectFn>(library.get(), "ReleaseObject");
    const auto getVersionNum = bindExport<ModuleGetVersionNumFn>(library.get(), "GetVersionNum");
    const auto getVersionStr = bindExport<ModuleGetVersionStrFn>(library.get(), "GetVersionStr");
    if (!createObject || !releaseObject || !getVersionNum || !getVersionStr) {
        failure =
            path + L" lacks one of the exports CreateObject, ReleaseObject, GetVersionNum, GetVersionStr";
        return nullptr;
    }
    const ModuleFunctions* functions = createObject();
    if (functions == nullptr) {
        failure = path + L": CreateObject returned no module function table";
        return nullptr;
    }
    const ModuleFunctions& f = *functions;
    // The table came from CreateObject, so ReleaseObject is called before giving up, pairing the
    // two calls.
    if (!f.NewModule || !f.DestroyModule || !f.StartModule || !f.StopModule || !f.UninitializeModule ||
        !f.DirectMessage || !f.InitializeModuleV2) {
        releaseObject();
        failure = path + L": the module function table has empty entries";
        return nullptr;
    }
    const char* version = getVersionStr();
    // A null version string becomes an empty one.
    return std::make_unique<ModuleLibrary>(std::move(library), f, version == nullptr ? "" : version,
                                           releaseObject);
}

ModuleLibrary::ModuleLibrary(UniqueLibrary library, const ModuleFunctions& functions, std::string version,
                             ModuleReleaseObjectFn releaseObject)
    : library_(std::move(library)),
      functions_(functions),
      version_(std::move(version)),
      releaseObject_(releaseObject) {}

ModuleLibrary::~ModuleLibrary() {
    // The destructor body runs before the members are destroyed, so ReleaseObject is called while
    // library_ still keeps the DLL loaded.
    if (releaseObject_ != nullptr) {
        releaseObject_();
    }
}

std::wstring executableFolder() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        // A return equal to the buffer size means the path was truncated, so the buffer doubles
        // (260, 520, ...) and the call repeats. A return of 0 is a failure and gives ".".
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return L".";
        }
        if (length < path.size()) {
            const std::wstring full(path.data(), length);
            const std::size_t slash = full.find_last_of(L"\\/");
            // Everything before the last separator is kept, so there is no trailing separator; a
            // bare file name gives ".".
            return slash == std::wstring::npos ? L"." : full.substr(0, slash);
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace anvil
