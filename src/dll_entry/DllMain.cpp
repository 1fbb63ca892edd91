// Entry point of UpdateModule.dll: stores the logger setup while the library loads. The
// logger itself is made by the first log call.

#include <windows.h>

#include "Logging/LoggerSetup.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        ETWLogging::SetLoggerSetup(nullptr, L"UpdateModule", instance, nullptr, 0);
    }
    return TRUE;
}
