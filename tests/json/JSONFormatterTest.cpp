/*
 * Tests pin down how JSONFormatter behaves as an object of named members. It starts as an empty
 * object and keeps members in insertion order, except that re-setting a name moves the last member
 * into that name's slot and appends the new value. parse accepts only one object: bad text keeps
 * the old content, while a valid non-object replaces it and makes the getters and writers tried
 * here do nothing. Copies, getObject, setObject and the appends all copy deeply. Every setter, but
 * neither append, goes through the protected setMember hook, which a subclass can override.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "json/JSONFormatter.h"
#include "support/CapturingLog.h"

namespace Tarsel {
namespace {

using testsupport::narrow;

// Parses text that the test expects to be an object and returns the formatter by value; a failed
// parse is recorded as a non-fatal failure, and the formatter is still returned.
JSONFormatter parsedObject(const wchar_t* text) {
    JSONFormatter formatter;
    EXPECT_TRUE(formatter.parse(text)) << narrow(text);
    return formatter;
}

// Before any parse the content is an empty object. With a, b and c present, setting a again moves
// c into a's slot and appends a, so the order becomes c, b, a.
TEST(JSONFormatterBasics, StartsAsAnEmptyObjectAndKeepsMemberOrder) {
    JSONFormatter formatter;
    EXPECT_EQ(L"{}", formatter.toString());
    formatter.setBool(L"a", true);
    formatter.setString(L"b", L"x");
    EXPECT_EQ(L"{\"a\":true,\"b\":\"x\"}", formatter.toString());
    formatter.setInt(L"c", 1);
    formatter.setInt(L"a", 2);
    EXPECT_EQ(L"{\"c\":1,\"b\":\"x\",\"a\":2}", formatter.toString());
}

// The 32-bit and 64-bit extremes come out as exact integers and 0.1 in its short form. The NaN
// member is dropped, not written, and the string array element "q\0r" is cut at its NUL to "q".
TEST(JSONFormatterBasics, WritesEveryKind) {
    JSONFormatter formatter;
    formatter.setInt(L"i", -1);
    formatter.setUint(L"u", 4294967295u);
    formatter.setInt64(L"i64", std::numeric_limits<std::int64_t>::min());
    formatter.setUint64(L"u64", std::numeric_limits<std::uint64_t>::max());
    formatter.setDouble(L"d", 0.1);
    formatter.setDouble(L"nan", std::numeric_limits<double>::quiet_NaN());
    formatter.setStringArray(L"sa", {L"p", std::wstring(L"q\0r", 3)});
    EXPECT_EQ(
        L"{\"i\":-1,\"u\":4294967295,\"i64\":-9223372036854775808,\"u64\":18446744073709551615,"
        L"\"d\":0.1,\"sa\":[\"p\",\"q\"]}",
        formatter.toString());
}

// Each failed parse on an object leaves the earlier member in place.
TEST(JSONFormatterParse, AcceptsObjectsOnly) {
    JSONFormatter formatter;
    formatter.setInt(L"keep", 1);
    EXPECT_FALSE(formatter.parse(L"{\"a\":"));
    EXPECT_FALSE(formatter.parse(L""));
    EXPECT_FALSE(formatter.parse(L"{} {}"));
    EXPECT_EQ(L"{\"keep\":1}", formatter.toString());

    // A value of another kind replaces the content and is reported as a failure.
    EXPECT_FALSE(formatter.parse(L"[1,2]"));
    EXPECT_EQ(L"[1,2]", formatter.toString());
    std::int32_t value = 0;
    std::vector<std::wstring> list;
    std::vector<JSONFormatter> objects;
    // In the array state no member can be found, so these readers fail; getStringArray fails here
    // too, though on an object a missing key counts as success.
    EXPECT_FALSE(formatter.getInt(L"keep", value));
    EXPECT_FALSE(formatter.getStringArray(L"k", list));
    EXPECT_FALSE(formatter.getObjectArray(L"k", objects));
    // While the content is not an object, every writer here is ignored without error.
    formatter.setInt(L"k", 1);
    formatter.appendString(L"k", L"x");
    formatter.appendObject(L"k", JSONFormatter());
    formatter.setObject(L"k", JSONFormatter());
    EXPECT_EQ(L"[1,2]", formatter.toString());

    // Setting it from that state copies nothing either.
    JSONFormatter target;
    // A non-object source adds nothing: not the member, not the appended element, and not the
    // whole list, even though its first element is a plain empty formatter.
    target.setObject(L"o", formatter);
    target.appendObject(L"a", formatter);
    target.setObjectArray(L"l", {JSONFormatter(), formatter});
    EXPECT_EQ(L"{}", target.toString());

    // Parsing an object again restores normal use; whitespace around and inside the object is
    // accepted and not kept.
    EXPECT_TRUE(formatter.parse(L" { \"again\" : true } "));
    EXPECT_EQ(L"{\"again\":true}", formatter.toString());
}

// getString returns the whole string including the escaped NUL, while getStringArray cuts each
// element at its first NUL.
TEST(JSONFormatterStrings, GetStringKeepsEmbeddedNulsWhileListsStopAtThem) {
    JSONFormatter formatter = parsedObject(L"{\"s\":\"ab\\u0000cd\",\"l\":[\"ab\\u0000cd\",\"e\"]}");
    std::wstring text;
    ASSERT_TRUE(formatter.getString(L"s", text));
    EXPECT_EQ(std::wstring(L"ab\0cd", 5), text);
    std::vector<std::wstring> list;
    ASSERT_TRUE(formatter.getStringArray(L"l", list));
    EXPECT_EQ((std::vector<std::wstring>{L"ab", L"e"}), list);

    formatter.setString(L"full", std::wstring(L"x\0y", 3));
    formatter.appendString(L"l", std::wstring(L"f\0g", 3));
    ASSERT_TRUE(formatter.getString(L"full", text));
    EXPECT_EQ(std::wstring(L"x\0y", 3), text);
    EXPECT_EQ(L"{\"s\":\"ab\\u0000cd\",\"l\":[\"ab\\u0000cd\",\"e\",\"f\"],\"full\":\"x\\u0000y\"}",
              formatter.toString());
}

// Keys are compared as whole std::wstring values, so a key with an embedded NUL is distinct from
// its prefix "a", and the match is case-sensitive.
TEST(JSONFormatterStrings, KeysAreWholeWideStrings) {
    JSONFormatter formatter;
    formatter.setInt(std::wstring(L"a\0b", 3), 1);
    formatter.setInt(L"a", 2);
    std::int32_t value = 0;
    ASSERT_TRUE(formatter.getInt(std::wstring(L"a\0b", 3), value));
    EXPECT_EQ(1, value);
    ASSERT_TRUE(formatter.getInt(L"a", value));
    EXPECT_EQ(2, value);
    EXPECT_FALSE(formatter.getInt(L"A", value));
}

// A reader succeeds only if the parsed number fits its type: 2147483648 fails getInt but passes
// getUint, and -1 fails both unsigned readers. In these rows a number written with a fraction
// answers only getDouble, and no integer answers it.
TEST(JSONFormatterNumbers, ReadersAcceptOnlyTheKindsANumberFits) {
    struct Case {
        const wchar_t* text;
        bool isInt, isUint, isInt64, isUint64, isDouble;
    };
    const Case cases[] = {
        {L"2147483647", true, true, true, true, false},
        {L"2147483648", false, true, true, true, false},
        {L"4294967295", false, true, true, true, false},
        {L"4294967296", false, false, true, true, false},
        {L"-1", true, false, true, false, false},
        {L"18446744073709551615", false, false, false, true, false},
        {L"5", true, true, true, true, false},
        {L"5.0", false, false, false, false, true},
        {L"false", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        // The number is wrapped as the single member n of an object, because parse accepts only
        // objects.
        const JSONFormatter formatter = parsedObject((std::wstring(L"{\"n\":") + c.text + L"}").c_str());
        std::int32_t i = 0;
        std::uint32_t u = 0;
        std::int64_t i64 = 0;
        std::uint64_t u64 = 0;
        double d = 0;
        EXPECT_EQ(c.isInt, formatter.getInt(L"n", i)) << narrow(c.text);
        EXPECT_EQ(c.isUint, formatter.getUint(L"n", u)) << narrow(c.text);
        EXPECT_EQ(c.isInt64, formatter.getInt64(L"n", i64)) << narrow(c.text);
        EXPECT_EQ(c.isUint64, formatter.getUint64(L"n", u64)) << narrow(c.text);
        EXPECT_EQ(c.isDouble, formatter.getDouble(L"n", d)) << narrow(c.text);
    }
    // A kind mismatch on the bool and string readers returns false and leaves both outputs at
    // their sentinel values.
    bool flag = true;
    std::wstring text = L"untouched";
    const JSONFormatter formatter = parsedObject(L"{\"n\":1}");
    EXPECT_FALSE(formatter.getBool(L"n", flag));
    EXPECT_FALSE(formatter.getString(L"n", text));
    EXPECT_TRUE(flag);
    EXPECT_EQ(L"untouched", text);
}

// A missing key reads as a successful empty list and leaves the output unchanged, while a present
// value of the wrong kind fails. Reads append element by element and keep what they appended
// before a bad element: "a" is added before 2 stops the string read.
TEST(JSONFormatterArrays, AbsentListsReadAsEmptySuccesses) {
    const JSONFormatter formatter = parsedObject(L"{\"n\":1,\"s\":[\"a\",2],\"o\":[{\"a\":1},\"x\",{}]}");
    std::vector<std::wstring> strings{L"kept"};
    std::vector<JSONFormatter> objects(1);
    EXPECT_TRUE(formatter.getStringArray(L"missing", strings));
    EXPECT_TRUE(formatter.getObjectArray(L"missing", objects));
    EXPECT_EQ(std::vector<std::wstring>{L"kept"}, strings);
    EXPECT_EQ(1u, objects.size());

    EXPECT_FALSE(formatter.getStringArray(L"n", strings));
    EXPECT_FALSE(formatter.getObjectArray(L"n", objects));
    EXPECT_FALSE(formatter.getStringArray(L"s", strings));
    EXPECT_EQ((std::vector<std::wstring>{L"kept", L"a"}), strings);
    EXPECT_FALSE(formatter.getObjectArray(L"o", objects));
    ASSERT_EQ(2u, objects.size());
    // objects[0] is the default element that was already there; the read appended only {"a":1}
    // before the string element ended it.
    EXPECT_EQ(L"{\"a\":1}", objects[1].toString());
}

// The first append under a new key creates the array at the end of the member order; later appends
// extend it in place, so "properties" stays ahead of "last".
TEST(JSONFormatterArrays, AppendCreatesTheArrayOrAppendsToIt) {
    JSONFormatter entry;
    entry.setString(L"name", L"p");
    JSONFormatter formatter;
    formatter.setInt(L"first", 0);
    formatter.appendObject(L"properties", entry);
    formatter.appendObject(L"properties", entry);
    formatter.setInt(L"last", 1);
    formatter.appendString(L"strings", L"a");
    formatter.appendString(L"strings", L"b");
    EXPECT_EQ(
        L"{\"first\":0,\"properties\":[{\"name\":\"p\"},{\"name\":\"p\"}],\"last\":1,\"strings\":[\"a\","
        L"\"b\"]}",
        formatter.toString());

    // Something other than an array under the key: refused.
    formatter.appendString(L"first", L"x");
    formatter.appendObject(L"last", entry);
    EXPECT_EQ(
        L"{\"first\":0,\"properties\":[{\"name\":\"p\"},{\"name\":\"p\"}],\"last\":1,\"strings\":[\"a\","
        L"\"b\"]}",
        formatter.toString());

    // The read returns copies that can be queried like any formatter.
    std::vector<JSONFormatter> read;
    ASSERT_TRUE(formatter.getObjectArray(L"properties", read));
    ASSERT_EQ(2u, read.size());
    std::wstring name;
    EXPECT_TRUE(read[1].getString(L"name", name));
    EXPECT_EQ(L"p", name);
}

// On success getObject replaces all of out's content, dropping its old member, with a copy of the
// member.
TEST(JSONFormatterObjects, GetObjectCopiesTheMember) {
    JSONFormatter source = parsedObject(L"{\"o\":{\"a\":[1,{\"b\":\"c\"}]},\"n\":1}");
    JSONFormatter out = parsedObject(L"{\"old\":true}");
    ASSERT_TRUE(source.getObject(L"o", out));
    EXPECT_EQ(L"{\"a\":[1,{\"b\":\"c\"}]}", out.toString());
    // Deep: changing either side leaves the other alone.
    source.setInt(L"o", 5);
    out.setInt(L"x", 1);
    EXPECT_EQ(L"{\"n\":1,\"o\":5}", source.toString());
    EXPECT_EQ(L"{\"a\":[1,{\"b\":\"c\"}],\"x\":1}", out.toString());

    // A member that is not an object, or a missing one, fails and leaves out exactly as it was.
    EXPECT_FALSE(source.getObject(L"n", out));
    EXPECT_FALSE(source.getObject(L"missing", out));
    EXPECT_EQ(L"{\"a\":[1,{\"b\":\"c\"}],\"x\":1}", out.toString());

    // Into itself.
    JSONFormatter self = parsedObject(L"{\"inner\":{\"z\":1},\"y\":2}");
    // Reading a member into the formatter that holds it still works: the inner object replaces the
    // whole content.
    ASSERT_TRUE(self.getObject(L"inner", self));
    EXPECT_EQ(L"{\"z\":1}", self.toString());
}

// The setters store snapshots, so the later change to inner does not reach either stored copy.
TEST(JSONFormatterObjects, SetAndAppendCopyTheOtherObject) {
    JSONFormatter inner;
    inner.setString(L"k", L"v");
    JSONFormatter formatter;
    formatter.setObject(L"o", inner);
    formatter.setObjectArray(L"list", {inner, JSONFormatter()});
    inner.setString(L"k", L"changed");
    EXPECT_EQ(L"{\"o\":{\"k\":\"v\"},\"list\":[{\"k\":\"v\"},{}]}", formatter.toString());

    // With itself as the other formatter.
    JSONFormatter self;
    self.setInt(L"a", 1);
    // The copy is taken before the member is added, so it holds only a; the append below then sees
    // a and copy, but not arr.
    self.setObject(L"copy", self);
    self.appendObject(L"arr", self);
    EXPECT_EQ(L"{\"a\":1,\"copy\":{\"a\":1},\"arr\":[{\"a\":1,\"copy\":{\"a\":1}}]}", self.toString());
}

// Copy construction and assignment both give independent deep copies, and assignment drops the
// target's earlier member "gone".
TEST(JSONFormatterCopies, AreDeepAndIndependent) {
    JSONFormatter original = parsedObject(L"{\"a\":{\"b\":1}}");
    JSONFormatter copy(original);
    JSONFormatter assigned;
    assigned.setInt(L"gone", 1);
    assigned = original;
    original.setInt(L"a", 2);
    EXPECT_EQ(L"{\"a\":{\"b\":1}}", copy.toString());
    EXPECT_EQ(L"{\"a\":{\"b\":1}}", assigned.toString());
    assigned = assigned;  // self-assignment keeps the content
    EXPECT_EQ(L"{\"a\":{\"b\":1}}", assigned.toString());

    // A non-object content is copied as it is.
    JSONFormatter array;
    // Parsing the array fails but still stores it, and the copy constructor copies that array as
    // it is.
    EXPECT_FALSE(array.parse(L"[1]"));
    EXPECT_EQ(L"[1]", JSONFormatter(array).toString());
}

TEST(JSONFormatterCopies, AMovedFromFormatterActsAsAFreshOne) {
    JSONFormatter source = parsedObject(L"{\"a\":1}");
    JSONFormatter moved(std::move(source));
    EXPECT_EQ(L"{\"a\":1}", moved.toString());
    EXPECT_EQ(L"{}", source.toString());  // NOLINT: defined state after a move
    std::int32_t value = 0;
    std::vector<std::wstring> list;
    EXPECT_FALSE(source.getInt(L"a", value));
    // This succeeds because a missing key reads as an empty list.
    EXPECT_TRUE(source.getStringArray(L"a", list));
    EXPECT_EQ(L"{}", JSONFormatter(source).toString());
    source.setInt(L"b", 2);
    EXPECT_EQ(L"{\"b\":2}", source.toString());
}

// Counts the calls of the replaceable set step.
class CountingFormatter : public JSONFormatter {
  public:
    // Number of setMember calls seen since construction.
    int calls = 0;

  protected:
    // Counts the call, then forwards to the base so the member is still stored; the expected text
    // below depends on that forward.
    void setMember(internal::JsonValue& name, internal::JsonValue& value) noexcept override {
        ++calls;
        JSONFormatter::setMember(name, value);
    }
};

// Each of the ten setters calls setMember exactly once. appendString and appendObject create their
// arrays without it, yet their members still appear in the output.
TEST(JSONFormatterSetMember, EverySetterGoesThroughItAndAppendsDoNot) {
    CountingFormatter formatter;
    const JSONFormatter other;
    formatter.setString(L"a", L"x");
    formatter.setBool(L"b", true);
    formatter.setInt(L"c", 1);
    formatter.setUint(L"d", 1);
    formatter.setInt64(L"e", 1);
    formatter.setUint64(L"f", 1);
    formatter.setDouble(L"g", 1.5);
    formatter.setStringArray(L"h", {L"x"});
    formatter.setObject(L"i", other);
    formatter.setObjectArray(L"j", {other});
    EXPECT_EQ(10, formatter.calls);
    formatter.appendString(L"k", L"x");
    formatter.appendObject(L"l", other);
    EXPECT_EQ(10, formatter.calls);
    EXPECT_EQ(
        L"{\"a\":\"x\",\"b\":true,\"c\":1,\"d\":1,\"e\":1,\"f\":1,\"g\":1.5,\"h\":[\"x\"],\"i\":{},"
        L"\"j\":[{}],\"k\":[\"x\"],\"l\":[{}]}",
        formatter.toString());
}

// Neither failure, whether bad text or a valid non-object, writes any log line.
TEST(JSONFormatterCopies, NothingIsLogged) {
    testsupport::LogCapture log;
    JSONFormatter formatter;
    EXPECT_FALSE(formatter.parse(L"nope"));
    EXPECT_FALSE(formatter.parse(L"[]"));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

}  // namespace
}  // namespace Tarsel
