#pragma once
// What JSONParser and JSONFormatter share: the RapidJSON types (UTF-16 document over the
// memory-pool allocator), the depth-safe parse, the compact writer and the member rules.
// Private to src/json; nothing here may reach a public header.

#include "json/internal/RapidJsonConfig.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <string>

namespace Tarsel {
namespace internal {

using JsonEncoding = rapidjson::UTF16<wchar_t>;
using JsonDocumentType = rapidjson::GenericDocument<JsonEncoding>;
using JsonValueType = JsonDocumentType::ValueType;
using JsonAllocator = JsonDocumentType::AllocatorType;

// The opaque holders the public headers forward-declare.
struct JsonDocument {
    // The memory pool starts in a block inside the holder and grows in blocks of about
    // 1 KB. Most documents are small message payloads, and a formatter reading a reply holds
    // one document per list entry. RapidJSON's default 64 KB blocks make every document cost
    // a large allocation, and under Wine's heap any allocation above roughly 1.1 KB is
    // dozens of times slower than a small one; the holder itself stays below that size too.
    static constexpr std::size_t kInlineSize = 768;
    static constexpr std::size_t kChunkSize = 1000;  // plus RapidJSON's block header: 1 KB

    JsonDocument() : allocator(inlineBlock, sizeof(inlineBlock), kChunkSize), document(&allocator) {}
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;

    alignas(16) unsigned char inlineBlock[kInlineSize];
    JsonAllocator allocator;  // after the block it starts in, before the document using it
    JsonDocumentType document;
};

struct JsonValue {
    JsonValueType value;
};

// Parses the NUL-terminated `text` with the language of the default parse flags (one value,
// nothing but white space around it; no comments, no trailing commas), numbers read to full
// precision, into `out`, whose memory comes from `allocator`. False, with `out` untouched,
// when the text is not JSON or nests deeper than kJsonMaxNestingDepth.
bool parseJson(const wchar_t* text, JsonAllocator& allocator, JsonValueType& out);
// As above for exactly `length` code units; a NUL inside them fails the parse.
bool parseJsonExact(const wchar_t* text, std::size_t length, JsonAllocator& allocator, JsonValueType& out);

// A deep copy of `source` (any value) made with memory from `allocator`.
JsonValueType copyJson(const JsonValueType& source, JsonAllocator& allocator);

// The compact JSON text of a value: no white space, members in order, standard escapes,
// doubles in the shortest form that reads back the same.
std::wstring writeJson(const JsonValueType& value);

// The member `key` (exact code units) of an object, or null; null too when `object` is not
// an object.
const JsonValueType* findMember(const JsonValueType& object, const wchar_t* key, std::size_t length);
JsonValueType* findMember(JsonValueType& object, const wchar_t* key, std::size_t length);

// The replace-or-append step behind every setter: a member of that name is removed (the last
// member moves into its place), then name/value are appended. Both are moved in and must be
// allocated from `allocator`. `object` must be an object.
void replaceMember(JsonValueType& object, JsonValueType& name, JsonValueType& value,
                   JsonAllocator& allocator);

// A string value holding a copy of `length` code units.
JsonValueType makeString(const wchar_t* text, std::size_t length, JsonAllocator& allocator);

// The length of a string value's text up to its first NUL.
std::size_t lengthToNul(const JsonValueType& string);

}  // namespace internal
}  // namespace Tarsel
