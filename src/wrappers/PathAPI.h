#pragma once
// File-system operations, one call each (a Windows call or one of the file helpers),
// behind a replaceable interface. Stateless; shared through shared pointers.

#include <windows.h>

#include <string>

namespace Tarsel {

class PathAPI {
  public:
    virtual ~PathAPI() = default;

    virtual bool IsFile(const wchar_t* path);
    virtual bool IsDirectory(const wchar_t* path);
    virtual bool IsRegularFile(const wchar_t* path);
    virtual bool DeleteMatching(const wchar_t* pattern, bool descend);
    virtual bool EnsureDirectory(const wchar_t* path);
    virtual bool DeleteDirectoryTree(const wchar_t* directory);
    virtual HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                               LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                               DWORD flagsAndAttributes, HANDLE templateFile);
    virtual BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName);
    virtual BOOL DeleteFileW(LPCWSTR fileName);
    virtual BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD bufferLength, BOOL watchSubtree,
                                       DWORD notifyFilter, LPDWORD bytesReturned, LPOVERLAPPED overlapped,
                                       LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine);
    virtual LPWSTR PathFindFileNameW(LPCWSTR path);
    virtual DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength);
    virtual DWORD SleepEx(DWORD milliseconds, BOOL alertable);
    virtual BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
    virtual BOOL CloseHandle(HANDLE handle);
    virtual HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
    virtual BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData);
    virtual BOOL FindClose(HANDLE find);
    virtual DWORD GetLastError();
    // The whole file through a wide input stream; false when it cannot be opened.
    virtual bool ReadFileToString(const std::wstring& path, std::wstring& content);
    // The text through a wide output stream (replacing the file); false when it cannot be opened.
    virtual bool WriteStringToFile(const std::wstring& path, const std::wstring& content);
};

}  // namespace Tarsel
