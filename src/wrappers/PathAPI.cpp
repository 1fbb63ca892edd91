/*
 * Puts each file-system operation behind a virtual member that only forwards, to a Windows call or
 * to a Plinth file helper, so a test can override any single operation. The two stream helpers at
 * the end are the only members with logic of their own: one reads a whole file into a wide string,
 * the other replaces a file's content with one.
 */
#include "wrappers/PathAPI.h"

#include <shlwapi.h>

#include <fstream>

#include "system/FileHelpers.h"

namespace Tarsel {

// These first six members pass their arguments to the Plinth helpers of the same name and return
// the helper's result unchanged.
bool PathAPI::IsFile(const wchar_t* path) {
    return Plinth::IsFile(path);
}

bool PathAPI::IsDirectory(const wchar_t* path) {
    return Plinth::IsDirectory(path);
}

bool PathAPI::IsRegularFile(const wchar_t* path) {
    return Plinth::IsRegularFile(path);
}

bool PathAPI::DeleteMatching(const wchar_t* pattern, bool descend) {
    return Plinth::DeleteMatching(pattern, descend);
}

bool PathAPI::EnsureDirectory(const wchar_t* path) {
    return Plinth::EnsureDirectory(path);
}

bool PathAPI::DeleteDirectoryTree(const wchar_t* directory) {
    return Plinth::DeleteDirectoryTree(directory);
}

// The global qualifier is required here: an unqualified name would find this member itself and
// recurse.
HANDLE PathAPI::CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                            LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                            DWORD flagsAndAttributes, HANDLE templateFile) {
    return ::CreateFileW(fileName, desiredAccess, shareMode, securityAttributes, creationDisposition,
                         flagsAndAttributes, templateFile);
}

BOOL PathAPI::MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
    return ::MoveFileW(existingFileName, newFileName);
}

BOOL PathAPI::DeleteFileW(LPCWSTR fileName) {
    return ::DeleteFileW(fileName);
}

BOOL PathAPI::ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD bufferLength, BOOL watchSubtree,
                                    DWORD notifyFilter, LPDWORD bytesReturned, LPOVERLAPPED overlapped,
                                    LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine) {
    return ::ReadDirectoryChangesW(directory, buffer, bufferLength, watchSubtree, notifyFilter, bytesReturned,
                                   overlapped, completionRoutine);
}

LPWSTR PathAPI::PathFindFileNameW(LPCWSTR path) {
    return ::PathFindFileNameW(path);
}

DWORD PathAPI::GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) {
    return ::GetLongPathNameW(shortPath, longPath, bufferLength);
}

DWORD PathAPI::SleepEx(DWORD milliseconds, BOOL alertable) {
    return ::SleepEx(milliseconds, alertable);
}

BOOL PathAPI::CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    return ::CancelIoEx(file, overlapped);
}

BOOL PathAPI::CloseHandle(HANDLE handle) {
    return ::CloseHandle(handle);
}

HANDLE PathAPI::FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
    return ::FindFirstFileW(fileName, findData);
}

BOOL PathAPI::FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData) {
    return ::FindNextFileW(find, findData);
}

BOOL PathAPI::FindClose(HANDLE find) {
    return ::FindClose(find);
}

// Reports the calling thread's last error, so it must be read right after the failing call and
// before any other Windows call on that thread.
DWORD PathAPI::GetLastError() {
    return ::GetLastError();
}

bool PathAPI::ReadFileToString(const std::wstring& path, std::wstring& content) {
    // Opening positioned at the end lets tellg give the size without a second pass; a failed tellg
    // returns -1 and is refused below.
    std::wifstream stream(path.c_str(), std::ios::in | std::ios::ate);
    if (!stream.is_open()) {
        return false;
    }
    const std::streamoff size = stream.tellg();
    if (size < 0) {
        return false;
    }
    // An empty file gives size 0 and reads nothing, so content becomes empty and the result is
    // true.
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    stream.seekg(0, std::ios::beg);
    // A short read sets failbit, which is not treated as a failure; gcount below decides the final
    // length.
    stream.read(&text[0], static_cast<std::streamsize>(text.size()));
    // A text-mode stream may deliver fewer characters than the byte size (CR LF pairs).
    text.resize(static_cast<std::size_t>(stream.gcount()));
    // content is only replaced on success and keeps its old text on either early false.
    content = std::move(text);
    return true;
}

bool PathAPI::WriteStringToFile(const std::wstring& path, const std::wstring& content) {
    // Truncation discards any earlier content, and the file is created if it does not exist.
    std::wofstream stream(path.c_str(), std::ios::out | std::ios::trunc);
    if (!stream.is_open()) {
        return false;
    }
    stream << content;
    // Closing flushes the buffered text, so a write error may only show here; that is why fail is
    // checked after close and not before.
    stream.close();
    return !stream.fail();
}

}  // namespace Tarsel
