#pragma once
// JSONFormatter: a JSON object in memory that owns its document, used by the settings
// client to build request payloads and read replies.
//
// Contract (differences from JSONParser):
// - Each formatter owns its document and memory pool; copying a formatter, and every
//   operation that takes or gives one, copies the object (deep copy). A moved-from
//   formatter behaves as a fresh one.
// - The content is "{}" from construction on. A parse that reads something other than an
//   object replaces the content and returns false; until the next successful parse every
//   reader then fails and every writer does nothing.
// - Keys are whole wide strings (code units compared exactly). getString delivers the whole
//   string, embedded NULs included; getStringArray, setStringArray and appendString stop
//   each string at its first NUL; setString keeps the full length.
// - getStringArray and getObjectArray answer true, with out unchanged, when the member is
//   absent.
// - Setting a member that exists removes it (the last member moves into its place) and
//   appends the new one at the end.
// - Nothing is logged and nothing is thrown. A formatter is not synchronised.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "json/JsonLimits.h"

namespace Tarsel {

namespace internal {
struct JsonDocument;
struct JsonValue;
}  // namespace internal

class JSONFormatter {
  public:
    JSONFormatter();
    JSONFormatter(const JSONFormatter& other);
    JSONFormatter(JSONFormatter&& other) noexcept;
    JSONFormatter& operator=(const JSONFormatter& other);
    JSONFormatter& operator=(JSONFormatter&& other) noexcept;
    virtual ~JSONFormatter();

    // One JSON value (the text up to its first NUL) with nothing but white space around it.
    // True only for an object. Text that does not parse leaves the content as it was.
    virtual bool parse(const std::wstring& text) noexcept;
    // Compact JSON text: no white space, members in order; "{}" for a fresh formatter.
    virtual std::wstring toString() const noexcept;

    virtual bool getString(const std::wstring& key, std::wstring& out) const noexcept;
    virtual bool getBool(const std::wstring& key, bool& out) const noexcept;
    virtual bool getInt(const std::wstring& key, std::int32_t& out) const noexcept;
    virtual bool getUint(const std::wstring& key, std::uint32_t& out) const noexcept;
    virtual bool getInt64(const std::wstring& key, std::int64_t& out) const noexcept;
    virtual bool getUint64(const std::wstring& key, std::uint64_t& out) const noexcept;
    // Only numbers held as doubles: written with a fraction or exponent, or set as a double.
    virtual bool getDouble(const std::wstring& key, double& out) const noexcept;
    // Appends each string element; the first element that is not a string ends with false.
    virtual bool getStringArray(const std::wstring& key, std::vector<std::wstring>& out) const noexcept;
    // Replaces out's content with a copy of the object member `key`.
    virtual bool getObject(const std::wstring& key, JSONFormatter& out) const noexcept;
    // Appends a copy of each object element; the first element that is not an object ends
    // with false.
    virtual bool getObjectArray(const std::wstring& key, std::vector<JSONFormatter>& out) const noexcept;

    virtual void setString(const std::wstring& key, const std::wstring& value) noexcept;
    virtual void setBool(const std::wstring& key, bool value) noexcept;
    virtual void setInt(const std::wstring& key, std::int32_t value) noexcept;
    virtual void setUint(const std::wstring& key, std::uint32_t value) noexcept;
    virtual void setInt64(const std::wstring& key, std::int64_t value) noexcept;
    virtual void setUint64(const std::wstring& key, std::uint64_t value) noexcept;
    // NaN and infinities have no JSON text and are ignored.
    virtual void setDouble(const std::wstring& key, double value) noexcept;
    virtual void setStringArray(const std::wstring& key, const std::vector<std::wstring>& values) noexcept;
    // Appends to the array `key`, which is created when absent; ignored when `key` holds
    // something other than an array.
    virtual void appendString(const std::wstring& key, const std::wstring& value) noexcept;
    // A copy of other's object; ignored when other does not hold an object.
    virtual void setObject(const std::wstring& key, const JSONFormatter& other) noexcept;
    // An array of copies of the objects; ignored when one of them does not hold an object.
    virtual void setObjectArray(const std::wstring& key, const std::vector<JSONFormatter>& values) noexcept;
    // As appendString, with a copy of other's object.
    virtual void appendObject(const std::wstring& key, const JSONFormatter& other) noexcept;

  protected:
    // The step behind every setter: replaces or appends the member `name`. Both values are
    // moved in and must have been allocated from this formatter's document.
    virtual void setMember(internal::JsonValue& name, internal::JsonValue& value) noexcept;

  private:
    // Builds the value with make(allocator) and sets it under `key`; refused when the
    // content is not an object. Defined and used in the source file only.
    template <typename MakeValue>
    void setBuilt(const std::wstring& key, MakeValue make) noexcept;

    internal::JsonDocument& document();
    const internal::JsonDocument* content() const noexcept;

    std::unique_ptr<internal::JsonDocument> document_;
};

}  // namespace Tarsel
