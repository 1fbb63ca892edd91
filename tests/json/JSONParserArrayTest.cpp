/*
 * Tests pin down how JSONParser reads and writes arrays held under a key. The get*Array readers
 * append to the caller's vector one element at a time and stop at the first element that does not
 * fit, so a failed read can leave a partial result. When a member name is given, each element must
 * be an object, and that member is read in its place. setIntArray, setStringArray,
 * appendArrayEntry and appendJSON build arrays, skipping null values and JSON text that does not
 * parse. Appending to a member that is not an array changes nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/JSONParser.h"
#include "support/CapturingLog.h"

namespace Tarsel {
namespace {

using testsupport::narrow;

// Parses text that must be valid and returns the parser; a failure is recorded without stopping
// the test.
JSONParser parsed(const wchar_t* text) {
    JSONParser parser;
    EXPECT_TRUE(parser.parse(text)) << narrow(text);
    return parser;
}

// An empty or null memberName reads the elements as strings, and a non-empty one reads that member
// from each object element. Results are appended after the existing "before" entry, and each
// string is cut at its first NUL.
TEST(JSONParserArrays, StringArrayReadsElementsOrNamedMembers) {
    struct Case {
        const wchar_t* array;
        const wchar_t* memberName;
        bool result;
        std::vector<std::wstring> appended;
    };
    const Case cases[] = {
        {L"[\"a\",\"b\"]", L"", true, {L"a", L"b"}},
        {L"[\"a\",\"b\"]", nullptr, true, {L"a", L"b"}},
        {L"[]", L"", true, {}},
        {L"[\"a\",1,\"c\"]", L"", false, {L"a"}},
        {L"[\"a\\u0000b\"]", L"", true, {L"a"}},
        {L"[{\"id\":\"x\"},{\"id\":\"y\"}]", L"id", true, {L"x", L"y"}},
        // The element without the member ends the read; the first string stays.
        {L"[{\"id\":\"x\"},{\"other\":\"y\"},{\"id\":\"z\"}]", L"id", false, {L"x"}},
        {L"[{\"id\":\"x\"},{\"id\":5}]", L"id", false, {L"x"}},
        // Elements that are not objects cannot hold the member: refused, no harm.
        {L"[\"id\",[\"id\"]]", L"id", false, {}},
        {L"[{\"id\":\"x\"},\"id\"]", L"id", false, {L"x"}},
        {L"{\"id\":\"x\"}", L"id", false, {}},
        {L"\"a\"", L"", false, {}},
    };
    for (const Case& c : cases) {
        // Each value is wrapped under key k of an object so that parse accepts it, including the
        // rows whose value is not an array.
        JSONParser parser = parsed((std::wstring(L"{\"k\":") + c.array + L"}").c_str());
        std::vector<std::wstring> out{L"before"};
        EXPECT_EQ(c.result, parser.getStringArray(L"k", out, c.memberName)) << narrow(c.array);
        std::vector<std::wstring> expected{L"before"};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(expected, out) << narrow(c.array);
    }
}

// The same scheme for integers: only values that fit a signed 32-bit int and are written without a
// fraction are read, so 2147483648 or 2.0 stops the read right after 1.
TEST(JSONParserArrays, IntArrayReadsSigned32BitElementsOrNamedMembers) {
    struct Case {
        const wchar_t* array;
        const wchar_t* memberName;
        bool result;
        std::vector<std::int32_t> appended;
    };
    const Case cases[] = {
        {L"[1,-2,2147483647,-2147483648]", L"", true, {1, -2, 2147483647, -2147483647 - 1}},
        {L"[1,2147483648]", L"", false, {1}},
        {L"[1,2.0]", L"", false, {1}},
        {L"[1,\"2\"]", L"", false, {1}},
        {L"[{\"n\":1},{\"n\":2}]", L"n", true, {1, 2}},
        {L"[{\"n\":1},{\"m\":2}]", L"n", false, {1}},
        {L"[3]", L"n", false, {}},
    };
    for (const Case& c : cases) {
        JSONParser parser = parsed((std::wstring(L"{\"k\":") + c.array + L"}").c_str());
        std::vector<std::int32_t> out{99};
        EXPECT_EQ(c.result, parser.getIntArray(L"k", out, c.memberName)) << narrow(c.array);
        std::vector<std::int32_t> expected{99};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(expected, out) << narrow(c.array);
    }
}

// Each element comes back as compact JSON text, rebuilt by setting its members one at a time.
TEST(JSONParserArrays, ObjectArrayRebuildsEachObject) {
    JSONParser parser = parsed(
        L"{\"k\":[ {\"s\":\"a\\u0000b\",\"n\":1,\"o\":{\"x\":[1,2.5,\"q\\u0000r\"]}},{},"
        L"{\"dup\":1,\"other\":2,\"dup\":\"last\"} ]}");
    std::vector<std::wstring> out;
    ASSERT_TRUE(parser.getObjectArray(L"k", out));
    const std::vector<std::wstring> expected{
        // A string member ends at its first NUL; other members keep their whole text.
        L"{\"s\":\"a\",\"n\":1,\"o\":{\"x\":[1,2.5,\"q\\u0000r\"]}}",
        // An empty object stays an object.
        L"{}",
        // Members are set one by one, so a repeated name replaces the earlier one.
        L"{\"other\":2,\"dup\":\"last\"}",
    };
    EXPECT_EQ(expected, out);
}

// The read stops at the empty array element and keeps the object before it. A non-array member or
// a missing key fails and appends nothing.
TEST(JSONParserArrays, ObjectArrayStopsAtTheFirstNonObject) {
    JSONParser parser = parsed(L"{\"k\":[{\"a\":1},[],{\"b\":2}],\"n\":1}");
    std::vector<std::wstring> out;
    EXPECT_FALSE(parser.getObjectArray(L"k", out));
    EXPECT_EQ(std::vector<std::wstring>{L"{\"a\":1}"}, out);
    EXPECT_FALSE(parser.getObjectArray(L"n", out));
    EXPECT_FALSE(parser.getObjectArray(L"missing", out));
    EXPECT_EQ(1u, out.size());
}

// The const wchar_t* form of setStringArray skips null pointers, while the std::wstring form keeps
// empty strings and embedded NULs, which are escaped on output; an empty int list is written as
// [].
TEST(JSONParserArrays, SettersWriteTheListsInOrder) {
    JSONParser parser;
    parser.setIntArray(L"i", {3, -1, 2147483647});
    parser.setStringArray(L"s", std::vector<std::wstring>{L"x", std::wstring(L"y\0z", 3), L""});
    parser.setStringArray(L"p", std::vector<const wchar_t*>{L"a", nullptr, L"b"});
    parser.setIntArray(L"empty", std::vector<std::int32_t>{});
    EXPECT_EQ(L"{\"i\":[3,-1,2147483647],\"s\":[\"x\",\"y\\u0000z\",\"\"],\"p\":[\"a\",\"b\"],\"empty\":[]}",
              parser.toString());

    std::vector<std::int32_t> ints;
    // An empty memberName reads the stored integers back directly.
    EXPECT_TRUE(parser.getIntArray(L"i", ints, L""));
    EXPECT_EQ((std::vector<std::int32_t>{3, -1, 2147483647}), ints);
}

// A non-empty name wraps each value in an object under that name, and an empty or null name
// appends the value as a plain string. A null value appends nothing and does not create the key.
TEST(JSONParserArrays, AppendArrayEntryBuildsObjectsOrStrings) {
    JSONParser parser;
    parser.appendArrayEntry(L"named", L"v", L"name");
    parser.appendArrayEntry(L"named", L"v", L"name");
    parser.appendArrayEntry(L"plain", L"v", L"");
    parser.appendArrayEntry(std::wstring(L"plain"), std::wstring(L"w"), std::wstring());
    parser.appendArrayEntry(L"nullName", L"v", nullptr);
    parser.appendArrayEntry(L"nullValue", nullptr, L"name");
    EXPECT_EQ(L"{\"named\":[{\"name\":\"v\"},{\"name\":\"v\"}],\"plain\":[\"v\",\"w\"],\"nullName\":[\"v\"]}",
              parser.toString());

    std::vector<std::wstring> names;
    EXPECT_TRUE(parser.getStringArray(L"named", names, L"name"));
    EXPECT_EQ((std::vector<std::wstring>{L"v", L"v"}), names);
}

TEST(JSONParserArrays, AppendJSONParsesAndAppends) {
    JSONParser parser;
    // The root starts as a string, not an object.
    ASSERT_TRUE(parser.parse(L"\"not an object\""));
    // appendJSON turns the non-object root into an object and accepts any JSON value, trimmed of
    // whitespace; the unterminated text and the null pointer below are skipped.
    parser.appendJSON(L"list", L"{\"a\":1}");
    parser.appendJSON(L"list", L" 2.5 ");
    parser.appendJSON(L"list", L"[\"x\"]");
    parser.appendJSON(L"list", L"{");
    parser.appendJSON(L"list", static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(L"{\"list\":[{\"a\":1},2.5,[\"x\"]]}", parser.toString());

    // Bad text changes nothing at all, not even a root that is not an object.
    JSONParser other;
    // The text is parsed before anything else happens, so when it fails the fresh null root is
    // never turned into an empty object.
    other.appendJSON(L"list", L"]");
    EXPECT_EQ(L"null", other.toString());
}

// Each row puts a non-array value under k, followed by another member. All three append forms must
// leave the text identical, member order included.
TEST(JSONParserArrays, AppendingToAMemberThatIsNotAnArrayIsRefused) {
    const wchar_t* const members[] = {L"1", L"\"s\"", L"{}", L"{\"a\":[]}", L"null", L"true"};
    for (const wchar_t* member : members) {
        const std::wstring text = std::wstring(L"{\"k\":") + member + L",\"z\":0}";
        JSONParser parser = parsed(text.c_str());
        parser.appendArrayEntry(L"k", L"v", L"n");
        parser.appendArrayEntry(L"k", L"v", L"");
        parser.appendJSON(L"k", L"1");
        EXPECT_EQ(text, parser.toString()) << narrow(member);
    }
}

}  // namespace
}  // namespace Tarsel
