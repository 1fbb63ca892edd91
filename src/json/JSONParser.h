#pragma once
// JSONParser: a handle on one JSON document in memory, parsed from and written to UTF-16
// text with no conversion. The update module uses it for the payloads it receives and
// publishes.
//
// Contract:
// - Copies of a JSONParser share one document (held through a shared pointer). A document
//   is not synchronised: use it from one thread at a time.
// - A fresh parser holds null. Readers look for members only in an object root and fail
//   otherwise; writers first turn a root that is not an object into an empty object.
// - Keys are compared as exact UTF-16 code units. The wide-string overloads forward to the
//   NUL-terminated ones, so a key (or text) ends at its first NUL. A null key fails every
//   reader and is ignored by every writer.
// - Readers return true when they wrote their result; on false `out` is untouched, except
//   that the array readers keep what they appended before the element that did not fit.
// - Setting a member that exists removes it, moving the last member into its place, and
//   appends the new one: a replacement changes the member order.
// - Numbers keep the kinds they were read or set with: an integer answers every integer
//   reader whose range holds it; getDouble answers only doubles (numbers written with a
//   fraction or an exponent, or too large for 64 bits, or set as a double). Decimals are
//   read to the nearest double, so a double written by toString reads back unchanged.
// - parse keeps the old content when the text does not parse; texts that nest arrays and
//   objects deeper than kJsonMaxNestingDepth are refused.
// - Nothing is logged and nothing is thrown; callers log at their own level. Memory of
//   replaced values stays with the document until the last handle on it goes.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "json/JsonLimits.h"

namespace Tarsel {

namespace internal {
struct JsonDocument;
}

class JSONParser {
  public:
    JSONParser();
    virtual ~JSONParser();

    // One JSON value with nothing but white space around it. False (content unchanged) for
    // a null or malformed text.
    virtual bool parse(const std::wstring& text) noexcept;
    virtual bool parse(const wchar_t* text) noexcept;
    // Reads the open stream to its end as UTF-16LE text, skipping a leading byte order mark.
    virtual bool parseFile(FILE* stream) noexcept;
    // Compact JSON text: no white space, members in order; "null" for a fresh parser.
    virtual std::wstring toString() const noexcept;
    // Writes FF FE, then the compact text as UTF-16LE, and flushes the open stream.
    virtual void writeFile(FILE* stream) const noexcept;

    virtual bool getBool(const std::wstring& key, bool& out) const noexcept;
    virtual bool getBool(const wchar_t* key, bool& out) const noexcept;
    // The string's text up to its first NUL.
    virtual bool getString(const std::wstring& key, std::wstring& out) const noexcept;
    virtual bool getString(const wchar_t* key, std::wstring& out) const noexcept;
    virtual bool getInt(const std::wstring& key, std::int32_t& out) const noexcept;
    virtual bool getInt(const wchar_t* key, std::int32_t& out) const noexcept;
    virtual bool getInt64(const std::wstring& key, std::int64_t& out) const noexcept;
    virtual bool getInt64(const wchar_t* key, std::int64_t& out) const noexcept;
    virtual bool getUint(const std::wstring& key, std::uint32_t& out) const noexcept;
    virtual bool getUint(const wchar_t* key, std::uint32_t& out) const noexcept;
    virtual bool getUint64(const std::wstring& key, std::uint64_t& out) const noexcept;
    virtual bool getUint64(const wchar_t* key, std::uint64_t& out) const noexcept;
    virtual bool getDouble(const std::wstring& key, double& out) const noexcept;
    virtual bool getDouble(const wchar_t* key, double& out) const noexcept;

    // Appends each element of the array `key`: with an empty (or null) memberName the
    // element must be a string; otherwise an object whose member memberName is a string.
    // The first element that does not fit ends the read with false.
    virtual bool getStringArray(const std::wstring& key, std::vector<std::wstring>& out,
                                const std::wstring& memberName) const noexcept;
    virtual bool getStringArray(const wchar_t* key, std::vector<std::wstring>& out,
                                const wchar_t* memberName) const noexcept;
    // Appends the compact text of each object element of the array `key`, rebuilt member
    // by member (strings end at their first NUL). A non-object element ends with false.
    virtual bool getObjectArray(const std::wstring& key, std::vector<std::wstring>& out) const noexcept;
    virtual bool getObjectArray(const wchar_t* key, std::vector<std::wstring>& out) const noexcept;
    // As getStringArray, for integers that fit in signed 32 bits.
    virtual bool getIntArray(const std::wstring& key, std::vector<std::int32_t>& out,
                             const std::wstring& memberName) const noexcept;
    virtual bool getIntArray(const wchar_t* key, std::vector<std::int32_t>& out,
                             const wchar_t* memberName) const noexcept;
    // Any member as text: empty for null, the text (up to its first NUL) for a string, the
    // compact JSON text for anything else.
    virtual bool getValueText(const std::wstring& key, std::wstring& out) const noexcept;
    virtual bool getValueText(const wchar_t* key, std::wstring& out) const noexcept;

    virtual void setBool(const std::wstring& key, bool value) noexcept;
    virtual void setBool(const wchar_t* key, bool value) noexcept;
    // A null value is ignored.
    virtual void setString(const std::wstring& key, const std::wstring& value) noexcept;
    virtual void setString(const std::wstring& key, const wchar_t* value) noexcept;
    virtual void setString(const wchar_t* key, const std::wstring& value) noexcept;
    virtual void setString(const wchar_t* key, const wchar_t* value) noexcept;
    virtual void setInt(const std::wstring& key, std::int32_t value) noexcept;
    virtual void setInt(const wchar_t* key, std::int32_t value) noexcept;
    virtual void setInt64(const std::wstring& key, std::int64_t value) noexcept;
    virtual void setInt64(const wchar_t* key, std::int64_t value) noexcept;
    virtual void setUint(const std::wstring& key, std::uint32_t value) noexcept;
    virtual void setUint(const wchar_t* key, std::uint32_t value) noexcept;
    virtual void setUint64(const std::wstring& key, std::uint64_t value) noexcept;
    virtual void setUint64(const wchar_t* key, std::uint64_t value) noexcept;
    // NaN and infinities have no JSON text and are ignored.
    virtual void setDouble(const std::wstring& key, double value) noexcept;
    virtual void setDouble(const wchar_t* key, double value) noexcept;
    virtual void setIntArray(const std::wstring& key, const std::vector<std::int32_t>& values) noexcept;
    virtual void setIntArray(const wchar_t* key, const std::vector<std::int32_t>& values) noexcept;
    virtual void setStringArray(const std::wstring& key, const std::vector<std::wstring>& values) noexcept;
    virtual void setStringArray(const wchar_t* key, const std::vector<std::wstring>& values) noexcept;
    // Null pointers in the list are skipped.
    virtual void setStringArray(const wchar_t* key, const std::vector<const wchar_t*>& values) noexcept;

    // Appends to the array `key` (created when absent) the object {name: value}, or the
    // string value when name is empty. Ignored for a null key or value, and when `key`
    // holds something other than an array.
    virtual void appendArrayEntry(const std::wstring& key, const std::wstring& value,
                                  const std::wstring& name) noexcept;
    virtual void appendArrayEntry(const wchar_t* key, const wchar_t* value, const wchar_t* name) noexcept;
    // Sets `key` to the value parsed from `json`; nothing changes when it does not parse.
    virtual void setJSON(const wchar_t* key, const wchar_t* json) noexcept;
    // Appends the value parsed from `json` to the array `key` (created when absent); nothing
    // changes when it does not parse or `key` holds something other than an array.
    virtual void appendJSON(const wchar_t* key, const wchar_t* json) noexcept;
    // Removes every member of an object root; any other root is left as it is.
    virtual void clear() noexcept;
    // False only when the root is an object with at least one member.
    virtual bool isEmpty() const noexcept;

  private:
    std::shared_ptr<internal::JsonDocument> document_;
};

}  // namespace Tarsel
