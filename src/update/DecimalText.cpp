/*
 * Converts text to a 32-bit integer and trims text, using only the classic white-space set.
 * toInt32 skips leading white space, takes at most one sign and reads digits into a 64-bit
 * magnitude up to the first non-digit, so " -42abc" gives -42 and trailing text is ignored.
 */
#include "update/DecimalText.h"

#include <limits>
#include <stdexcept>

namespace Tarsel::internal {

namespace {
bool isClassicSpace(wchar_t c) {
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}
}  // namespace

std::int32_t toInt32(const std::wstring& text) {
    std::size_t i = 0;
    while (i < text.size() && isClassicSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    const std::size_t firstDigit = i;
    // Accumulate the magnitude; one past INT32_MAX is the most a negative value can take.
    const std::int64_t limit =
        static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + (negative ? 1 : 0);
    std::int64_t magnitude = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        // Past the limit, the remaining digits are still consumed but no longer added, so a long
        // run of digits cannot overflow the 64-bit magnitude.
        if (!overflow) {
            magnitude = magnitude * 10 + (text[i] - L'0');
            overflow = magnitude > limit;
        }
    }
    if (i == firstDigit) {
        throw std::invalid_argument("invalid stoi argument");
    }
    if (overflow) {
        throw std::out_of_range("stoi argument out of range");
    }
    // For "-2147483648" the magnitude 2147483648 equals the limit rather than exceeding it, so the
    // 64-bit negation fits INT32_MIN.
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::wstring trimmed(const std::wstring& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isClassicSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isClassicSpace(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

}  // namespace Tarsel::internal
