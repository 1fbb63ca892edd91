// The exports of UpdateAgent.dll: the four in-proc server entry points and two helpers for
// tests (the live agent count and a reset of the stand-in's registry state).

#include <windows.h>
#include <olectl.h>

#include <string>
#include <vector>

#include "ClassFactory.h"
#include "Registry.h"
#include "ServerState.h"
#include "Store.h"

namespace {

using agentstandin::UniqueHKey;

constexpr wchar_t kClassDescription[] = L"Vantrel Update Agent (stand-in)";

std::wstring classKeyPath() {
    wchar_t clsid[40] = {};
    StringFromGUID2(CLSID_VlUpdateAgent, clsid, 40);
    return std::wstring(L"CLSID\\") + clsid;
}

// The full path of this DLL, however long.
LSTATUS modulePath(std::wstring& path) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(agentstandin::thisModule(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return static_cast<LSTATUS>(GetLastError());
        }
        if (length < buffer.size()) {
            path.assign(buffer.data(), length);
            return ERROR_SUCCESS;
        }
        if (buffer.size() >= 32768) {
            return ERROR_FILENAME_EXCED_RANGE;
        }
        buffer.resize(buffer.size() * 2);
    }
}

HRESULT registerServer() {
    std::wstring path;
    LSTATUS status = modulePath(path);
    UniqueHKey classKey;
    UniqueHKey serverKey;
    if (status == ERROR_SUCCESS) {
        status = agentstandin::createKey(HKEY_CLASSES_ROOT, classKeyPath(), KEY_WRITE, classKey);
    }
    if (status == ERROR_SUCCESS) {
        status = agentstandin::writeString(classKey.get(), nullptr, kClassDescription);
    }
    if (status == ERROR_SUCCESS) {
        status = agentstandin::createKey(classKey.get(), L"InprocServer32", KEY_WRITE, serverKey);
    }
    if (status == ERROR_SUCCESS) {
        status = agentstandin::writeString(serverKey.get(), nullptr, path);
    }
    if (status == ERROR_SUCCESS) {
        status = agentstandin::writeString(serverKey.get(), L"ThreadingModel", L"Both");
    }
    return HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
}

// Removes the class registration only when it names this file: unregistering the stand-in
// must not take away another server registered for the same class.
HRESULT unregisterServer() {
    const std::wstring key = classKeyPath();
    UniqueHKey serverKey;
    LSTATUS status =
        agentstandin::openKey(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", KEY_QUERY_VALUE, serverKey);
    if (agentstandin::isNotFound(status)) {
        return S_OK;
    }
    std::wstring registered;
    if (status == ERROR_SUCCESS) {
        status = agentstandin::readString(serverKey.get(), nullptr, registered);
    }
    std::wstring path;
    if (status == ERROR_SUCCESS) {
        status = modulePath(path);
    }
    if (status != ERROR_SUCCESS && !agentstandin::isNotFound(status)) {
        return HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
    }
    if (status == ERROR_SUCCESS &&
        CompareStringOrdinal(registered.c_str(), -1, path.c_str(), -1, TRUE) != CSTR_EQUAL) {
        return S_FALSE;
    }
    serverKey.reset();
    status = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    if (status == ERROR_SUCCESS || agentstandin::isNotFound(status)) {
        status = RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
    }
    return agentstandin::isNotFound(status) ? S_OK : HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
}

template <class Work>
HRESULT shielded(Work&& work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        agentstandin::setThisModule(instance);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return shielded([&] {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (!IsEqualCLSID(rclsid, CLSID_VlUpdateAgent)) {
            return CLASS_E_CLASSNOTAVAILABLE;
        }
        HRESULT scripted = S_OK;
        // Only failures can be scripted here: a success must come with a class object.
        if (agentstandin::scriptedResult(L"ClassObject", scripted) && FAILED(scripted)) {
            return scripted;
        }
        return agentstandin::ClassFactory::create(riid, ppv);
    });
}

STDAPI DllCanUnloadNow() {
    return agentstandin::serverInUse() ? S_FALSE : S_OK;
}

STDAPI DllRegisterServer() {
    return shielded([] { return registerServer(); });
}

STDAPI DllUnregisterServer() {
    return shielded([] { return unregisterServer(); });
}

// The number of agent objects alive in this process.
extern "C" LONG WINAPI AgentLiveObjects() {
    return agentstandin::liveAgents();
}

// Removes the current root (properties, records, control values): S_OK, or S_FALSE when there
// was nothing to remove.
extern "C" HRESULT WINAPI AgentResetStore() {
    return shielded([] { return agentstandin::resetStore(); });
}
