#pragma once
// Typed owners for the Windows handles the host holds: one template, one close function
// per handle type, so no handle is ever closed by hand.

#include <windows.h>
#include <wincrypt.h>

#include <utility>

namespace anvil {

template <class T, class Close, T Invalid = T()>
class UniqueResource {
  public:
    UniqueResource() noexcept = default;
    explicit UniqueResource(T value) noexcept : value_(value) {}
    ~UniqueResource() { reset(); }
    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;

    T get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != Invalid; }
    T release() noexcept { return std::exchange(value_, Invalid); }
    void reset(T value = Invalid) noexcept {
        const T old = std::exchange(value_, value);
        if (old != Invalid) {
            Close()(old);
        }
    }

  private:
    T value_ = Invalid;
};

struct FreeLibraryClose {
    void operator()(HMODULE module) const noexcept { ::FreeLibrary(module); }
};
struct HandleClose {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
struct CertStoreClose {
    void operator()(HCERTSTORE store) const noexcept { ::CertCloseStore(store, 0); }
};
struct LocalFreeClose {
    void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};

using UniqueLibrary = UniqueResource<HMODULE, FreeLibraryClose>;
using UniqueHandle = UniqueResource<HANDLE, HandleClose>;
using UniqueCertStore = UniqueResource<HCERTSTORE, CertStoreClose>;

// Binds an export of a loaded library to a typed function pointer; null when missing.
template <class Fn>
Fn bindExport(HMODULE module, const char* name) noexcept {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace anvil
