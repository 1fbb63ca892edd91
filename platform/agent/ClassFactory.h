#pragma once
// The class object of the agent stand-in. One object answers IClassFactory and both agent
// factory interfaces, so its code (and the first entry of each of its method tables) lies in
// this module, where the verified instance creation looks for the publisher's signature.

#include <atomic>

#include <unknwn.h>

#include "update/IVlUpdateAgent.h"

namespace agentstandin {

class ClassFactory final : public IClassFactory, public IVlAgentClassFactory, public IVlAgentClassFactory2 {
  public:
    // A new class object's riid interface (one reference) in *object.
    static HRESULT create(REFIID riid, void** object) noexcept;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) noexcept override;
    ULONG STDMETHODCALLTYPE AddRef() noexcept override;
    ULONG STDMETHODCALLTYPE Release() noexcept override;

    // IClassFactory: no aggregation.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) noexcept override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) noexcept override;
    // IVlAgentClassFactory and IVlAgentClassFactory2.
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** object) noexcept override;

  private:
    ClassFactory();
    ~ClassFactory();

    std::atomic<ULONG> references_{1};
};

}  // namespace agentstandin
