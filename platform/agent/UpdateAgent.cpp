/*
 * Implements the IVlUpdateAgent object on top of the registry store. Each method wraps its work in
 * shielded so exceptions become HRESULTs. It checks pointers and names first, then asks
 * scriptedResult for an override, and only then touches the store. Because validation comes first,
 * a call with bad arguments never uses up a "<method>.NextResult" value. The four request methods
 * go through recordedRequest, which writes a record of each request. The property methods read and
 * write values under the package's key, and list results come back as ';'-terminated BSTRs built
 * by joinList.
 */
#include "UpdateAgent.h"

#include <new>
#include <string>
#include <vector>

#include "Bstr.h"
#include "ServerState.h"
#include "Store.h"

namespace agentstandin {

namespace {

// Nothing thrown inside the object may cross the COM boundary.
template <class Work>
HRESULT shielded(Work&& work) noexcept {
    // bad_alloc becomes E_OUTOFMEMORY, and anything else becomes E_UNEXPECTED.
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// "a;b;" from {a, b}: the same shape as the app-ID lists the agent receives.
std::wstring joinList(const std::vector<std::wstring>& items) {
    // An empty vector gives an empty text, which becomes an empty BSTR rather than null.
    std::wstring list;
    for (const auto& item : items) {
        list += item;
        list += L';';
    }
    return list;
}

// Records an action with the result it returns; a failed record turns a success into that
// failure, since nobody could then see what was asked.
HRESULT recordAction(const wchar_t* method, const std::wstring& package, const std::wstring* appIdList,
                     HRESULT result) {
    const HRESULT recorded = appendRecord(method, package, appIdList, result);
    // For example, result S_OK with a record that fails with E_ACCESSDENIED returns
    // E_ACCESSDENIED. Result E_FAIL with a failed record still returns E_FAIL.
    return FAILED(recorded) && SUCCEEDED(result) ? recorded : result;
}

// The recorded requests: a valid package (and, for Install and Uninstall, a non-empty
// app-ID list), answered with `result` unless a result is scripted.
HRESULT recordedRequest(const wchar_t* method, BSTR package, const BSTR* appIdList, HRESULT result) noexcept {
    return shielded([&] {
        const std::wstring name = fromBstr(package);
        // The pointer, not the BSTR, tells whether a list is required: a null BSTR behind a
        // non-null pointer is an empty list and is refused.
        const std::wstring list = appIdList != nullptr ? fromBstr(*appIdList) : std::wstring();
        if (!isValidPackage(name) || (appIdList != nullptr && list.empty())) {
            return E_INVALIDARG;
        }
        // A scripted value replaces the default, successes included, and the record stores the
        // scripted value as the result returned.
        scriptedResult(method, result);
        return recordAction(method, name, appIdList != nullptr ? &list : nullptr, result);
    });
}

}  // namespace

UpdateAgent::UpdateAgent() {
    // Live agents keep serverInUse true and are what AgentLiveObjects reports.
    agentCreated();
}

UpdateAgent::~UpdateAgent() {
    agentDestroyed();
}

HRESULT UpdateAgent::create(REFIID riid, void** object) noexcept {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    auto* agent = new (std::nothrow) UpdateAgent();
    if (agent == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Any failure of this query leaves *object null, since QueryInterface clears it for unknown
    // interfaces.
    const HRESULT result = agent->QueryInterface(riid, object);
    agent->Release();
    return result;
}

HRESULT UpdateAgent::QueryInterface(REFIID riid, void** object) noexcept {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IVlUpdateAgent)) {
        *object = static_cast<IVlUpdateAgent*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG UpdateAgent::AddRef() noexcept {
    return ++references_;
}

ULONG UpdateAgent::Release() noexcept {
    const ULONG remaining = --references_;
    if (remaining == 0) {
        delete this;
    }
    return remaining;
}

HRESULT UpdateAgent::GetVersion(BSTR* version) noexcept {
    return shielded([&] {
        if (version == nullptr) {
            return E_POINTER;
        }
        *version = nullptr;
        HRESULT scripted = S_OK;
        // Any scripted value, success included, is returned as it stands, and no version text is
        // allocated.
        if (scriptedResult(L"GetVersion", scripted)) {
            return scripted;
        }
        // toBstr allocates a new BSTR that the caller must free; on allocation failure *version
        // stays null.
        return toBstr(kAgentVersion, version);
    });
}

HRESULT UpdateAgent::IsUpdateRunning(BSTR package, VARIANT_BOOL* running) noexcept {
    return shielded([&] {
        if (running == nullptr) {
            return E_POINTER;
        }
        *running = VARIANT_FALSE;
        // *running is set to VARIANT_FALSE before validation, so every failure path leaves a
        // defined value.
        if (!isValidPackage(fromBstr(package))) {
            return E_INVALIDARG;
        }
        HRESULT scripted = S_OK;
        if (scriptedResult(L"IsUpdateRunning", scripted)) {
            return scripted;
        }
        // The stand-in records update requests but never runs one.
        return S_OK;
    });
}

HRESULT UpdateAgent::CancelUpdate(BSTR package) noexcept {
    // The default S_FALSE is recorded unless a CancelUpdate result is scripted.
    return recordedRequest(L"CancelUpdate", package, nullptr, S_FALSE);  // nothing is ever running here
}

HRESULT UpdateAgent::CheckForUpdates(BSTR package, VARIANT_BOOL* available) noexcept {
    return shielded([&] {
        if (available == nullptr) {
            return E_POINTER;
        }
        *available = VARIANT_FALSE;
        if (!isValidPackage(fromBstr(package))) {
            return E_INVALIDARG;
        }
        HRESULT result = E_NOTIMPL;  // the stand-in has no update source to ask
        // Without a script the call fails with E_NOTIMPL. A scripted success still leaves
        // *available at VARIANT_FALSE.
        scriptedResult(L"CheckForUpdates", result);
        return result;
    });
}

HRESULT UpdateAgent::StartUpdate(BSTR package) noexcept {
    return recordedRequest(L"StartUpdate", package, nullptr, S_OK);
}

HRESULT UpdateAgent::GetPackages(BSTR* packages) noexcept {
    return shielded([&] {
        if (packages == nullptr) {
            return E_POINTER;
        }
        *packages = nullptr;
        HRESULT scripted = S_OK;
        if (scriptedResult(L"GetPackages", scripted)) {
            return scripted;
        }
        std::vector<std::wstring> names;
        const HRESULT listed = packageNames(names);
        // Two packages "a" and "b" give "a;b;"; a missing Properties key gives an empty BSTR with
        // S_OK.
        return FAILED(listed) ? listed : toBstr(joinList(names), packages);
    });
}

HRESULT UpdateAgent::RemoveProperty(BSTR package, BSTR name) noexcept {
    return shielded([&] {
        const std::wstring packageName = fromBstr(package);
        const std::wstring propertyName = fromBstr(name);
        if (!isValidPackage(packageName) || !isValidPropertyName(propertyName)) {
            return E_INVALIDARG;
        }
        HRESULT scripted = S_OK;
        if (scriptedResult(L"RemoveProperty", scripted)) {
            return scripted;
        }
        // S_FALSE when the package or the property had no value.
        return removeProperty(packageName, propertyName);
    });
}

HRESULT UpdateAgent::Uninstall(BSTR package, BSTR appIdList) noexcept {
    // The address of the parameter is passed, so the app-ID list is required and recorded even
    // when it is a null BSTR, which is then refused as empty.
    return recordedRequest(L"Uninstall", package, &appIdList, S_OK);
}

HRESULT UpdateAgent::Install(BSTR package, BSTR appIdList) noexcept {
    return recordedRequest(L"Install", package, &appIdList, S_OK);
}

HRESULT UpdateAgent::GetPropertyNames(BSTR package, BSTR* names) noexcept {
    return shielded([&] {
        if (names == nullptr) {
            return E_POINTER;
        }
        *names = nullptr;
        const std::wstring packageName = fromBstr(package);
        if (!isValidPackage(packageName)) {
            return E_INVALIDARG;
        }
        HRESULT scripted = S_OK;
        if (scriptedResult(L"GetPropertyNames", scripted)) {
            return scripted;
        }
        std::vector<std::wstring> list;
        const HRESULT listed = propertyNames(packageName, list);
        // Names come back in the registry's enumeration order, joined as "x;y;".
        return FAILED(listed) ? listed : toBstr(joinList(list), names);
    });
}

HRESULT UpdateAgent::ClearProperties(BSTR package) noexcept {
    return shielded([&] {
        const std::wstring packageName = fromBstr(package);
        if (!isValidPackage(packageName)) {
            return E_INVALIDARG;
        }
        HRESULT scripted = S_OK;
        if (scriptedResult(L"ClearProperties", scripted)) {
            return scripted;
        }
        // S_FALSE when the package had no properties.
        return clearProperties(packageName);
    });
}

HRESULT UpdateAgent::GetProperty(BSTR package, BSTR name, BSTR* value) noexcept {
    return shielded([&] {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = nullptr;
        const std::wstring packageName = fromBstr(package);
        const std::wstring propertyName = fromBstr(name);
        if (!isValidPackage(packageName) || !isValidPropertyName(propertyName)) {
            return E_INVALIDARG;
        }
        HRESULT scripted = S_OK;
        if (scriptedResult(L"GetProperty", scripted)) {
            return scripted;
        }
        std::wstring text;
        const HRESULT found = getProperty(packageName, propertyName, text);
        // Only S_OK returns a text; S_FALSE and failures leave *value null.
        return found == S_OK ? toBstr(text, value) : found;
    });
}

HRESULT UpdateAgent::SetProperty(BSTR package, BSTR name, BSTR value) noexcept {
    return shielded([&] {
        const std::wstring packageName = fromBstr(package);
        const std::wstring propertyName = fromBstr(name);
        if (!isValidPackage(packageName) || !isValidPropertyName(propertyName)) {
            return E_INVALIDARG;
        }
        HRESULT scripted = S_OK;
        if (scriptedResult(L"SetProperty", scripted)) {
            return scripted;
        }
        // value is not validated: a null BSTR stores an empty text, and embedded nulls are written
        // as they are.
        return setProperty(packageName, propertyName, fromBstr(value));
    });
}

}  // namespace agentstandin
