#pragma once
// The agent stand-in's COM object. It keeps no state of its own beyond its reference count:
// properties, records and scripted results live in the registry (Store.h), so a value set
// through one object, thread or process is seen by the next. Free-threaded (ThreadingModel
// "Both"); every method validates its arguments first, honours a scripted result for its name
// (README.md) and never lets an exception out.

#include <atomic>

#include "update/IVlUpdateAgent.h"

namespace agentstandin {

class UpdateAgent final : public IVlUpdateAgent {
  public:
    // Creates an object and returns its riid interface (one reference) in *object.
    static HRESULT create(REFIID riid, void** object) noexcept;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) noexcept override;
    ULONG STDMETHODCALLTYPE AddRef() noexcept override;
    ULONG STDMETHODCALLTYPE Release() noexcept override;

    HRESULT STDMETHODCALLTYPE GetVersion(BSTR* version) noexcept override;
    HRESULT STDMETHODCALLTYPE IsUpdateRunning(BSTR package, VARIANT_BOOL* running) noexcept override;
    HRESULT STDMETHODCALLTYPE CancelUpdate(BSTR package) noexcept override;
    HRESULT STDMETHODCALLTYPE CheckForUpdates(BSTR package, VARIANT_BOOL* available) noexcept override;
    HRESULT STDMETHODCALLTYPE StartUpdate(BSTR package) noexcept override;
    HRESULT STDMETHODCALLTYPE GetPackages(BSTR* packages) noexcept override;
    HRESULT STDMETHODCALLTYPE RemoveProperty(BSTR package, BSTR name) noexcept override;
    HRESULT STDMETHODCALLTYPE Uninstall(BSTR package, BSTR appIdList) noexcept override;
    HRESULT STDMETHODCALLTYPE Install(BSTR package, BSTR appIdList) noexcept override;
    HRESULT STDMETHODCALLTYPE GetPropertyNames(BSTR package, BSTR* names) noexcept override;
    HRESULT STDMETHODCALLTYPE ClearProperties(BSTR package) noexcept override;
    HRESULT STDMETHODCALLTYPE GetProperty(BSTR package, BSTR name, BSTR* value) noexcept override;
    HRESULT STDMETHODCALLTYPE SetProperty(BSTR package, BSTR name, BSTR value) noexcept override;

  private:
    UpdateAgent();
    ~UpdateAgent();

    std::atomic<ULONG> references_{1};
};

// The version text GetVersion reports.
inline constexpr wchar_t kAgentVersion[] = L"1.0.0";

}  // namespace agentstandin
