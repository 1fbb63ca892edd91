/*
 * Wraps Win32 file-system, module-path and code-page calls in functions that report results
 * through a bool, a Win32 code or an empty string, and that catch exceptions from string building.
 * The directory functions test existence through GetFileAttributesW. EnsureDirectory turns the
 * path into an absolute one and hands it to a recursive creator that makes parents first.
 * DeleteDirectoryTree and DeleteMatching call each other, emptying a tree depth first before each
 * folder is removed. Calls that fill a buffer grow a vector and retry until the text fits.
 */
#include "system/FileHelpers.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <vector>

namespace Plinth {

namespace {

// compare and substr both use kLongPathPrefixLength, so it must stay equal to the prefix's four
// characters.
constexpr wchar_t kLongPathPrefix[] = L"\\\\?\\";
constexpr std::size_t kLongPathPrefixLength = 4;

bool isEmpty(const wchar_t* path) noexcept {
    return path == nullptr || path[0] == L'\0';
}

// Only the exact names match; a name such as "..cache" is not refused.
bool isDotOrDotDot(const wchar_t* name) noexcept {
    return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

// When the path is shorter than four characters, compare checks the whole path against the prefix
// and gives nonzero, so the result is false.
bool hasLongPathPrefix(const std::wstring& path) noexcept {
    return path.compare(0, kLongPathPrefixLength, kLongPathPrefix) == 0;
}

// Example "C:\a\b": first is 2 and last is 4, so the parent "C:\a" is made first; there first
// equals last, no further parent is tried, and then "C:\a\b" is created.
DWORD CreateDirectoryRecursive(const std::wstring& path) {
    if (IsDirectory(path.c_str())) {
        return ERROR_SUCCESS;
    }
    const bool prefixed = hasLongPathPrefix(path);
    const std::wstring rest = prefixed ? path.substr(kLongPathPrefixLength) : path;
    const std::size_t first = rest.find(L'\\');
    // A path with no separator after the prefix, such as "C:", counts as done and nothing is
    // created.
    if (first == std::wstring::npos) {
        return ERROR_SUCCESS;
    }
    const std::size_t last = rest.rfind(L'\\');
    // When first equals last, the only parent is the drive root, which is never created.
    if (first != last) {
        const std::wstring parent =
            (prefixed ? std::wstring(kLongPathPrefix) : std::wstring()) + rest.substr(0, last);
        const DWORD error = CreateDirectoryRecursive(parent);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    if (!CreateDirectoryW(path.c_str(), nullptr)) {
        const DWORD error = GetLastError();
        // A directory that appears between the IsDirectory check and this call, for instance one
        // made by another caller, still counts as success.
        return error == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : error;
    }
    return ERROR_SUCCESS;
}

// Only the read-only bit is cleared and the other attributes are kept; failures are ignored here
// and show up when the delete that follows fails.
void clearReadOnly(const std::wstring& path) noexcept {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
}

// Lets every caller treat the optional error output as possibly null.
void setResult(DWORD* error, DWORD value) noexcept {
    if (error != nullptr) {
        *error = value;
    }
}

}  // namespace

bool IsDirectory(const wchar_t* path) noexcept {
    if (isEmpty(path)) {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsFile(const wchar_t* path) noexcept {
    if (isEmpty(path)) {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// IsFile accepts anything that is not a directory, whereas this asks the run time's stat and
// accepts only entries it classifies as regular files.
bool IsRegularFile(const wchar_t* path) noexcept {
    if (isEmpty(path)) {
        return false;
    }
    struct _stat64 status;
    if (_wstat64(path, &status) != 0) {
        return false;
    }
    return (status.st_mode & _S_IFMT) == _S_IFREG;
}

bool EnsureDirectory(const wchar_t* path, DWORD* error) noexcept {
    if (isEmpty(path)) {
        setResult(error, ERROR_INVALID_PARAMETER);
        return false;
    }
    // An existing directory sets a nonzero code yet returns true, so callers must rely on the
    // bool, not on a zero code.
    if (IsDirectory(path)) {
        setResult(error, ERROR_ALREADY_EXISTS);
        return true;
    }
    try {
        const std::wstring given(path);
        std::wstring absolute;
        // A long-path prefix, or a colon at index 1 as in "C:\x", marks the path as absolute.
        if (hasLongPathPrefix(given) || (given.size() > 1 && given[1] == L':')) {
            absolute = given;
        } else {
            const std::wstring current = GetCurrentDirectoryString();
            if (current.empty()) {
                const DWORD lastError = GetLastError();
                // When the empty result left no Win32 error, ERROR_PATH_NOT_FOUND is reported
                // instead, so a false result never comes with a success code.
                setResult(error, lastError == ERROR_SUCCESS ? ERROR_PATH_NOT_FOUND : lastError);
                return false;
            }
            // With current "C:\work": "logs" becomes "C:\work\logs", "\data\x" becomes
            // "C:\data\x", and "data\x" also becomes "C:\data\x".
            const std::wstring drive = current.substr(0, 2);
            if (given.find(L'\\') == std::wstring::npos) {
                absolute = current + L"\\" + given;
            } else if (given[0] == L'\\') {
                absolute = drive + given;
            } else {
                absolute = drive + L"\\" + given;
            }
        }
        const DWORD result = CreateDirectoryRecursive(absolute);
        setResult(error, result);
        return result == ERROR_SUCCESS;
    } catch (...) {
        setResult(error, ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool DeleteDirectoryTree(const wchar_t* directory) noexcept {
    if (isEmpty(directory) || isDotOrDotDot(directory) || !IsDirectory(directory)) {
        return false;
    }
    try {
        const std::wstring folder(directory);
        // descend is set, so each subdirectory recurses back into DeleteDirectoryTree; any failure
        // returns before the folder itself is touched.
        if (!DeleteMatching((folder + L"\\*.*").c_str(), true)) {
            return false;
        }
        // The folder's own read-only flag is cleared so it does not block the removal.
        clearReadOnly(folder);
        return RemoveDirectoryW(folder.c_str()) != FALSE;
    } catch (...) {
        return false;
    }
}

bool DeleteMatching(const wchar_t* pattern, bool descend) noexcept {
    if (isEmpty(pattern) || isDotOrDotDot(pattern)) {
        return false;
    }
    try {
        const std::wstring text(pattern);
        const std::size_t slash = text.rfind(L'\\');
        // The pattern needs a folder part and a non-empty name part; "C:\dir\" and a bare "*.log"
        // are both refused.
        if (slash == std::wstring::npos || slash + 1 == text.size()) {
            return false;
        }
        // The folder keeps its trailing "\" so entry names append directly, as in "C:\dir\" plus
        // "a.log".
        const std::wstring folder = text.substr(0, slash + 1);
        WIN32_FIND_DATAW entry;
        const HANDLE find = FindFirstFileW(pattern, &entry);
        if (find == INVALID_HANDLE_VALUE) {
            return false;
        }
        bool allDeleted = true;
        do {
            const std::wstring full = folder + entry.cFileName;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                // "." and ".." are always skipped, which keeps the walk from climbing back up or
                // looping; other subdirectories are skipped unless descend is set.
                if (descend && !isDotOrDotDot(entry.cFileName) && !DeleteDirectoryTree(full.c_str())) {
                    allDeleted = false;
                }
            } else {
                clearReadOnly(full);
                if (!DeleteFileW(full.c_str())) {
                    allDeleted = false;
                }
            }
        } while (FindNextFileW(find, &entry));
        FindClose(find);
        return allDeleted;
    } catch (...) {
        return false;
    }
}

bool SplitModulePath(HMODULE module, std::wstring& folder, bool keepSeparator,
                     std::wstring& fileName) noexcept {
    try {
        std::vector<wchar_t> buffer(MAX_PATH);
        for (;;) {
            const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (length == 0) {
                return false;
            }
            // GetModuleFileNameW returns the full buffer size when it truncates, so only a shorter
            // length means the whole path was read.
            if (length < buffer.size()) {
                const std::wstring path(buffer.data(), length);
                const std::size_t slash = path.rfind(L'\\');
                if (slash == std::wstring::npos) {
                    return false;
                }
                // For "C:\app\tool.dll", keepSeparator gives "C:\app\" and "\tool.dll"; without
                // it, "C:\app" and "tool.dll".
                folder = path.substr(0, keepSeparator ? slash + 1 : slash);
                fileName = path.substr(keepSeparator ? slash : slash + 1);
                return true;
            }
            // Truncated: the path did not fit.
            if (buffer.size() >= 32768) {
                // Sizes run 260, 520, 1040 and so on up to 33280; a path still truncated at 33280
                // gives false.
                return false;
            }
            buffer.resize(buffer.size() * 2);
        }
    } catch (...) {
        return false;
    }
}

std::wstring GetCurrentDirectoryString() noexcept {
    try {
        std::vector<wchar_t> buffer(MAX_PATH);
        for (;;) {
            const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
            if (length == 0) {
                return {};
            }
            // On success the length excludes the terminator; a too-small buffer instead returns
            // the size needed including it, so length < size tells the two apart.
            if (length < buffer.size()) {
                return std::wstring(buffer.data(), length);
            }
            // length is the size needed, terminator included.
            buffer.resize(length);
        }
    } catch (...) {
        return {};
    }
}

DWORD ToNarrow(UINT codePage, const wchar_t* source, char* buffer, std::size_t* size) noexcept {
    if (source == nullptr || size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // A length of -1 makes the count include the terminator, so both needed and the returned size
    // count it.
    const int needed = WideCharToMultiByte(codePage, 0, source, -1, nullptr, 0, nullptr, nullptr);
    if (needed == 0) {
        return GetLastError();
    }
    if (buffer == nullptr) {
        *size = static_cast<std::size_t>(needed);
        return ERROR_SUCCESS;
    }
    // Nothing is written to a short buffer; the needed size comes back so the caller can retry.
    if (*size < static_cast<std::size_t>(needed)) {
        *size = static_cast<std::size_t>(needed);
        return ERROR_MORE_DATA;
    }
    // The whole caller buffer is zeroed, not just the needed bytes, so bytes past the text are
    // zero.
    std::memset(buffer, 0, *size);
    const int converted = WideCharToMultiByte(codePage, 0, source, -1, buffer, needed, nullptr, nullptr);
    *size = static_cast<std::size_t>(converted);
    return converted == 0 ? GetLastError() : ERROR_SUCCESS;
}

// Mirrors ToNarrow, except that sizes count wide characters.
DWORD ToWide(UINT codePage, const char* source, wchar_t* buffer, std::size_t* count) noexcept {
    if (source == nullptr || count == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const int needed = MultiByteToWideChar(codePage, 0, source, -1, nullptr, 0);
    if (needed == 0) {
        return GetLastError();
    }
    if (buffer == nullptr) {
        *count = static_cast<std::size_t>(needed);
        return ERROR_SUCCESS;
    }
    if (*count < static_cast<std::size_t>(needed)) {
        *count = static_cast<std::size_t>(needed);
        return ERROR_MORE_DATA;
    }
    // memset works in bytes, so the character count is multiplied by sizeof(wchar_t).
    std::memset(buffer, 0, *count * sizeof(wchar_t));
    const int converted = MultiByteToWideChar(codePage, 0, source, -1, buffer, needed);
    *count = static_cast<std::size_t>(converted);
    return converted == 0 ? GetLastError() : ERROR_SUCCESS;
}

}  // namespace Plinth
