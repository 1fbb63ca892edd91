#include "json/internal/RapidJsonConfig.h"
#include "json/internal/JsonDocument.h"

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "json/JsonLimits.h"

namespace Tarsel {
namespace internal {

static_assert(sizeof(JsonDocument) <= 1024, "a document holder must stay a small allocation");

namespace {

using rapidjson::SizeType;

// Forwards every SAX event to the document and refuses to open a level deeper than
// kJsonMaxNestingDepth. The reader announces each array and object before it recurses into
// it, so refusing there bounds the recursive parser's stack use while it keeps accepting
// exactly the language of the default flags (the iterative parser would need no bound
// while parsing, but the copy and write steps recurse too, so a depth limit is needed anyway).
template <typename Handler>
class DepthLimitedHandler {
  public:
    using Ch = typename Handler::Ch;

    explicit DepthLimitedHandler(Handler& inner) : inner_(inner) {}

    bool Null() { return inner_.Null(); }
    bool Bool(bool value) { return inner_.Bool(value); }
    bool Int(int value) { return inner_.Int(value); }
    bool Uint(unsigned value) { return inner_.Uint(value); }
    bool Int64(std::int64_t value) { return inner_.Int64(value); }
    bool Uint64(std::uint64_t value) { return inner_.Uint64(value); }
    bool Double(double value) { return inner_.Double(value); }
    bool RawNumber(const Ch* text, SizeType length, bool copy) {
        return inner_.RawNumber(text, length, copy);
    }
    bool String(const Ch* text, SizeType length, bool copy) { return inner_.String(text, length, copy); }
    bool Key(const Ch* text, SizeType length, bool copy) { return inner_.Key(text, length, copy); }
    bool StartObject() { return enter() && inner_.StartObject(); }
    bool EndObject(SizeType memberCount) {
        --depth_;
        return inner_.EndObject(memberCount);
    }
    bool StartArray() { return enter() && inner_.StartArray(); }
    bool EndArray(SizeType elementCount) {
        --depth_;
        return inner_.EndArray(elementCount);
    }

  private:
    bool enter() {
        if (depth_ >= kJsonMaxNestingDepth) {
            return false;
        }
        ++depth_;
        return true;
    }

    Handler& inner_;
    unsigned depth_ = 0;
};

// An input stream over a counted range; its end reads as NUL, which the reader takes as
// the end of the text.
class RangeStream {
  public:
    using Ch = wchar_t;

    RangeStream(const wchar_t* text, std::size_t length)
        : begin_(text), current_(text), end_(text + length) {}

    Ch Peek() const { return current_ == end_ ? L'\0' : *current_; }
    Ch Take() { return current_ == end_ ? L'\0' : *current_++; }
    std::size_t Tell() const { return static_cast<std::size_t>(current_ - begin_); }

    // Input only; the reader never writes to a stream it does not parse in place.
    Ch* PutBegin() { throw JsonMisuse("RangeStream is read-only"); }
    void Put(Ch) { throw JsonMisuse("RangeStream is read-only"); }
    void Flush() {}
    std::size_t PutEnd(Ch*) { throw JsonMisuse("RangeStream is read-only"); }

  private:
    const wchar_t* begin_;
    const wchar_t* current_;
    const wchar_t* end_;
};

// The default flags, so the accepted language is exactly theirs, plus full precision: the
// default fast path may read a decimal one unit in the last place off, so a double written
// in its shortest form would not always read back as the same value.
constexpr unsigned kParseFlags = rapidjson::kParseDefaultFlags | rapidjson::kParseFullPrecisionFlag;

// Parses one value from `stream` into a scratch document that allocates from `allocator`,
// and moves it to `out` only when the whole parse succeeded.
template <typename Stream>
bool parseStream(Stream& stream, JsonAllocator& allocator, JsonValueType& out) {
    JsonDocumentType scratch(&allocator);
    bool parsed = false;
    auto generate = [&stream, &parsed](JsonDocumentType& handler) {
        DepthLimitedHandler<JsonDocumentType> limited(handler);
        rapidjson::GenericReader<JsonEncoding, JsonEncoding> reader;
        parsed = !reader.Parse<kParseFlags>(stream, limited).IsError();
        return parsed;
    };
    scratch.Populate(generate);
    if (!parsed) {
        return false;
    }
    out = static_cast<JsonValueType&>(scratch);  // moves; the memory stays in `allocator`
    return true;
}

}  // namespace

bool parseJson(const wchar_t* text, JsonAllocator& allocator, JsonValueType& out) {
    rapidjson::GenericStringStream<JsonEncoding> stream(text);
    return parseStream(stream, allocator, out);
}

bool parseJsonExact(const wchar_t* text, std::size_t length, JsonAllocator& allocator, JsonValueType& out) {
    RangeStream stream(text, length);
    JsonValueType parsed;
    // The reader stops at a NUL as at the end of the text; one before the end means the
    // text holds more than the value it was accepted for.
    if (!parseStream(stream, allocator, parsed) || stream.Tell() != length) {
        return false;
    }
    out = parsed;
    return true;
}

JsonValueType copyJson(const JsonValueType& source, JsonAllocator& allocator) {
    if (!source.IsObject() && !source.IsArray()) {
        return JsonValueType(source, allocator);
    }
    // RapidJSON copies arrays and objects by replaying them into a scratch document whose
    // value stack comes from the C runtime heap: an allocation and a release per copy. Here
    // the stack starts in a block on the C++ stack, so copying a small object (one list
    // entry, one request element) touches the heap only through `allocator`.
    using StackPool = rapidjson::MemoryPoolAllocator<>;
    using CopyDocument = rapidjson::GenericDocument<JsonEncoding, JsonAllocator, StackPool>;
    alignas(16) unsigned char block[1024];
    StackPool stackPool(block, sizeof(block));
    CopyDocument copy(&allocator, sizeof(block) / 2, &stackPool);
    auto replay = [&source](CopyDocument& handler) { return source.Accept(handler); };
    copy.Populate(replay);
    JsonValueType result;
    result = static_cast<JsonValueType&>(copy);
    return result;
}

std::wstring writeJson(const JsonValueType& value) {
    rapidjson::GenericStringBuffer<JsonEncoding> buffer;
    rapidjson::Writer<rapidjson::GenericStringBuffer<JsonEncoding>, JsonEncoding, JsonEncoding> writer(
        buffer);
    // The writer refuses only NaN and infinities, which the setters keep out of a document
    // and the parser cannot produce.
    if (!value.Accept(writer)) {
        throw JsonMisuse("value has no JSON text");
    }
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}

const JsonValueType* findMember(const JsonValueType& object, const wchar_t* key, std::size_t length) {
    if (!object.IsObject() || length > std::numeric_limits<SizeType>::max()) {
        return nullptr;
    }
    const JsonValueType name(rapidjson::StringRef(key, static_cast<SizeType>(length)));
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

JsonValueType* findMember(JsonValueType& object, const wchar_t* key, std::size_t length) {
    return const_cast<JsonValueType*>(findMember(static_cast<const JsonValueType&>(object), key, length));
}

void replaceMember(JsonValueType& object, JsonValueType& name, JsonValueType& value,
                   JsonAllocator& allocator) {
    const auto existing = object.FindMember(name);
    if (existing != object.MemberEnd()) {
        object.RemoveMember(existing);  // the last member moves into its place
    }
    object.AddMember(name, value, allocator);
}

JsonValueType makeString(const wchar_t* text, std::size_t length, JsonAllocator& allocator) {
    if (length > std::numeric_limits<SizeType>::max()) {
        throw std::length_error("string too long for a JSON value");
    }
    JsonValueType string;
    string.SetString(text, static_cast<SizeType>(length), allocator);
    return string;
}

std::size_t lengthToNul(const JsonValueType& string) {
    const wchar_t* text = string.GetString();
    const std::size_t length = string.GetStringLength();
    const wchar_t* nul = std::char_traits<wchar_t>::find(text, length, L'\0');
    return nul == nullptr ? length : static_cast<std::size_t>(nul - text);
}

}  // namespace internal
}  // namespace Tarsel
