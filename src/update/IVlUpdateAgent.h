#pragma once
// The platform's update agent as a COM interface, and the identifiers of its class and of the
// class-factory interfaces that the verified instance creation asks for.
//
// Contract of the four methods the update module calls (slots counted from 0, IUnknown in 0-2):
//   7  StartUpdate(package)            negative: failure; any success code (S_FALSE too): started
//   11 Install(package, appIdList)     negative: failure; S_FALSE: another instance of the update
//                                      manager is running; other success codes: accepted
//   14 GetProperty(package, name, out) only S_OK means found; *value is then a new BSTR that the
//                                      caller frees; any other result means no value (*value null)
//   15 SetProperty(package, name, v)   only S_OK means stored
// The other slots are the agent's own queries and actions; an agent may answer E_NOTIMPL for one
// that has no meaning to it. All texts are BSTRs; a null BSTR counts as an empty text.
//
// The identifiers are inline constexpr values, so every module that includes this header shares
// one definition without a separate GUID object file.

#include <objbase.h>
#include <oleauto.h>

// {DA32C9C5-1147-402A-A127-E0E169E9E9B4}
inline constexpr CLSID CLSID_VlUpdateAgent = {
    0xDA32C9C5, 0x1147, 0x402A, {0xA1, 0x27, 0xE0, 0xE1, 0x69, 0xE9, 0xE9, 0xB4}};

// {3BFC1A9F-B39C-4B72-A121-42B0AE000374}
inline constexpr IID IID_IVlUpdateAgent = {
    0x3BFC1A9F, 0xB39C, 0x4B72, {0xA1, 0x21, 0x42, 0xB0, 0xAE, 0x00, 0x03, 0x74}};

// The class-factory interfaces, in the order the verified creation tries them.
// {FD542581-722E-45BE-BED4-62A1BE46AF03}
inline constexpr IID IID_IVlAgentClassFactory = {
    0xFD542581, 0x722E, 0x45BE, {0xBE, 0xD4, 0x62, 0xA1, 0xBE, 0x46, 0xAF, 0x03}};
// {6058502E-6069-43F4-B733-128649A20BD5}
inline constexpr IID IID_IVlAgentClassFactory2 = {
    0x6058502E, 0x6069, 0x43F4, {0xB7, 0x33, 0x12, 0x86, 0x49, 0xA2, 0x0B, 0xD5}};

// A class factory without aggregation: slot 3 creates an object and returns the asked-for
// interface of it (one reference for the caller).
class IVlAgentClassFactory : public IUnknown {
  public:
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** object) = 0;

  protected:
    ~IVlAgentClassFactory() = default;
};

// The second factory interface: same shape, asked for when the first one is not offered.
class IVlAgentClassFactory2 : public IUnknown {
  public:
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** object) = 0;

  protected:
    ~IVlAgentClassFactory2() = default;
};

class IVlUpdateAgent : public IUnknown {
  public:
    // 3: the agent's version text (new BSTR for the caller).
    virtual HRESULT STDMETHODCALLTYPE GetVersion(BSTR* version) = 0;
    // 4: whether an update of the package is running now.
    virtual HRESULT STDMETHODCALLTYPE IsUpdateRunning(BSTR package, VARIANT_BOOL* running) = 0;
    // 5: stops a running update of the package; S_FALSE when none was running.
    virtual HRESULT STDMETHODCALLTYPE CancelUpdate(BSTR package) = 0;
    // 6: asks the update source whether the package has updates waiting.
    virtual HRESULT STDMETHODCALLTYPE CheckForUpdates(BSTR package, VARIANT_BOOL* available) = 0;
    // 7: starts an update of the package.
    virtual HRESULT STDMETHODCALLTYPE StartUpdate(BSTR package) = 0;
    // 8: the packages that hold properties, each followed by ";" (new BSTR; empty when none).
    virtual HRESULT STDMETHODCALLTYPE GetPackages(BSTR* packages) = 0;
    // 9: removes one property; S_FALSE when it had no value.
    virtual HRESULT STDMETHODCALLTYPE RemoveProperty(BSTR package, BSTR name) = 0;
    // 10: removes the products of an app-ID list ("id;id;...").
    virtual HRESULT STDMETHODCALLTYPE Uninstall(BSTR package, BSTR appIdList) = 0;
    // 11: installs the products of an app-ID list ("id;id;...").
    virtual HRESULT STDMETHODCALLTYPE Install(BSTR package, BSTR appIdList) = 0;
    // 12: the names of the package's properties, each followed by ";" (new BSTR; empty when none).
    virtual HRESULT STDMETHODCALLTYPE GetPropertyNames(BSTR package, BSTR* names) = 0;
    // 13: removes every property of the package; S_FALSE when it had none.
    virtual HRESULT STDMETHODCALLTYPE ClearProperties(BSTR package) = 0;
    // 14: reads a property (see the contract above).
    virtual HRESULT STDMETHODCALLTYPE GetProperty(BSTR package, BSTR name, BSTR* value) = 0;
    // 15: stores a property.
    virtual HRESULT STDMETHODCALLTYPE SetProperty(BSTR package, BSTR name, BSTR value) = 0;

  protected:
    ~IVlUpdateAgent() = default;
};
