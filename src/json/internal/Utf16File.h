#pragma once
// Reading and writing JSON text as UTF-16LE files through standard I/O streams.

#include <cstdio>
#include <string>

namespace Tarsel {
namespace internal {

// Reads the open stream to its end into `text`, dropping a leading byte order mark.
// False on a read error or an odd number of bytes.
bool readUtf16File(std::FILE* stream, std::wstring& text);

// Writes the bytes FF FE, then `text` as UTF-16LE, and flushes the stream.
bool writeUtf16File(std::FILE* stream, const std::wstring& text);

}  // namespace internal
}  // namespace Tarsel
