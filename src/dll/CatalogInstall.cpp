/*
 * Extracts one cabinet member into a temporary file and offers that file to a TrustCatalog as an
 * install candidate. extractCatalog drives FDICopy with the callbacks below. fdiNotify writes only
 * the first member named trusted.js into a freshly named temporary file, and records that file's
 * name and whether it closed cleanly in the shared Extraction. installCatalogFromCab then checks
 * that record, converts the name back to wide text and lets the catalog decide.
 */
#include "dll/CatalogInstall.h"

#include <fcntl.h>
#include <fdi.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "wrappers/UniqueHandle.h"

namespace Tarsel {
namespace {

using FdiCreateFn = decltype(&::FDICreate);
using FdiCopyFn = decltype(&::FDICopy);
using FdiDestroyFn = decltype(&::FDIDestroy);

constexpr USHORT kAttributeMask = 0x27;  // read-only, hidden, system, archive

// Memory and file callbacks over the ordinary allocation and low-level file functions.
FNALLOC(fdiAlloc) {
    return std::malloc(cb);
}
FNFREE(fdiFree) {
    std::free(pv);
}
FNOPEN(fdiOpen) {
    // Every file FDI opens is forced into binary mode, so no byte of the cabinet or of the member
    // is translated.
    return _open(pszFile, oflag | _O_BINARY, pmode);
}
FNREAD(fdiRead) {
    return static_cast<UINT>(_read(static_cast<int>(hf), pv, cb));
}
FNWRITE(fdiWrite) {
    return static_cast<UINT>(_write(static_cast<int>(hf), pv, cb));
}
FNCLOSE(fdiClose) {
    return _close(static_cast<int>(hf));
}
FNSEEK(fdiSeek) {
    return _lseek(static_cast<int>(hf), dist, seektype);
}

// Shared by fdiNotify and the installer: an empty temporaryFile means no member was taken, and
// closed is set only when the written member's descriptor closed without error.
struct Extraction {
    std::string temporaryFile;  // ANSI, as FDI speaks it
    bool closed = false;
};

// Returns empty when the temporary folder's path does not fit in MAX_PATH or no unique name could
// be made.
std::string temporaryCatalogName() {
    char folder[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathA(MAX_PATH, folder);
    if (length == 0 || length > MAX_PATH) {
        return std::string();
    }
    char name[MAX_PATH + 1] = {};
    if (::GetTempFileNameA(folder, "trustedjs", 0, name) == 0) {
        return std::string();
    }
    // GetTempFileNameA created "<name>.tmp"; only its unique stem is wanted.
    ::DeleteFileA(name);
    std::string path = name;
    const std::size_t dot = path.find_last_of('.');
    const std::size_t slash = path.find_last_of('\\');
    // A dot counts only when it follows the last backslash, so a dot in a folder name is left
    // alone. For example, <folder>\abc1.tmp becomes <folder>\abc1 and then <folder>\abc1.js.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        path.resize(dot);
    }
    return path + ".js";
}

FNFDINOTIFY(fdiNotify) {
    auto* extraction = static_cast<Extraction*>(pfdin->pv);
    switch (fdint) {
        case fdintCOPY_FILE: {
            // Only the first member named trusted.js, compared without regard to case, is
            // extracted. Any other member, or a later member with that name once temporaryFile is
            // set, is skipped by returning 0.
            if (pfdin->psz1 == nullptr || ::lstrcmpiA(pfdin->psz1, "trusted.js") != 0 ||
                !extraction->temporaryFile.empty()) {
                return 0;  // skip
            }
            extraction->temporaryFile = temporaryCatalogName();
            if (extraction->temporaryFile.empty()) {
                // Returning -1 aborts the whole copy.
                return -1;
            }
            // FDI writes the member into the descriptor returned here and later passes it back as
            // pfdin->hf.
            return _open(extraction->temporaryFile.c_str(), _O_BINARY | _O_CREAT | _O_TRUNC | _O_WRONLY,
                         _S_IREAD | _S_IWRITE);
        }
        case fdintCLOSE_FILE_INFO: {
            // The close result is recorded rather than acted on here. The member's own attributes,
            // limited by the mask, are then applied to the temporary file.
            extraction->closed = _close(static_cast<int>(pfdin->hf)) == 0;
            ::SetFileAttributesA(extraction->temporaryFile.c_str(), pfdin->attribs & kAttributeMask);
            return TRUE;
        }
        default:
            return 0;
    }
}

// The thread's ANSI code page, refusing characters it cannot represent: a best-fit
// replacement could name a different file.
bool toAnsi(const wchar_t* wide, std::string& ansi) {
    BOOL lossy = FALSE;
    const int size =
        ::WideCharToMultiByte(CP_THREAD_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, nullptr, 0, nullptr, &lossy);
    // size counts the terminator, so 1 or less means an empty string or a failed call; for
    // example, L"a.cab" gives 6 and ends as five bytes.
    if (size <= 1 || lossy) {
        return false;
    }
    ansi.assign(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_THREAD_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, ansi.data(), size, nullptr, &lossy);
    ansi.resize(static_cast<std::size_t>(size - 1));
    return !lossy;
}

// Returns true whenever FDICopy could be started; whether a member was actually written is read
// from extraction.
bool extractCatalog(const wchar_t* cabinetPath, Extraction& extraction) {
    const Plinth::UniqueModule cabinet(
        ::LoadLibraryExW(L"cabinet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!cabinet) {
        return false;
    }
    const auto create =
        reinterpret_cast<FdiCreateFn>(reinterpret_cast<void*>(::GetProcAddress(cabinet.get(), "FDICreate")));
    const auto copy =
        reinterpret_cast<FdiCopyFn>(reinterpret_cast<void*>(::GetProcAddress(cabinet.get(), "FDICopy")));
    const auto destroy = reinterpret_cast<FdiDestroyFn>(
        reinterpret_cast<void*>(::GetProcAddress(cabinet.get(), "FDIDestroy")));
    if (create == nullptr || copy == nullptr || destroy == nullptr) {
        return false;
    }
    std::string path;
    if (!toAnsi(cabinetPath, path)) {
        return false;
    }
    const std::size_t slash = path.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);

    ERF error = {};
    const HFDI context =
        create(fdiAlloc, fdiFree, fdiOpen, fdiRead, fdiWrite, fdiClose, fdiSeek, cpuUNKNOWN, &error);
    if (context == nullptr) {
        return false;
    }
    // The copy's own result does not matter: what counts is whether the member arrived.
    copy(context, const_cast<char*>(file.c_str()), const_cast<char*>(folder.c_str()), 0, fdiNotify, nullptr,
         &extraction);
    // The context is destroyed before the cabinet module is released at the end of the scope.
    destroy(context);
    return true;
}

}  // namespace

bool installCatalogFromCab(const wchar_t* cabinetPath) noexcept {
    return installCatalogFromCab(cabinetPath, TrustCatalog::process());
}

bool installCatalogFromCab(const wchar_t* cabinetPath, TrustCatalog& catalog) noexcept {
    if (cabinetPath == nullptr || *cabinetPath == L'\0') {
        return false;
    }
    try {
        Extraction extraction;
        // Its result is ignored; the extraction record alone tells whether a member arrived.
        extractCatalog(cabinetPath, extraction);
        // No cleanup is registered yet, because without a name or an existing file there is
        // nothing to delete.
        if (extraction.temporaryFile.empty() ||
            ::GetFileAttributesA(extraction.temporaryFile.c_str()) == INVALID_FILE_ATTRIBUTES) {
            return false;
        }
        const auto removeTemporary = Plinth::scopeExit([&] {
            // The copied attributes may include read-only, which would block the delete.
            ::SetFileAttributesA(extraction.temporaryFile.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileA(extraction.temporaryFile.c_str());
        });
        // A member whose close failed may be incomplete, so it is refused; the scope exit still
        // deletes it.
        if (!extraction.closed) {
            return false;
        }
        // The name is converted back with the same thread code page that produced it, so the wide
        // path names the same file.
        const int size =
            ::MultiByteToWideChar(CP_THREAD_ACP, 0, extraction.temporaryFile.c_str(), -1, nullptr, 0);
        if (size <= 1) {
            return false;
        }
        std::wstring candidate(static_cast<std::size_t>(size), L'\0');
        ::MultiByteToWideChar(CP_THREAD_ACP, 0, extraction.temporaryFile.c_str(), -1, candidate.data(), size);
        candidate.resize(static_cast<std::size_t>(size - 1));
        return catalog.installCandidate(candidate.c_str());
    } catch (...) {
        // Any exception, such as a failed allocation, becomes false.
        return false;
    }
}

}  // namespace Tarsel
