/*
 * Owns a single BSTR: the constructor copies the text with its explicit length, move assignment
 * frees the old string before taking the other's, and reset nulls the pointer after freeing it.
 */
#include "update/ComString.h"

namespace Tarsel {

ComString::ComString(const std::wstring& text)
    : value_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
    if (value_ == nullptr) {
        throw ComError(E_OUTOFMEMORY);
    }
}

ComString& ComString::operator=(ComString&& other) noexcept {
    // A self-move would otherwise free the very string it is about to keep.
    if (this != &other) {
        reset();
        value_ = other.value_;
        other.value_ = nullptr;
    }
    return *this;
}

std::wstring ComString::text() const {
    return value_ == nullptr ? std::wstring() : std::wstring(value_, SysStringLen(value_));
}

void ComString::reset() noexcept {
    if (value_ != nullptr) {
        SysFreeString(value_);
        value_ = nullptr;
    }
}

}  // namespace Tarsel
