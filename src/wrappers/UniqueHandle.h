/*
 * Wraps system handles in one move-only owner whose close function and empty value come from a
 * traits type, and adds a scope guard for one-off cleanups. Each typed alias pairs a handle type
 * with its close call; only the file alias treats INVALID_HANDLE_VALUE rather than null as empty.
 */
#pragma once
// One RAII owner for every kind of system handle: UniqueHandle<Traits> closes its value
// with Traits::close unless it equals Traits::invalid(). Move-only; reset() and release() as in
// std::unique_ptr. The typed owners used by the trust code are declared here too.

#include <windows.h>
#include <wincrypt.h>

#include <utility>

namespace Plinth {

template <class Traits>
class UniqueHandle {
  public:
    using T = typename Traits::type;

    UniqueHandle() noexcept = default;
    explicit UniqueHandle(T value) noexcept : value_(value) {}
    ~UniqueHandle() { reset(); }
    // Moving leaves the source empty, so exactly one owner ever closes a given value.
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    T get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != Traits::invalid(); }
    T release() noexcept { return std::exchange(value_, Traits::invalid()); }
    // The new value is stored before the old one is closed, so the owner never holds a value that
    // has already been closed.
    void reset(T value = Traits::invalid()) noexcept {
        const T old = std::exchange(value_, value);
        if (old != Traits::invalid()) {
            Traits::close(old);
        }
    }
    // For out-parameters: frees the current value and hands out the slot.
    T* put() noexcept {
        reset();
        return &value_;
    }

  private:
    T value_ = Traits::invalid();
};

namespace detail {
// close_ is a template argument, so the close call is fixed at compile time and each owner stores
// only the handle.
template <class H, class Close, Close close_, bool InvalidIsMinusOne = false>
struct HandleTraits {
    using type = H;
    static type invalid() noexcept {
        // File handles from CreateFileW signal failure with INVALID_HANDLE_VALUE, which is why
        // UniqueFile sets this flag.
        if constexpr (InvalidIsMinusOne) {
            return INVALID_HANDLE_VALUE;
        } else {
            return type{};
        }
    }
    static void close(type value) noexcept { close_(value); }
};
inline void closeHandle(HANDLE h) noexcept {
    ::CloseHandle(h);
}
inline void closeKey(HKEY h) noexcept {
    ::RegCloseKey(h);
}
inline void freeLibrary(HMODULE h) noexcept {
    ::FreeLibrary(h);
}
inline void closeStore(HCERTSTORE h) noexcept {
    ::CertCloseStore(h, 0);
}
inline void closeMsg(HCRYPTMSG h) noexcept {
    ::CryptMsgClose(h);
}
inline void freeCert(PCCERT_CONTEXT c) noexcept {
    ::CertFreeCertificateContext(c);
}
inline void freeChain(PCCERT_CHAIN_CONTEXT c) noexcept {
    ::CertFreeCertificateChain(c);
}
}  // namespace detail

using UniqueFile =
    UniqueHandle<detail::HandleTraits<HANDLE, decltype(&detail::closeHandle), &detail::closeHandle, true>>;
using UniqueKey = UniqueHandle<detail::HandleTraits<HKEY, decltype(&detail::closeKey), &detail::closeKey>>;
using UniqueModule =
    UniqueHandle<detail::HandleTraits<HMODULE, decltype(&detail::freeLibrary), &detail::freeLibrary>>;
using UniqueCertStore =
    UniqueHandle<detail::HandleTraits<HCERTSTORE, decltype(&detail::closeStore), &detail::closeStore>>;
using UniqueCryptMsg =
    UniqueHandle<detail::HandleTraits<HCRYPTMSG, decltype(&detail::closeMsg), &detail::closeMsg>>;
using UniqueCertContext =
    UniqueHandle<detail::HandleTraits<PCCERT_CONTEXT, decltype(&detail::freeCert), &detail::freeCert>>;
using UniqueChainContext = UniqueHandle<
    detail::HandleTraits<PCCERT_CHAIN_CONTEXT, decltype(&detail::freeChain), &detail::freeChain>>;

// Runs a one-off cleanup at scope end unless dismissed.
template <class F>
class ScopeExit {
  public:
    explicit ScopeExit(F f) noexcept : f_(std::move(f)) {}
    // f_ runs inside a destructor, which is implicitly noexcept here, so an exception thrown from
    // it ends the program.
    ~ScopeExit() {
        if (active_) {
            f_();
        }
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    void dismiss() noexcept { active_ = false; }

  private:
    F f_;
    bool active_ = true;
};

// ScopeExit has no copy or move constructor; returning it works through guaranteed copy elision,
// and the result must be bound directly, as in auto guard = scopeExit(...).
template <class F>
ScopeExit<F> scopeExit(F f) noexcept {
    return ScopeExit<F>(std::move(f));
}

}  // namespace Plinth
