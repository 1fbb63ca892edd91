/*
 * Both functions copy the va_list before using it, so the caller's list is left unconsumed.
 * formatWideV measures the result first and allocates once; formatWideInto writes into a fixed
 * buffer and cuts a longer result.
 */
#include "Logging/WideFormat.h"

#include <cstdio>
#include <cwchar>

namespace ETWLogging {

std::wstring formatWideV(const wchar_t* format, va_list args) {
    if (format == nullptr) {
        return {};
    }
    va_list measure;
    va_copy(measure, args);
    // _vscwprintf gives the length without the terminator, or a negative value for an invalid
    // format; a negative or zero length yields an empty string.
    const int length = _vscwprintf(format, measure);
    va_end(measure);
    if (length <= 0) {
        return {};
    }
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    va_list write;
    va_copy(write, args);
    // The string owns length + 1 characters (its terminator), so the full result fits.
    const int written = _vsnwprintf(&text[0], text.size() + 1, format, write);
    va_end(write);
    text.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
    return text;
}

std::size_t formatWideInto(wchar_t* buffer, std::size_t capacity, const wchar_t* format,
                           va_list args) noexcept {
    if (buffer == nullptr || capacity == 0) {
        return 0;
    }
    buffer[0] = L'\0';
    if (format == nullptr) {
        return 0;
    }
    va_list copy;
    va_copy(copy, args);
    // _vsnwprintf does not terminate a cut result and returns -1; terminate it here.
    const int written = _vsnwprintf(buffer, capacity - 1, format, copy);
    va_end(copy);
    // With capacity 4,160, at most 4,159 characters are written. A result of exactly 4,159
    // characters, or one that was cut, lands here, and index 4,159 takes the terminator.
    if (written < 0 || static_cast<std::size_t>(written) >= capacity - 1) {
        buffer[capacity - 1] = L'\0';
        return std::wcslen(buffer);
    }
    buffer[written] = L'\0';
    return static_cast<std::size_t>(written);
}

}  // namespace ETWLogging
