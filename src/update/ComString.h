#pragma once
// Owned COM strings (BSTR): one allocation per text handed to a COM call, freed when the
// owner goes, on every path.

#include <windows.h>
#include <oleauto.h>

#include <stdexcept>
#include <string>

namespace Tarsel {

// A COM call's failure carried as an exception (allocation of a COM string).
class ComError : public std::runtime_error {
  public:
    explicit ComError(HRESULT hr) : std::runtime_error("COM error"), hr_(hr) {}
    HRESULT hr() const noexcept { return hr_; }

  private:
    HRESULT hr_;
};

class ComString {
  public:
    ComString() noexcept = default;
    // Copies text into a new COM string; throws ComError(E_OUTOFMEMORY) when it cannot.
    explicit ComString(const std::wstring& text);
    ~ComString() { reset(); }
    ComString(const ComString&) = delete;
    ComString& operator=(const ComString&) = delete;
    ComString(ComString&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
    ComString& operator=(ComString&& other) noexcept;

    BSTR get() const noexcept { return value_; }
    // For out parameters: frees the current string and hands out the slot.
    BSTR* put() noexcept {
        reset();
        return &value_;
    }
    // The text (empty for a null string).
    std::wstring text() const;
    void reset() noexcept;

  private:
    BSTR value_ = nullptr;
};

}  // namespace Tarsel
