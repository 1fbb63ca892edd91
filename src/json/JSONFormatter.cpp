/*
 * Wraps a heap-held rapidjson document whose root the default constructor, copies and object
 * getters set to an object. Each noexcept method runs its body inside shielded, shieldedVoid or a
 * try block. A moved-from formatter holds no document: reads treat it as an empty object, and
 * document() recreates one before any write. Setters build values with the target document's
 * allocator in setBuilt and store them through setMember. The append methods first find or create
 * an array member.
 */
#include "json/internal/RapidJsonConfig.h"
#include "json/JSONFormatter.h"

#include <cmath>
#include <utility>

#include "json/internal/JsonDocument.h"
#include "json/internal/Shield.h"

namespace Tarsel {

using internal::JsonAllocator;
using internal::JsonDocumentType;
using internal::JsonValueType;
using internal::shielded;
using internal::shieldedVoid;

namespace {

// A string value of `text` up to its first NUL.
JsonValueType makeStringToNul(const std::wstring& text, JsonAllocator& allocator) {
    // Cuts at the first embedded NUL, so L"ab\0c" stores "ab".
    const std::size_t nul = text.find(L'\0');
    return internal::makeString(text.data(), nul == std::wstring::npos ? text.size() : nul, allocator);
}

// Reads the member `key` through `take`, which writes `out` only when the value has the
// kind it wants.
template <typename T, typename Take>
bool readMember(const internal::JsonDocument* content, const std::wstring& key, T& out, Take take) noexcept {
    // Returns true only when the member exists and take accepts its kind; otherwise out is left
    // unchanged.
    return shielded([&] {
        if (content == nullptr) {
            return false;  // a moved-from formatter: an empty object
        }
        const JsonValueType* value = internal::findMember(content->document, key.data(), key.size());
        return value != nullptr && take(*value, out);
    });
}

// A shared empty object stands in for moved-from sources. Being static, its address outlives every
// caller.
const JsonValueType& emptyObject() {
    static const JsonValueType empty(rapidjson::kObjectType);
    return empty;
}

// The object another formatter holds, or null when it holds something else.
const JsonValueType* objectOf(const internal::JsonDocument* content) {
    // A source whose root is not an object, for example after parsing "[1]", gives null, and the
    // setters then refuse it.
    if (content == nullptr) {
        return &emptyObject();
    }
    return content->document.IsObject() ? &content->document : nullptr;
}

}  // namespace

// The root starts as an empty object, so setters work at once.
JSONFormatter::JSONFormatter() : document_(std::make_unique<internal::JsonDocument>()) {
    document_->document.SetObject();
}

// The delegating constructor first gives an empty object. The copy uses the target's allocator, so
// the new document owns every string. A moved-from source leaves the copy as an empty object.
JSONFormatter::JSONFormatter(const JSONFormatter& other) : JSONFormatter() {
    if (const internal::JsonDocument* source = other.content()) {
        JsonDocumentType& target = document_->document;
        JsonValueType copy = internal::copyJson(source->document, target.GetAllocator());
        // rapidjson value assignment moves the copy into the root while the document keeps its
        // allocator.
        static_cast<JsonValueType&>(target) = copy;
    }
}

JSONFormatter::JSONFormatter(JSONFormatter&& other) noexcept : document_(std::move(other.document_)) {}

// Copy and swap: if copying throws, this formatter keeps its old document.
JSONFormatter& JSONFormatter::operator=(const JSONFormatter& other) {
    if (this != &other) {
        JSONFormatter copy(other);
        document_.swap(copy.document_);
    }
    return *this;
}

JSONFormatter& JSONFormatter::operator=(JSONFormatter&& other) noexcept {
    if (this != &other) {
        // Leaves other without a document, which later calls treat as an empty object.
        document_ = std::move(other.document_);
    }
    return *this;
}

JSONFormatter::~JSONFormatter() = default;

internal::JsonDocument& JSONFormatter::document() {
    // Only writers reach this, so reads on a moved-from formatter never allocate.
    if (!document_) {
        // Moved from: start again as a fresh formatter.
        auto fresh = std::make_unique<internal::JsonDocument>();
        fresh->document.SetObject();
        document_ = std::move(fresh);
    }
    return *document_;
}

const internal::JsonDocument* JSONFormatter::content() const noexcept {
    return document_.get();
}

// A parse failure keeps the old content. Text like "[1]" still replaces the root but returns
// false, and later setters then change nothing because they require an object root.
bool JSONFormatter::parse(const std::wstring& text) noexcept {
    return shielded([&] {
        JsonDocumentType& target = document().document;
        JsonValueType parsed;
        if (!internal::parseJson(text.c_str(), target.GetAllocator(), parsed)) {
            return false;
        }
        static_cast<JsonValueType&>(target) = parsed;
        return target.IsObject();
    });
}

std::wstring JSONFormatter::toString() const noexcept {
    try {
        const internal::JsonDocument* current = content();
        // A moved-from formatter prints "{}", which matches how reads treat it. Any exception
        // gives an empty string.
        return current == nullptr ? std::wstring(L"{}") : internal::writeJson(current->document);
    } catch (...) {
        return std::wstring();
    }
}

bool JSONFormatter::getString(const std::wstring& key, std::wstring& out) const noexcept {
    return readMember(content(), key, out, [](const JsonValueType& value, std::wstring& result) {
        if (!value.IsString()) {
            return false;
        }
        // Assigns with the stored length, so embedded NULs are kept.
        result.assign(value.GetString(), value.GetStringLength());
        return true;
    });
}

bool JSONFormatter::getBool(const std::wstring& key, bool& out) const noexcept {
    return readMember(content(), key, out, [](const JsonValueType& value, bool& result) {
        if (!value.IsBool()) {
            return false;
        }
        result = value.GetBool();
        return true;
    });
}

// Typed getters need the exact rapidjson kind. 3000000000 fails getInt but passes getUint and
// getInt64.
bool JSONFormatter::getInt(const std::wstring& key, std::int32_t& out) const noexcept {
    return readMember(content(), key, out, [](const JsonValueType& value, std::int32_t& result) {
        if (!value.IsInt()) {
            return false;
        }
        result = value.GetInt();
        return true;
    });
}

bool JSONFormatter::getUint(const std::wstring& key, std::uint32_t& out) const noexcept {
    return readMember(content(), key, out, [](const JsonValueType& value, std::uint32_t& result) {
        if (!value.IsUint()) {
            return false;
        }
        result = value.GetUint();
        return true;
    });
}

bool JSONFormatter::getInt64(const std::wstring& key, std::int64_t& out) const noexcept {
    return readMember(content(), key, out, [](const JsonValueType& value, std::int64_t& result) {
        if (!value.IsInt64()) {
            return false;
        }
        result = value.GetInt64();
        return true;
    });
}

bool JSONFormatter::getUint64(const std::wstring& key, std::uint64_t& out) const noexcept {
    return readMember(content(), key, out, [](const JsonValueType& value, std::uint64_t& result) {
        if (!value.IsUint64()) {
            return false;
        }
        result = value.GetUint64();
        return true;
    });
}

bool JSONFormatter::getDouble(const std::wstring& key, double& out) const noexcept {
    return readMember(content(), key, out, [](const JsonValueType& value, double& result) {
        // rapidjson marks integers without the double flag, so a stored 5 fails getDouble and only
        // 5.0 passes.
        if (!value.IsDouble()) {
            return false;
        }
        result = value.GetDouble();
        return true;
    });
}

// An absent member returns true with out unchanged. Elements are appended without clearing out,
// and a non-string element returns false after earlier ones were already appended.
bool JSONFormatter::getStringArray(const std::wstring& key, std::vector<std::wstring>& out) const noexcept {
    return shielded([&] {
        const internal::JsonDocument* current = content();
        if (current == nullptr || !current->document.IsObject()) {
            return current == nullptr;  // moved from: an empty object, so the member is absent
        }
        const JsonValueType* array = internal::findMember(current->document, key.data(), key.size());
        if (array == nullptr) {
            return true;
        }
        if (!array->IsArray()) {
            return false;
        }
        for (const JsonValueType& element : array->GetArray()) {
            if (!element.IsString()) {
                return false;
            }
            out.emplace_back(element.GetString(), internal::lengthToNul(element));
        }
        return true;
    });
}

// Unlike the array getters, an absent member gives false. out is replaced only on success.
bool JSONFormatter::getObject(const std::wstring& key, JSONFormatter& out) const noexcept {
    return shielded([&] {
        const internal::JsonDocument* current = content();
        const JsonValueType* object =
            current == nullptr ? nullptr : internal::findMember(current->document, key.data(), key.size());
        if (object == nullptr || !object->IsObject()) {
            return false;
        }
        // A fresh document for out, filled before out gives up its own (out may be this).
        auto copy = std::make_unique<internal::JsonDocument>();
        JsonValueType value = internal::copyJson(*object, copy->document.GetAllocator());
        static_cast<JsonValueType&>(copy->document) = value;
        out.document_ = std::move(copy);
        return true;
    });
}

bool JSONFormatter::getObjectArray(const std::wstring& key, std::vector<JSONFormatter>& out) const noexcept {
    return shielded([&] {
        const internal::JsonDocument* current = content();
        if (current == nullptr || !current->document.IsObject()) {
            return current == nullptr;
        }
        const JsonValueType* array = internal::findMember(current->document, key.data(), key.size());
        if (array == nullptr) {
            return true;
        }
        if (!array->IsArray()) {
            return false;
        }
        // Reserving first means the push_back calls below do not reallocate. Each element gets its
        // own document, and a non-object element stops with false after earlier entries were
        // pushed.
        out.reserve(out.size() + array->Size());
        for (const JsonValueType& element : array->GetArray()) {
            if (!element.IsObject()) {
                return false;
            }
            JSONFormatter entry;
            JsonDocumentType& target = entry.document_->document;
            JsonValueType value = internal::copyJson(element, target.GetAllocator());
            static_cast<JsonValueType&>(target) = value;
            out.push_back(std::move(entry));
        }
        return true;
    });
}

template <typename MakeValue>
void JSONFormatter::setBuilt(const std::wstring& key, MakeValue make) noexcept {
    shieldedVoid([&] {
        JsonDocumentType& target = document().document;
        if (!target.IsObject()) {
            return;
        }
        // The value is built before the name, both with the target's allocator. A non-object root
        // leaves the formatter unchanged.
        internal::JsonValue value{make(target.GetAllocator())};
        internal::JsonValue name{internal::makeString(key.data(), key.size(), target.GetAllocator())};
        setMember(name, value);
    });
}

void JSONFormatter::setString(const std::wstring& key, const std::wstring& value) noexcept {
    setBuilt(key, [&](JsonAllocator& allocator) {
        return internal::makeString(value.data(), value.size(), allocator);
    });
}

void JSONFormatter::setBool(const std::wstring& key, bool value) noexcept {
    setBuilt(key, [&](JsonAllocator&) { return JsonValueType(value); });
}

void JSONFormatter::setInt(const std::wstring& key, std::int32_t value) noexcept {
    setBuilt(key, [&](JsonAllocator&) { return JsonValueType(value); });
}

void JSONFormatter::setUint(const std::wstring& key, std::uint32_t value) noexcept {
    setBuilt(key, [&](JsonAllocator&) { return JsonValueType(value); });
}

void JSONFormatter::setInt64(const std::wstring& key, std::int64_t value) noexcept {
    setBuilt(key, [&](JsonAllocator&) { return JsonValueType(value); });
}

void JSONFormatter::setUint64(const std::wstring& key, std::uint64_t value) noexcept {
    setBuilt(key, [&](JsonAllocator&) { return JsonValueType(value); });
}

void JSONFormatter::setDouble(const std::wstring& key, double value) noexcept {
    // JSON has no text for NaN or infinities; storing one would make toString fail.
    if (std::isfinite(value)) {
        // NaN and infinities are dropped silently, and the member keeps its previous value.
        setBuilt(key, [&](JsonAllocator&) { return JsonValueType(value); });
    }
}

void JSONFormatter::setStringArray(const std::wstring& key,
                                   const std::vector<std::wstring>& values) noexcept {
    setBuilt(key, [&](JsonAllocator& allocator) {
        JsonValueType array(rapidjson::kArrayType);
        // The count is cast to rapidjson's SizeType. Each string is cut at its first NUL.
        array.Reserve(static_cast<rapidjson::SizeType>(values.size()), allocator);
        for (const std::wstring& value : values) {
            JsonValueType element = makeStringToNul(value, allocator);
            array.PushBack(element, allocator);
        }
        return array;
    });
}

void JSONFormatter::setObject(const std::wstring& key, const JSONFormatter& other) noexcept {
    // A moved-from other copies as an empty object. A non-object root gives no change.
    const JsonValueType* object = objectOf(other.content());
    if (object == nullptr) {
        return;
    }
    // The copy is complete before the member is replaced, so other may be this formatter.
    setBuilt(key, [&](JsonAllocator& allocator) { return internal::copyJson(*object, allocator); });
}

void JSONFormatter::setObjectArray(const std::wstring& key,
                                   const std::vector<JSONFormatter>& values) noexcept {
    // Every entry is checked before anything is built, so either the whole array is set or nothing
    // is.
    for (const JSONFormatter& value : values) {
        if (objectOf(value.content()) == nullptr) {
            return;
        }
    }
    setBuilt(key, [&](JsonAllocator& allocator) {
        JsonValueType array(rapidjson::kArrayType);
        array.Reserve(static_cast<rapidjson::SizeType>(values.size()), allocator);
        for (const JSONFormatter& value : values) {
            JsonValueType element = internal::copyJson(*objectOf(value.content()), allocator);
            array.PushBack(element, allocator);
        }
        return array;
    });
}

namespace {

// The array under `key`, appended empty when there is none (no replacement search is
// needed: the member was just looked for); null when `key` holds something else.
JsonValueType* arrayMember(JsonDocumentType& target, const std::wstring& key) {
    if (!target.IsObject()) {
        return nullptr;
    }
    if (JsonValueType* existing = internal::findMember(target, key.data(), key.size())) {
        return existing->IsArray() ? existing : nullptr;
    }
    JsonValueType name = internal::makeString(key.data(), key.size(), target.GetAllocator());
    JsonValueType array(rapidjson::kArrayType);
    target.AddMember(name, array, target.GetAllocator());
    // The member just added is the last one, so MemberEnd()[-1] is the new array.
    return &target.MemberEnd()[-1].value;
}

}  // namespace

void JSONFormatter::appendString(const std::wstring& key, const std::wstring& value) noexcept {
    shieldedVoid([&] {
        JsonDocumentType& target = document().document;
        // A non-array member leaves things unchanged; a missing one becomes a new array holding
        // value.
        if (JsonValueType* array = arrayMember(target, key)) {
            JsonValueType element = makeStringToNul(value, target.GetAllocator());
            array->PushBack(element, target.GetAllocator());
        }
    });
}

void JSONFormatter::appendObject(const std::wstring& key, const JSONFormatter& other) noexcept {
    shieldedVoid([&] {
        const JsonValueType* object = objectOf(other.content());
        if (object == nullptr) {
            return;
        }
        JsonDocumentType& target = document().document;
        // Copied before the array is touched: other may be this formatter.
        JsonValueType element = internal::copyJson(*object, target.GetAllocator());
        if (JsonValueType* array = arrayMember(target, key)) {
            array->PushBack(element, target.GetAllocator());
        }
    });
}

void JSONFormatter::setMember(internal::JsonValue& name, internal::JsonValue& value) noexcept {
    shieldedVoid([&] {
        JsonDocumentType& target = document().document;
        // The root is checked again here, because setMember can be reached whatever the root
        // holds.
        if (target.IsObject()) {
            internal::replaceMember(target, name.value, value.value, target.GetAllocator());
        }
    });
}

}  // namespace Tarsel
