/*
 * Converts between a whole stream and a wide string as little-endian UTF-16. Reading gathers every
 * byte before decoding them in pairs, and writing builds the full byte image, byte order mark
 * first, before one write.
 */
#include "json/internal/Utf16File.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tarsel {
namespace internal {
namespace {

constexpr wchar_t kByteOrderMark = 0xFEFF;

}  // namespace

bool readUtf16File(std::FILE* stream, std::wstring& text) {
    if (stream == nullptr) {
        return false;
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[64 * 1024];
    for (;;) {
        const std::size_t read = std::fread(chunk, 1, sizeof(chunk), stream);
        bytes.insert(bytes.end(), chunk, chunk + read);
        // A short read means end of file or a read error; the ferror check below tells them apart.
        if (read < sizeof(chunk)) {
            break;
        }
    }
    if (std::ferror(stream) != 0 || bytes.size() % 2 != 0) {
        return false;
    }
    std::wstring decoded;
    decoded.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // Low byte first: the bytes 41 00 decode to the code unit 0x0041.
        decoded.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    // Only a mark at the very start is dropped; one later in the text stays.
    if (!decoded.empty() && decoded.front() == kByteOrderMark) {
        decoded.erase(0, 1);
    }
    text.swap(decoded);
    return true;
}

bool writeUtf16File(std::FILE* stream, const std::wstring& text) {
    if (stream == nullptr) {
        return false;
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(2 + text.size() * 2);
    bytes.push_back(0xFF);
    bytes.push_back(0xFE);
    for (const wchar_t unit : text) {
        const auto value = static_cast<unsigned>(static_cast<std::uint16_t>(unit));
        bytes.push_back(static_cast<unsigned char>(value & 0xFF));
        bytes.push_back(static_cast<unsigned char>(value >> 8));
    }
    // The stream is flushed even when the write fell short, and the result is true only when both
    // steps succeeded.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    return std::fflush(stream) == 0 && written;
}

}  // namespace internal
}  // namespace Tarsel
