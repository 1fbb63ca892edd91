#pragma once
// printf-style formatting of wide texts with the MSVC rules ("%s" and "%ls" take wide
// strings, "%hs" narrow ones), shared by the log front end and the back ends.

#include <cstdarg>
#include <cstddef>
#include <string>

namespace ETWLogging {

// Formats into a growable string. An invalid format yields an empty text.
std::wstring formatWideV(const wchar_t* format, va_list args);

// Formats into buffer[capacity], cutting a longer result; always terminates.
// Returns the number of characters written, without the terminator.
std::size_t formatWideInto(wchar_t* buffer, std::size_t capacity, const wchar_t* format,
                           va_list args) noexcept;

}  // namespace ETWLogging
