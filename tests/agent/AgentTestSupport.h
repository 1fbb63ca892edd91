#pragma once
// Helpers for the agent stand-in tests: COM and BSTR owners, calls through raw method-table
// slots, the built UpdateAgent.dll and its exports, and a private registry root per test.

#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "update/IVlUpdateAgent.h"

namespace agenttest {

class Bstr {
  public:
    Bstr() = default;
    explicit Bstr(const std::wstring& text)
        : value_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Bstr() { SysFreeString(value_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;

    BSTR get() const { return value_; }
    BSTR* put() {
        SysFreeString(value_);
        value_ = nullptr;
        return &value_;
    }
    std::wstring text() const {
        return value_ == nullptr ? std::wstring() : std::wstring(value_, SysStringLen(value_));
    }

  private:
    BSTR value_ = nullptr;
};

// Owns one reference on a COM interface.
template <class T>
class ComRef {
  public:
    ComRef() = default;
    ~ComRef() { reset(); }
    ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    void** put() {
        reset();
        return reinterpret_cast<void**>(&object_);
    }
    void reset() {
        if (object_ != nullptr) {
            std::exchange(object_, nullptr)->Release();
        }
    }

  private:
    T* object_ = nullptr;
};

// Calls method number `slot` of a COM object's table, bypassing the C++ declaration, so a
// test sees exactly what a caller that knows only the slot numbers sees.
template <class... Args>
HRESULT callSlot(void* object, std::size_t slot, Args... args) {
    using Method = HRESULT(STDMETHODCALLTYPE*)(void*, Args...);
    void* const* table = *static_cast<void* const* const*>(object);
    return reinterpret_cast<Method>(table[slot])(object, args...);
}

// The module that holds the first entry of a COM object's method table.
inline HMODULE moduleOfFirstMethod(void* object) {
    void* const* table = *static_cast<void* const* const*>(object);
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCWSTR>(table[0]), &module);
    return module;
}

// The folder of the test executable (the build's bin folder), with a trailing backslash.
std::wstring binFolder();
inline std::wstring serverPath() {
    return binFolder() + L"UpdateAgent.dll";
}

// UpdateAgent.dll loaded from a given file, with its exports bound.
class ServerDll {
  public:
    explicit ServerDll(const std::wstring& path);
    ~ServerDll();
    ServerDll(const ServerDll&) = delete;
    ServerDll& operator=(const ServerDll&) = delete;

    bool loaded() const;
    HMODULE handle() const { return module_; }

    HRESULT(STDAPICALLTYPE* getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(STDAPICALLTYPE* canUnloadNow)() = nullptr;
    HRESULT(STDAPICALLTYPE* registerServer)() = nullptr;
    HRESULT(STDAPICALLTYPE* unregisterServer)() = nullptr;
    LONG(WINAPI* liveObjects)() = nullptr;
    HRESULT(WINAPI* resetStore)() = nullptr;

  private:
    HMODULE module_ = nullptr;
};

// One entry of the stand-in's request record.
struct Record {
    std::wstring method;
    std::wstring package;
    std::wstring appIdList;
    bool hasAppIdList = false;
    DWORD result = 0;
};

// A test with a multithreaded apartment, the server loaded and registered, and a private
// stand-in root (removed afterwards, along with the registration).
class AgentTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // <root>\Control values.
    void setControl(const std::wstring& name, DWORD value) const;
    bool controlExists(const std::wstring& name) const;
    std::vector<Record> records() const;
    // The stored REG_SZ property as the registry holds it; false when missing.
    bool storedProperty(const std::wstring& package, const std::wstring& name, std::wstring& value) const;

    ComRef<IVlUpdateAgent> createAgent() const;

    std::wstring root_;
    std::unique_ptr<ServerDll> server_;

  private:
    bool comInitialised_ = false;
};

// A registry string read, for checks; false when the value or key is missing.
bool readRegString(HKEY parent, const std::wstring& path, const wchar_t* name, std::wstring& value);

}  // namespace agenttest
