#pragma once
// Plain file-system, module-path and code-page helpers. Stateless, usable from any
// thread; they report failure through their result and never throw. Paths are wide and
// may carry the "\\?\" long-path prefix, which the directory helpers keep intact.

#include <windows.h>

#include <cstddef>
#include <string>

namespace Plinth {

// A non-empty path whose attributes include FILE_ATTRIBUTE_DIRECTORY.
bool IsDirectory(const wchar_t* path) noexcept;
// A non-empty path that exists and is not a directory.
bool IsFile(const wchar_t* path) noexcept;
// The run time's stat call succeeds and reports a regular file.
bool IsRegularFile(const wchar_t* path) noexcept;

// Creates the directory and every missing parent. A relative path is made absolute
// against the current directory (a path without "\" goes into it, any other relative
// path below the root of its drive). error (optional) receives 87 for a null or empty
// path, 183 when the directory already existed, else the creation's Win32 result.
bool EnsureDirectory(const wchar_t* path, DWORD* error = nullptr) noexcept;

// Deletes the directory with everything below it, read-only files included. Refuses
// null, empty, "." and ".." and anything that is not an existing directory.
bool DeleteDirectoryTree(const wchar_t* directory) noexcept;

// Deletes the files matching the pattern ("C:\dir\*.log"); with descend, also the
// matching subdirectories with their contents. Keeps going after a failed entry; true
// only when every deletion succeeded.
bool DeleteMatching(const wchar_t* pattern, bool descend) noexcept;

// Splits the full path of a module (null: the process executable) at its last "\".
// keepSeparator puts the "\" on both parts. False when the path cannot be read or has
// no "\".
bool SplitModulePath(HMODULE module, std::wstring& folder, bool keepSeparator,
                     std::wstring& fileName) noexcept;

// The current directory, whatever its length; empty on failure.
std::wstring GetCurrentDirectoryString() noexcept;

// Code-page conversions. Without a buffer, *size receives the needed size (terminator
// included) and the result is 0; a buffer smaller than that gives 234 (ERROR_MORE_DATA)
// and the needed size. Sizes are bytes for narrow text and characters for wide text.
// A null source or size gives 87; a failed conversion the last Win32 error.
DWORD ToNarrow(UINT codePage, const wchar_t* source, char* buffer, std::size_t* size) noexcept;
DWORD ToWide(UINT codePage, const char* source, wchar_t* buffer, std::size_t* count) noexcept;

}  // namespace Plinth
