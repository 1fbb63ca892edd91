#pragma once
// Text to number the way the stored automatic-update setting has always been read:
// leading white space and a sign are allowed and the conversion stops at the first
// character that is not a digit.

#include <cstdint>
#include <string>

namespace Tarsel::internal {

// Throws std::invalid_argument("invalid stoi argument") when there is no digit and
// std::out_of_range("stoi argument out of range") when the value does not fit.
std::int32_t toInt32(const std::wstring& text);

// Trims the classic-locale white space (space, tab, line breaks, vertical tab, form feed)
// from both ends.
std::wstring trimmed(const std::wstring& text);

}  // namespace Tarsel::internal
