/*
 * Forwards the known-folder query unchanged so tests can replace it.
 */
#include "wrappers/ShlObjAPI.h"

namespace Tarsel {

HRESULT ShlObjAPI::getKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE token, PWSTR* path) {
    return SHGetKnownFolderPath(folderId, flags, token, path);
}

}  // namespace Tarsel
