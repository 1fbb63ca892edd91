#pragma once
// The known-folder query, behind a replaceable interface. Stateless.

#include <windows.h>

#include <shlobj.h>

namespace Tarsel {

class ShlObjAPI {
  public:
    virtual ~ShlObjAPI() = default;
    // SHGetKnownFolderPath; the caller frees path with CoTaskMemFree (also on failure,
    // where it is null).
    virtual HRESULT getKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE token, PWSTR* path);
};

}  // namespace Tarsel
