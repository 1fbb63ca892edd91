/*
 * Implements the JSONParser handle with rapidjson values stored in a shared
 * internal::JsonDocument, using the unnamed-namespace helpers for the common steps. Readers go
 * from memberOf through readMember, and then readScalar or readArray, to a `take` lambda that
 * checks the value's kind and writes `out` only on a match. Writers build a value from the
 * document's allocator and pass it to the free setMember, which first forces an object root
 * through objectRoot and then replaces or appends the member. The parse paths parse into a
 * temporary value from the same allocator and assign it to the root only on success, so the old
 * content survives a failure. Most entry points run inside shielded or shieldedVoid; toString has
 * its own try/catch.
 */
#include "json/internal/RapidJsonConfig.h"
#include "json/JSONParser.h"

#include <cmath>
#include <cwchar>
#include <utility>

#include "json/internal/JsonDocument.h"
#include "json/internal/Shield.h"
#include "json/internal/Utf16File.h"

namespace Tarsel {

using internal::JsonAllocator;
using internal::JsonDocumentType;
using internal::JsonValueType;
using internal::shielded;
using internal::shieldedVoid;

namespace {

// A null key yields null, so every reader fails on it. Otherwise the key is measured with wcslen,
// so it ends at its first NUL.
const JsonValueType* memberOf(const JsonValueType& root, const wchar_t* key) {
    return key == nullptr ? nullptr : internal::findMember(root, key, std::wcslen(key));
}

// Reads the member `key` through `take`, which writes `out` only when the value has the
// kind it wants.
template <typename T, typename Take>
bool readMember(const JsonValueType& root, const wchar_t* key, T& out, Take take) noexcept {
    // `take` runs only when the member exists, so an absent key returns false and leaves `out` as
    // it was.
    return shielded([&] {
        const JsonValueType* value = memberOf(root, key);
        return value != nullptr && take(*value, out);
    });
}

// A scalar member read only when it has the kind the reader asks for.
template <typename T, bool (JsonValueType::*IsKind)() const, T (JsonValueType::*Get)() const>
bool readScalar(const JsonValueType& root, const wchar_t* key, T& out) noexcept {
    // The kind test picks which numbers fit. For example, a member holding 3000000000 fails IsInt,
    // so getInt returns false, while IsInt64 and IsUint64 accept it. A member read as 1.5 passes
    // only IsDouble.
    return readMember(root, key, out, [](const JsonValueType& value, T& result) {
        if (!(value.*IsKind)()) {
            return false;
        }
        result = (value.*Get)();
        return true;
    });
}

// A fresh document holds null, and a parse may leave an array or a scalar at the root. Either is
// replaced by an empty object, so the first write after parse("[1,2]") discards the array.
JsonValueType& objectRoot(JsonDocumentType& document) {
    if (!document.IsObject()) {
        document.SetObject();
    }
    return document;
}

// The setter step: the root becomes an object, then `key` is replaced or appended.
void setMember(JsonDocumentType& document, const wchar_t* key, JsonValueType& value) {
    JsonAllocator& allocator = document.GetAllocator();
    JsonValueType& root = objectRoot(document);
    JsonValueType name = internal::makeString(key, std::wcslen(key), allocator);
    internal::replaceMember(root, name, value, allocator);
}

// Sets a number or boolean member; a null key is ignored.
template <typename T>
void writeScalar(JsonDocumentType& document, const wchar_t* key, T value) noexcept {
    // The rapidjson constructor chosen by T fixes the stored kind: bool, int, unsigned, int64 or
    // uint64. That kind decides which readers answer later.
    shieldedVoid([&] {
        if (key != nullptr) {
            JsonValueType json(value);
            setMember(document, key, json);
        }
    });
}

// The callers check that `text` is not null. wcslen cuts both the key and the text at their first
// NUL.
void setStringMember(JsonDocumentType& document, const wchar_t* key, const wchar_t* text) {
    JsonValueType value = internal::makeString(text, std::wcslen(text), document.GetAllocator());
    setMember(document, key, value);
}

// A text that does not parse returns before setMember is reached. The document stays unchanged,
// and a non-object root is not turned into an object.
void setParsedMember(JsonDocumentType& document, const wchar_t* key, const wchar_t* json) {
    JsonValueType value;
    if (internal::parseJson(json, document.GetAllocator(), value)) {
        setMember(document, key, value);
    }
}

// The array under `key`, added empty when there is none; null when `key` holds something
// else, which is refused.
JsonValueType* arrayMember(JsonDocumentType& document, const wchar_t* key) {
    // objectRoot runs before the lookup, so a non-object root becomes {} even here. A key absent
    // from it then gets a new empty array.
    JsonAllocator& allocator = document.GetAllocator();
    JsonValueType& root = objectRoot(document);
    const std::size_t length = std::wcslen(key);
    if (JsonValueType* existing = internal::findMember(root, key, length)) {
        return existing->IsArray() ? existing : nullptr;
    }
    JsonValueType name = internal::makeString(key, length, allocator);
    JsonValueType array(rapidjson::kArrayType);
    root.AddMember(name, array, allocator);
    // AddMember appends, so the last member is the array just added. The pointer is valid only
    // until the root's member list changes again.
    return &root.MemberEnd()[-1].value;
}

// Appends each element (or its member `memberName`) of the array `key` through `take`.
template <typename T, typename Take>
bool readArray(const JsonValueType& root, const wchar_t* key, std::vector<T>& out, const wchar_t* memberName,
               Take take) noexcept {
    // A missing key or a non-array member fails at once. Elements already appended stay in `out`
    // when a later element fails.
    return shielded([&] {
        const JsonValueType* array = memberOf(root, key);
        if (array == nullptr || !array->IsArray()) {
            return false;
        }
        // An empty or null memberName means the elements themselves are read. For example, with
        // memberName "id", [{"id":"a"},{"id":"b"}] appends "a" and "b", and [{"id":"a"},5] appends
        // "a" and then returns false.
        const bool byMember = memberName != nullptr && *memberName != L'\0';
        const std::size_t memberLength = byMember ? std::wcslen(memberName) : 0;
        for (const JsonValueType& element : array->GetArray()) {
            // findMember answers null for an element that is not an object.
            const JsonValueType* item =
                byMember ? internal::findMember(element, memberName, memberLength) : &element;
            if (item == nullptr || !take(*item, out)) {
                return false;
            }
        }
        return true;
    });
}

// The copy uses the length that lengthToNul gives. Per the header, a stored string with an
// embedded NUL is cut there.
std::wstring textToNul(const JsonValueType& string) {
    return std::wstring(string.GetString(), internal::lengthToNul(string));
}

}  // namespace

// The implicit copy operations copy the shared_ptr, so copies of a parser read and write the same
// document.
JSONParser::JSONParser() : document_(std::make_shared<internal::JsonDocument>()) {}

JSONParser::~JSONParser() = default;

bool JSONParser::parse(const std::wstring& text) noexcept {
    return parse(text.c_str());
}

bool JSONParser::parse(const wchar_t* text) noexcept {
    // A null text fails before the document is touched.
    return shielded([&] {
        if (text == nullptr) {
            return false;
        }
        JsonDocumentType& document = document_->document;
        JsonValueType parsed;
        if (!internal::parseJson(text, document.GetAllocator(), parsed)) {
            return false;
        }
        // Assigning through the value base moves the parsed value into the root. The document's
        // allocator is kept, so the pool that `parsed` came from stays valid.
        static_cast<JsonValueType&>(document) = parsed;
        return true;
    });
}

bool JSONParser::parseFile(FILE* stream) noexcept {
    // The whole stream is read into memory first. A read failure leaves the content unchanged.
    return shielded([&] {
        std::wstring text;
        if (!internal::readUtf16File(stream, text)) {
            return false;
        }
        JsonDocumentType& document = document_->document;
        JsonValueType parsed;
        // The length is passed explicitly, so the text is not cut at an embedded NUL as in
        // parse(const wchar_t*).
        if (!internal::parseJsonExact(text.data(), text.size(), document.GetAllocator(), parsed)) {
            return false;
        }
        static_cast<JsonValueType&>(document) = parsed;
        return true;
    });
}

std::wstring JSONParser::toString() const noexcept {
    // An empty result means that writing failed, which is distinct from the "null" of a fresh
    // parser.
    try {
        return internal::writeJson(document_->document);
    } catch (...) {
        return std::wstring();
    }
}

void JSONParser::writeFile(FILE* stream) const noexcept {
    // The text is built in full before writeUtf16File receives the stream.
    shieldedVoid([&] { internal::writeUtf16File(stream, internal::writeJson(document_->document)); });
}

bool JSONParser::getBool(const std::wstring& key, bool& out) const noexcept {
    return getBool(key.c_str(), out);
}

bool JSONParser::getBool(const wchar_t* key, bool& out) const noexcept {
    // Only true/false members answer; a 0 or 1 number does not.
    return readScalar<bool, &JsonValueType::IsBool, &JsonValueType::GetBool>(document_->document, key, out);
}

bool JSONParser::getString(const std::wstring& key, std::wstring& out) const noexcept {
    return getString(key.c_str(), out);
}

bool JSONParser::getString(const wchar_t* key, std::wstring& out) const noexcept {
    // A member that exists but is not a string returns false and leaves `out` untouched.
    return readMember(document_->document, key, out, [](const JsonValueType& value, std::wstring& result) {
        if (!value.IsString()) {
            return false;
        }
        result = textToNul(value);
        return true;
    });
}

bool JSONParser::getInt(const std::wstring& key, std::int32_t& out) const noexcept {
    return getInt(key.c_str(), out);
}

bool JSONParser::getInt(const wchar_t* key, std::int32_t& out) const noexcept {
    // IsInt accepts only integers in the int32 range, so -2147483649 fails here but passes
    // getInt64.
    return readScalar<std::int32_t, &JsonValueType::IsInt, &JsonValueType::GetInt>(document_->document, key,
                                                                                   out);
}

bool JSONParser::getInt64(const std::wstring& key, std::int64_t& out) const noexcept {
    return getInt64(key.c_str(), out);
}

bool JSONParser::getInt64(const wchar_t* key, std::int64_t& out) const noexcept {
    return readScalar<std::int64_t, &JsonValueType::IsInt64, &JsonValueType::GetInt64>(document_->document,
                                                                                       key, out);
}

bool JSONParser::getUint(const std::wstring& key, std::uint32_t& out) const noexcept {
    return getUint(key.c_str(), out);
}

bool JSONParser::getUint(const wchar_t* key, std::uint32_t& out) const noexcept {
    // Negative integers fail IsUint, so -1 never reads as an unsigned value.
    return readScalar<std::uint32_t, &JsonValueType::IsUint, &JsonValueType::GetUint>(document_->document,
                                                                                      key, out);
}

bool JSONParser::getUint64(const std::wstring& key, std::uint64_t& out) const noexcept {
    return getUint64(key.c_str(), out);
}

bool JSONParser::getUint64(const wchar_t* key, std::uint64_t& out) const noexcept {
    return readScalar<std::uint64_t, &JsonValueType::IsUint64, &JsonValueType::GetUint64>(document_->document,
                                                                                          key, out);
}

bool JSONParser::getDouble(const std::wstring& key, double& out) const noexcept {
    return getDouble(key.c_str(), out);
}

bool JSONParser::getDouble(const wchar_t* key, double& out) const noexcept {
    // IsDouble is false for integer kinds, so a member read as 5 fails here even though it is a
    // number.
    return readMember(document_->document, key, out, [](const JsonValueType& value, double& result) {
        if (!value.IsDouble()) {
            return false;
        }
        result = value.GetDouble();
        return true;
    });
}

bool JSONParser::getStringArray(const std::wstring& key, std::vector<std::wstring>& out,
                                const std::wstring& memberName) const noexcept {
    return getStringArray(key.c_str(), out, memberName.c_str());
}

bool JSONParser::getStringArray(const wchar_t* key, std::vector<std::wstring>& out,
                                const wchar_t* memberName) const noexcept {
    // memberName selects each element's member. Each element, or the member it selects, must be a
    // string.
    return readArray(document_->document, key, out, memberName,
                     [](const JsonValueType& item, std::vector<std::wstring>& list) {
                         if (!item.IsString()) {
                             return false;
                         }
                         list.push_back(textToNul(item));
                         return true;
                     });
}

bool JSONParser::getObjectArray(const std::wstring& key, std::vector<std::wstring>& out) const noexcept {
    return getObjectArray(key.c_str(), out);
}

// memberName is passed as null, so each element itself must be an object.
bool JSONParser::getObjectArray(const wchar_t* key, std::vector<std::wstring>& out) const noexcept {
    return readArray(document_->document, key, out, nullptr,
                     [](const JsonValueType& element, std::vector<std::wstring>& list) {
                         if (!element.IsObject()) {
                             return false;
                         }
                         // Rebuilt through the setters, as a fresh parser filled member by
                         // member would be. It starts as an object so that an empty element
                         // reads back as "{}", not as the "null" of an untouched document.
                         internal::JsonDocument rebuilt;
                         // The rebuilt document is local and is freed after its text has been
                         // appended.
                         rebuilt.document.SetObject();
                         // Each member goes through the setters, so a repeated name is replaced
                         // and moved to the end. For example, {"a":1,"b":2,"a":3} rebuilds as
                         // {"b":2,"a":3}, because the third setter removes "a", moves "b" into its
                         // place and appends "a":3.
                         for (const auto& member : element.GetObject()) {
                             // Stored strings are NUL-terminated, so these are texts.
                             if (member.value.IsString()) {
                                 setStringMember(rebuilt.document, member.name.GetString(),
                                                 member.value.GetString());
                             } else {
                                 // A non-string value is written out as compact text and parsed
                                 // back into the rebuilt document's allocator. If that parse
                                 // failed, the member would be dropped silently.
                                 setParsedMember(rebuilt.document, member.name.GetString(),
                                                 internal::writeJson(member.value).c_str());
                             }
                         }
                         list.push_back(internal::writeJson(rebuilt.document));
                         return true;
                     });
}

bool JSONParser::getIntArray(const std::wstring& key, std::vector<std::int32_t>& out,
                             const std::wstring& memberName) const noexcept {
    return getIntArray(key.c_str(), out, memberName.c_str());
}

bool JSONParser::getIntArray(const wchar_t* key, std::vector<std::int32_t>& out,
                             const wchar_t* memberName) const noexcept {
    // IsInt rejects doubles and integers outside int32, so [1,2.5] appends 1 and then returns
    // false.
    return readArray(document_->document, key, out, memberName,
                     [](const JsonValueType& item, std::vector<std::int32_t>& list) {
                         if (!item.IsInt()) {
                             return false;
                         }
                         list.push_back(item.GetInt());
                         return true;
                     });
}

bool JSONParser::getValueText(const std::wstring& key, std::wstring& out) const noexcept {
    return getValueText(key.c_str(), out);
}

bool JSONParser::getValueText(const wchar_t* key, std::wstring& out) const noexcept {
    // Every member that exists answers true. Because null and "" both give an empty `out`, the two
    // cannot be told apart here.
    return readMember(document_->document, key, out, [](const JsonValueType& value, std::wstring& result) {
        if (value.IsNull()) {
            result.clear();
        } else if (value.IsString()) {
            result = textToNul(value);
        } else {
            // For example, 5 gives "5", true gives "true", and [1,{"a":2}] gives its compact text.
            result = internal::writeJson(value);
        }
        return true;
    });
}

void JSONParser::setBool(const std::wstring& key, bool value) noexcept {
    setBool(key.c_str(), value);
}

void JSONParser::setBool(const wchar_t* key, bool value) noexcept {
    writeScalar(document_->document, key, value);
}

void JSONParser::setString(const std::wstring& key, const std::wstring& value) noexcept {
    // Forwarding c_str cuts the value at its first NUL. setStringArray with std::wstring elements,
    // by contrast, keeps the full length.
    setString(key.c_str(), value.c_str());
}

void JSONParser::setString(const std::wstring& key, const wchar_t* value) noexcept {
    setString(key.c_str(), value);
}

void JSONParser::setString(const wchar_t* key, const std::wstring& value) noexcept {
    setString(key, value.c_str());
}

void JSONParser::setString(const wchar_t* key, const wchar_t* value) noexcept {
    // A null value is ignored just like a null key, so no member is created or replaced.
    shieldedVoid([&] {
        if (key != nullptr && value != nullptr) {
            setStringMember(document_->document, key, value);
        }
    });
}

void JSONParser::setInt(const std::wstring& key, std::int32_t value) noexcept {
    setInt(key.c_str(), value);
}

void JSONParser::setInt(const wchar_t* key, std::int32_t value) noexcept {
    writeScalar(document_->document, key, value);
}

void JSONParser::setInt64(const std::wstring& key, std::int64_t value) noexcept {
    setInt64(key.c_str(), value);
}

void JSONParser::setInt64(const wchar_t* key, std::int64_t value) noexcept {
    writeScalar(document_->document, key, value);
}

void JSONParser::setUint(const std::wstring& key, std::uint32_t value) noexcept {
    setUint(key.c_str(), value);
}

void JSONParser::setUint(const wchar_t* key, std::uint32_t value) noexcept {
    writeScalar(document_->document, key, value);
}

void JSONParser::setUint64(const std::wstring& key, std::uint64_t value) noexcept {
    setUint64(key.c_str(), value);
}

void JSONParser::setUint64(const wchar_t* key, std::uint64_t value) noexcept {
    writeScalar(document_->document, key, value);
}

void JSONParser::setDouble(const std::wstring& key, double value) noexcept {
    setDouble(key.c_str(), value);
}

void JSONParser::setDouble(const wchar_t* key, double value) noexcept {
    shieldedVoid([&] {
        // JSON has no text for NaN or infinities; storing one would make toString fail.
        if (key != nullptr && std::isfinite(value)) {
            JsonValueType json(value);
            setMember(document_->document, key, json);
        }
    });
}

void JSONParser::setIntArray(const std::wstring& key, const std::vector<std::int32_t>& values) noexcept {
    setIntArray(key.c_str(), values);
}

void JSONParser::setIntArray(const wchar_t* key, const std::vector<std::int32_t>& values) noexcept {
    // An empty vector still sets `key` to [].
    shieldedVoid([&] {
        if (key == nullptr) {
            return;
        }
        JsonDocumentType& document = document_->document;
        JsonValueType array(rapidjson::kArrayType);
        array.Reserve(static_cast<rapidjson::SizeType>(values.size()), document.GetAllocator());
        for (const std::int32_t value : values) {
            array.PushBack(value, document.GetAllocator());
        }
        setMember(document, key, array);
    });
}

void JSONParser::setStringArray(const std::wstring& key, const std::vector<std::wstring>& values) noexcept {
    setStringArray(key.c_str(), values);
}

// The array is built before setMember runs, so an existing member of the same key is replaced as a
// whole, never extended.
void JSONParser::setStringArray(const wchar_t* key, const std::vector<std::wstring>& values) noexcept {
    shieldedVoid([&] {
        if (key == nullptr) {
            return;
        }
        JsonDocumentType& document = document_->document;
        JsonValueType array(rapidjson::kArrayType);
        array.Reserve(static_cast<rapidjson::SizeType>(values.size()), document.GetAllocator());
        for (const std::wstring& value : values) {
            // value.size() is passed, so embedded NULs are stored. getString and getStringArray
            // later read only up to the first NUL.
            JsonValueType element = internal::makeString(value.data(), value.size(), document.GetAllocator());
            array.PushBack(element, document.GetAllocator());
        }
        setMember(document, key, array);
    });
}

void JSONParser::setStringArray(const wchar_t* key, const std::vector<const wchar_t*>& values) noexcept {
    shieldedVoid([&] {
        if (key == nullptr) {
            return;
        }
        JsonDocumentType& document = document_->document;
        JsonValueType array(rapidjson::kArrayType);
        // The count of non-null entries is not known in advance, so no Reserve is made.
        for (const wchar_t* value : values) {
            if (value != nullptr) {
                JsonValueType element =
                    internal::makeString(value, std::wcslen(value), document.GetAllocator());
                array.PushBack(element, document.GetAllocator());
            }
        }
        setMember(document, key, array);
    });
}

void JSONParser::appendArrayEntry(const std::wstring& key, const std::wstring& value,
                                  const std::wstring& name) noexcept {
    appendArrayEntry(key.c_str(), value.c_str(), name.c_str());
}

// For example, appendArrayEntry("tags","x","id") on an absent key gives "tags":[{"id":"x"}]. A
// second call with value "y" and an empty name gives [{"id":"x"},"y"].
void JSONParser::appendArrayEntry(const wchar_t* key, const wchar_t* value, const wchar_t* name) noexcept {
    shieldedVoid([&] {
        if (key == nullptr || value == nullptr) {
            return;
        }
        JsonDocumentType& document = document_->document;
        JsonAllocator& allocator = document.GetAllocator();
        // Null here means that `key` holds a non-array value, and nothing is appended.
        JsonValueType* array = arrayMember(document, key);
        if (array == nullptr) {
            return;
        }
        // The string is made once and moved into either the wrapper object or the array.
        JsonValueType text = internal::makeString(value, std::wcslen(value), allocator);
        if (name != nullptr && *name != L'\0') {
            JsonValueType entry(rapidjson::kObjectType);
            JsonValueType entryName = internal::makeString(name, std::wcslen(name), allocator);
            entry.AddMember(entryName, text, allocator);
            array->PushBack(entry, allocator);
        } else {
            array->PushBack(text, allocator);
        }
    });
}

void JSONParser::setJSON(const wchar_t* key, const wchar_t* json) noexcept {
    shieldedVoid([&] {
        if (key != nullptr && json != nullptr) {
            // On a parse failure the old member, if any, stays as it was.
            setParsedMember(document_->document, key, json);
        }
    });
}

void JSONParser::appendJSON(const wchar_t* key, const wchar_t* json) noexcept {
    shieldedVoid([&] {
        if (key == nullptr || json == nullptr) {
            return;
        }
        JsonDocumentType& document = document_->document;
        JsonValueType value;
        // The parse runs before arrayMember, so a text that does not parse neither creates the
        // array nor turns the root into an object.
        if (!internal::parseJson(json, document.GetAllocator(), value)) {
            return;
        }
        if (JsonValueType* array = arrayMember(document, key)) {
            array->PushBack(value, document.GetAllocator());
        }
    });
}

void JSONParser::clear() noexcept {
    shieldedVoid([&] {
        JsonDocumentType& document = document_->document;
        // An array or scalar root is kept. Only an object's members are removed.
        if (document.IsObject()) {
            document.RemoveAllMembers();
        }
    });
}

bool JSONParser::isEmpty() const noexcept {
    const JsonDocumentType& document = document_->document;
    // A fresh null root or an array root counts as empty, even an array with elements such as [1].
    return !document.IsObject() || document.MemberCount() == 0;
}

}  // namespace Tarsel
