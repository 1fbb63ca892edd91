/*
 * Implements the COM class object for CLSID_VlUpdateAgent, which Exports.cpp hands out from
 * DllGetClassObject through create. One object answers IClassFactory and both agent factory
 * interfaces. Both CreateInstance overloads end in UpdateAgent::create. The constructor and
 * destructor keep the process-wide class-object count that DllCanUnloadNow reads. A
 * "CreateInstance" control value in the store can make creation fail before any agent is built.
 */
#include "ClassFactory.h"

#include <new>

#include "ServerState.h"
#include "Store.h"
#include "UpdateAgent.h"

namespace agentstandin {

ClassFactory::ClassFactory() {
    // While this count is non-zero, serverInUse reports the module busy, so DllCanUnloadNow
    // answers S_FALSE.
    factoryCreated();
}

ClassFactory::~ClassFactory() {
    factoryDestroyed();
}

HRESULT ClassFactory::create(REFIID riid, void** object) noexcept {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    // The new object starts with one reference (references_ is initialised to 1).
    auto* factory = new (std::nothrow) ClassFactory();
    if (factory == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT result = factory->QueryInterface(riid, object);
    // This drops the construction reference. After a successful query only the caller's reference
    // remains; after a failed one the count reaches zero and the object is deleted.
    factory->Release();
    return result;
}

HRESULT ClassFactory::QueryInterface(REFIID riid, void** object) noexcept {
    if (object == nullptr) {
        return E_POINTER;
    }
    // IUnknown is answered with the IClassFactory pointer, so every request for IUnknown gives the
    // same address.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *object = static_cast<IClassFactory*>(this);
    } else if (IsEqualIID(riid, IID_IVlAgentClassFactory)) {
        *object = static_cast<IVlAgentClassFactory*>(this);
    } else if (IsEqualIID(riid, IID_IVlAgentClassFactory2)) {
        *object = static_cast<IVlAgentClassFactory2*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG ClassFactory::AddRef() noexcept {
    return ++references_;
}

ULONG ClassFactory::Release() noexcept {
    const ULONG remaining = --references_;
    if (remaining == 0) {
        delete this;
    }
    return remaining;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) noexcept {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    // Aggregation is refused before any object is built, so *object stays null.
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    return CreateInstance(riid, object);
}

HRESULT ClassFactory::CreateInstance(REFIID riid, void** object) noexcept {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    // scriptedResult builds strings and may throw; any exception becomes E_OUTOFMEMORY, since
    // nothing may leave a noexcept COM method.
    try {
        HRESULT scripted = S_OK;
        // A scripted success without an object would break the caller's contract: failures only.
        if (scriptedResult(L"CreateInstance", scripted) && FAILED(scripted)) {
            return scripted;
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return UpdateAgent::create(riid, object);
}

HRESULT ClassFactory::LockServer(BOOL lock) noexcept {
    // Unlocking when no lock is held leaves the count at zero rather than going negative, because
    // lockServer stops at zero.
    lockServer(lock != FALSE);
    return S_OK;
}

}  // namespace agentstandin
