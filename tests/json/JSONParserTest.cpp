/*
 * Tests pin down JSONParser as the holder of one parsed JSON value. A fresh parser holds null, and
 * parse replaces the content only when the whole text is one valid value, so a rejected text keeps
 * what was there. Scalar readers succeed only on an object root whose member has the matching kind
 * and fits the output type, and otherwise they leave their output untouched. Writers first turn a
 * non-object root into an empty object, replace a repeated name by moving the last member into its
 * slot, and ignore null keys and non-finite doubles. Copies share one document, and failures are
 * not logged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/JSONParser.h"
#include "support/CapturingLog.h"

namespace Tarsel {
namespace {

using testsupport::narrow;

// The default root is null, which isEmpty counts as empty, and no reader finds anything in it, so
// every output keeps its sentinel value.
TEST(JSONParserFresh, HoldsNullAndAnswersNothing) {
    const JSONParser parser;
    EXPECT_EQ(L"null", parser.toString());
    EXPECT_TRUE(parser.isEmpty());

    bool b = true;
    std::wstring s = L"untouched";
    std::int32_t i = 7;
    std::int64_t i64 = 7;
    std::uint32_t u = 7;
    std::uint64_t u64 = 7;
    double d = 7.5;
    std::vector<std::wstring> strings{L"kept"};
    std::vector<std::int32_t> ints{3};
    EXPECT_FALSE(parser.getBool(L"a", b));
    EXPECT_FALSE(parser.getString(L"a", s));
    EXPECT_FALSE(parser.getInt(L"a", i));
    EXPECT_FALSE(parser.getInt64(L"a", i64));
    EXPECT_FALSE(parser.getUint(L"a", u));
    EXPECT_FALSE(parser.getUint64(L"a", u64));
    EXPECT_FALSE(parser.getDouble(L"a", d));
    EXPECT_FALSE(parser.getValueText(L"a", s));
    EXPECT_FALSE(parser.getStringArray(L"a", strings, L""));
    EXPECT_FALSE(parser.getObjectArray(L"a", strings));
    EXPECT_FALSE(parser.getIntArray(L"a", ints, L""));
    EXPECT_TRUE(b);
    EXPECT_EQ(L"untouched", s);
    EXPECT_EQ(7, i);
    EXPECT_EQ(7, i64);
    EXPECT_EQ(7u, u);
    EXPECT_EQ(7u, u64);
    EXPECT_EQ(7.5, d);
    EXPECT_EQ(std::vector<std::wstring>{L"kept"}, strings);
    EXPECT_EQ(std::vector<std::int32_t>{3}, ints);
}

// Whitespace around and inside the value is dropped, and numbers with an exponent or fraction come
// out as doubles: 1E2 becomes 100.0 and 1.50 becomes 1.5. Control characters are escaped again
// with uppercase hex, an escaped solidus comes out bare, and other escaped characters come out as
// raw code units.
TEST(JSONParserParse, AcceptsOneValueAndWritesItCompactly) {
    struct Case {
        const wchar_t* text;
        const wchar_t* compact;
    };
    const Case cases[] = {
        {L" { \"a\" : [ 1 , 2.5 , true , null , \"x\" ] }\r\n\t", L"{\"a\":[1,2.5,true,null,\"x\"]}"},
        {L"[]", L"[]"},
        {L"\"text\"", L"\"text\""},
        {L"-12", L"-12"},
        {L"1E2", L"100.0"},
        {L"1.50", L"1.5"},
        {L"{\"b\":{},\"a\":{\"c\":[]}}", L"{\"b\":{},\"a\":{\"c\":[]}}"},
        {L"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", L"\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
        {L"\"\\u001f\\u0041\\u00e9\"", L"\"\\u001FA\u00e9\""},
        // Surrogate pairs come out as the two code units, not as escapes.
        {L"\"\\uD83D\\uDE00\"", L"\"\xD83D\xDE00\""},
        // An escaped NUL stays in the string and is escaped again on the way out.
        {L"\"a\\u0000b\"", L"\"a\\u0000b\""},
    };
    for (const Case& c : cases) {
        JSONParser parser;
        EXPECT_TRUE(parser.parse(c.text)) << narrow(c.text);
        EXPECT_EQ(c.compact, parser.toString()) << narrow(c.text);
    }
}

// Each bad text is tried on a parser holding {"keep":1}, and that content must survive. The list
// covers trailing content, trailing commas, comments, truncation, bad or short escapes, unpaired
// surrogate escapes, a raw control character, broken literals, a leading zero, incomplete numbers,
// an exponent beyond the double range, and single-quoted or unquoted names.
TEST(JSONParserParse, RefusesBadTextAndKeepsTheOldContent) {
    const wchar_t* const bad[] = {
        L"",
        L"   ",
        L"{} {}",
        L"{\"a\":1} x",
        L"[1,]",
        L"{\"a\":1,}",
        L"// comment\n{}",
        L"{\"a\":",
        L"{\"a\"",
        L"[1, 2",
        L"\"open",
        L"\"bad escape \\x\"",
        L"\"short escape \\u12\"",
        L"\"high surrogate alone \\uD800\"",
        L"\"high surrogate then letter \\uD800\\u0041\"",
        L"\"low surrogate alone \\uDC00\"",
        L"\"raw control \x0001 character\"",
        L"nul",
        L"tru",
        L"01",
        L"1.",
        L"-",
        L"1e",
        L"1e400",
        L"NaN",
        L"{'a':1}",
        L"{a:1}",
    };
    for (const wchar_t* text : bad) {
        JSONParser parser;
        ASSERT_TRUE(parser.parse(L"{\"keep\":1}"));
        EXPECT_FALSE(parser.parse(text)) << narrow(text);
        EXPECT_EQ(L"{\"keep\":1}", parser.toString()) << narrow(text);
    }
    JSONParser parser;
    // A null pointer fails and leaves the fresh null root in place.
    EXPECT_FALSE(parser.parse(static_cast<const wchar_t*>(nullptr)));
    EXPECT_EQ(L"null", parser.toString());
}

// The std::wstring overload reads only up to the first NUL, so the garbage after it is never seen.
TEST(JSONParserParse, WideStringFormEndsAtTheFirstNul) {
    JSONParser parser;
    EXPECT_TRUE(parser.parse(std::wstring(L"{\"a\":1}\0garbage", 15)));
    EXPECT_EQ(L"{\"a\":1}", parser.toString());
}

// A successful parse discards the earlier object completely, and isEmpty is true for the array
// root even though it holds elements.
TEST(JSONParserParse, ReplacesTheContentOnSuccess) {
    JSONParser parser;
    parser.setInt(L"old", 1);
    ASSERT_TRUE(parser.parse(L"[1,2]"));
    EXPECT_EQ(L"[1,2]", parser.toString());
    std::int32_t value = 0;
    EXPECT_FALSE(parser.getInt(L"old", value));
    EXPECT_TRUE(parser.isEmpty());
}

// Values count up from 0 in set order. Re-setting a name moves the last member into its slot and
// appends the new value: with a, b, c present, setting a again puts c first and a last. Re-setting
// the last member leaves the order as it was.
TEST(JSONParserMembers, ReplacementMovesTheLastMemberIntoItsPlace) {
    struct Case {
        std::vector<const wchar_t*> setOrder;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {{L"a", L"b", L"c", L"a"}, L"{\"c\":2,\"b\":1,\"a\":3}"},
        {{L"a", L"b", L"c", L"b"}, L"{\"a\":0,\"c\":2,\"b\":3}"},
        {{L"a", L"b", L"c", L"c"}, L"{\"a\":0,\"b\":1,\"c\":3}"},
        {{L"a", L"a"}, L"{\"a\":1}"},
        {{L"a", L"A"}, L"{\"a\":0,\"A\":1}"},  // names are case-sensitive
    };
    for (const Case& c : cases) {
        JSONParser parser;
        std::int32_t value = 0;
        for (const wchar_t* key : c.setOrder) {
            parser.setInt(key, value++);
        }
        EXPECT_EQ(c.expected, parser.toString());
    }
}

// Members that came from parse follow the same rule as those that were set.
TEST(JSONParserMembers, ReplacementAppliesToParsedContentToo) {
    JSONParser parser;
    ASSERT_TRUE(parser.parse(L"{\"a\":1,\"b\":2,\"c\":3}"));
    parser.setString(L"a", L"x");
    EXPECT_EQ(L"{\"c\":3,\"b\":2,\"a\":\"x\"}", parser.toString());
}

// Which integer readers answer for a number, as read from text.
struct NumberCase {
    const wchar_t* text;
    bool isInt, isUint, isInt64, isUint64, isDouble;
};

// The rows sit on each type's boundary and one step past it. Integers beyond both the uint64 and
// int64 ranges still parse, but only getDouble reads them.
const NumberCase kNumberCases[] = {
    {L"0", true, true, true, true, false},
    {L"-1", true, false, true, false, false},
    {L"2147483647", true, true, true, true, false},
    {L"2147483648", false, true, true, true, false},
    {L"-2147483648", true, false, true, false, false},
    {L"-2147483649", false, false, true, false, false},
    {L"4294967295", false, true, true, true, false},
    {L"4294967296", false, false, true, true, false},
    {L"9223372036854775807", false, false, true, true, false},
    {L"9223372036854775808", false, false, false, true, false},
    {L"-9223372036854775808", false, false, true, false, false},
    {L"18446744073709551615", false, false, false, true, false},
    {L"18446744073709551616", false, false, false, false, true},
    {L"-9223372036854775809", false, false, false, false, true},
    {L"5", true, true, true, true, false},
    {L"5.0", false, false, false, false, true},
    {L"5e0", false, false, false, false, true},
    {L"-0.5", false, false, false, false, true},
    {L"true", false, false, false, false, false},
    {L"\"5\"", false, false, false, false, false},
};

// Every reader that answers must return the number itself: the 64-bit results are checked against
// getValueText, and the 32-bit results against the 64-bit ones.
TEST(JSONParserNumbers, ReadersAcceptOnlyTheKindsANumberFits) {
    for (const NumberCase& c : kNumberCases) {
        JSONParser parser;
        ASSERT_TRUE(parser.parse(std::wstring(L"{\"n\":") + c.text + L"}")) << narrow(c.text);
        std::int32_t i = 0;
        std::uint32_t u = 0;
        std::int64_t i64 = 0;
        std::uint64_t u64 = 0;
        double d = 0;
        EXPECT_EQ(c.isInt, parser.getInt(L"n", i)) << narrow(c.text);
        EXPECT_EQ(c.isUint, parser.getUint(L"n", u)) << narrow(c.text);
        EXPECT_EQ(c.isInt64, parser.getInt64(L"n", i64)) << narrow(c.text);
        EXPECT_EQ(c.isUint64, parser.getUint64(L"n", u64)) << narrow(c.text);
        EXPECT_EQ(c.isDouble, parser.getDouble(L"n", d)) << narrow(c.text);
        // What was read is the number itself, in every kind that answered.
        std::wstring text;
        ASSERT_TRUE(parser.getValueText(L"n", text));
        if (c.isInt64) {
            EXPECT_EQ(std::to_wstring(i64), text);
        }
        if (c.isUint64) {
            EXPECT_EQ(std::to_wstring(u64), text);
        }
        if (c.isInt) {
            EXPECT_EQ(i64, i);
        }
        if (c.isUint) {
            EXPECT_EQ(u64, u);
        }
    }
}

// Each setter stores its own kind. The double 5.0 is written as 5.0 and refused by getInt, while
// the integer setters' values are refused only by readers they do not fit.
TEST(JSONParserNumbers, SettersKeepTheKindsOfTheirValues) {
    JSONParser parser;
    parser.setInt(L"int", -5);
    parser.setUint(L"uint", 4294967295u);
    parser.setInt64(L"int64", std::numeric_limits<std::int64_t>::min());
    parser.setUint64(L"uint64", std::numeric_limits<std::uint64_t>::max());
    parser.setDouble(L"double", 5.0);
    EXPECT_EQ(
        L"{\"int\":-5,\"uint\":4294967295,\"int64\":-9223372036854775808,"
        L"\"uint64\":18446744073709551615,\"double\":5.0}",
        parser.toString());

    std::int32_t i = 0;
    std::uint32_t u = 0;
    double d = 0;
    EXPECT_TRUE(parser.getInt(L"int", i));
    EXPECT_EQ(-5, i);
    EXPECT_FALSE(parser.getUint(L"int", u));
    EXPECT_FALSE(parser.getInt(L"uint", i));
    EXPECT_TRUE(parser.getDouble(L"double", d));
    EXPECT_EQ(5.0, d);
    EXPECT_FALSE(parser.getInt(L"double", i));
    // A small unsigned value set as 64 bits still answers the narrower readers.
    parser.setUint64(L"small", 7);
    EXPECT_TRUE(parser.getInt(L"small", i));
    EXPECT_EQ(7, i);
}

// Each double must come out in the shortest text that reads back to the same value; rows without a
// text only check the round trip.
TEST(JSONParserNumbers, DoublesRoundTripInTheirShortestForm) {
    struct Case {
        double value;
        const wchar_t* text;
    };
    const Case cases[] = {
        {0.1, L"0.1"},
        {1.0 / 3.0, L"0.3333333333333333"},
        {5.0, L"5.0"},
        {-2.5, L"-2.5"},
        {1e300, L"1e300"},
        {1e-7, L"1e-7"},
        {123456.789, L"123456.789"},
        {std::numeric_limits<double>::max(), L"1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), L"5e-324"},
        // Values whose 17 digits are not unique: any of them must read back exactly.
        {0.1 + 0.2, nullptr},
        {2.0 / 3.0 * 1e-200, nullptr},
        {9007199254740993.0, nullptr},
    };
    for (const Case& c : cases) {
        JSONParser parser;
        parser.setDouble(L"d", c.value);
        if (c.text != nullptr) {
            EXPECT_EQ(std::wstring(L"{\"d\":") + c.text + L"}", parser.toString());
        }
        JSONParser reread;
        // The output is reparsed by a second parser, which proves the written text is exact.
        ASSERT_TRUE(reread.parse(parser.toString()));
        double back = 0;
        ASSERT_TRUE(reread.getDouble(L"d", back)) << narrow(parser.toString());
        EXPECT_EQ(c.value, back) << narrow(parser.toString());
    }
}

// Parsing picks the double nearest to the full decimal text, however long: 800 threes still give
// 1/3, and 400 leading zeros offset by e400 give 0.1.
TEST(JSONParserNumbers, DecimalsReadAsTheNearestDouble) {
    struct Case {
        std::wstring text;
        double value;
    };
    const Case cases[] = {
        {L"0.30000000000000004", 0.1 + 0.2},
        {L"0.30000000000000007", 0.1 + 0.2},
        {L"2.2250738585072011e-308", 2.2250738585072011e-308},
        {L"0." + std::wstring(800, L'3'), 1.0 / 3.0},
        {L"0." + std::wstring(400, L'0') + L"1e400", 0.1},
    };
    for (const Case& c : cases) {
        JSONParser parser;
        ASSERT_TRUE(parser.parse(L"{\"d\":" + c.text + L"}")) << narrow(c.text);
        double value = 0;
        ASSERT_TRUE(parser.getDouble(L"d", value));
        EXPECT_EQ(c.value, value) << narrow(c.text);
    }
}

// setDouble ignores NaN and both infinities, so d keeps 1.5 and e is never created.
TEST(JSONParserNumbers, NonFiniteDoublesAreIgnored) {
    JSONParser parser;
    parser.setDouble(L"d", 1.5);
    parser.setDouble(L"d", std::numeric_limits<double>::quiet_NaN());
    parser.setDouble(L"d", std::numeric_limits<double>::infinity());
    parser.setDouble(L"e", -std::numeric_limits<double>::infinity());
    EXPECT_EQ(L"{\"d\":1.5}", parser.toString());
}

// getString and getValueText stop at the first NUL, while surrogate pairs, whether escaped or raw,
// come back as their two code units.
TEST(JSONParserStrings, GetStringStopsAtTheFirstNulAndKeepsSurrogatePairs) {
    JSONParser parser;
    ASSERT_TRUE(
        parser.parse(L"{\"nul\":\"ab\\u0000cd\",\"pair\":\"x\\uD83D\\uDE00y\",\"raw\":\"\xD83D\xDE00\"}"));
    std::wstring text;
    ASSERT_TRUE(parser.getString(L"nul", text));
    EXPECT_EQ(L"ab", text);
    ASSERT_TRUE(parser.getValueText(L"nul", text));
    EXPECT_EQ(L"ab", text);
    ASSERT_TRUE(parser.getString(L"pair", text));
    EXPECT_EQ(L"x\xD83D\xDE00y", text);
    ASSERT_TRUE(parser.getString(L"raw", text));
    EXPECT_EQ(L"\xD83D\xDE00", text);
    // The whole string survives in the document.
    EXPECT_NE(std::wstring::npos, parser.toString().find(L"\"ab\\u0000cd\""));
}

TEST(JSONParserStrings, RawLoneSurrogatesPassThroughUnchanged) {
    // The default flags do not validate the encoding; Windows strings may hold lone
    // surrogates, and they come back out exactly as they went in.
    JSONParser parser;
    ASSERT_TRUE(parser.parse(L"{\"s\":\"a\xD800z\"}"));
    std::wstring text;
    ASSERT_TRUE(parser.getString(L"s", text));
    EXPECT_EQ(L"a\xD800z", text);
    EXPECT_EQ(L"{\"s\":\"a\xD800z\"}", parser.toString());
}

// The four overloads store the same result, and a null value pointer writes nothing, so e does not
// exist yet.
TEST(JSONParserStrings, AllFourSetStringFormsAgree) {
    JSONParser parser;
    parser.setString(std::wstring(L"a"), std::wstring(L"1"));
    parser.setString(std::wstring(L"b"), L"2");
    parser.setString(L"c", std::wstring(L"3"));
    parser.setString(L"d", L"4");
    parser.setString(L"e", static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(L"{\"a\":\"1\",\"b\":\"2\",\"c\":\"3\",\"d\":\"4\"}", parser.toString());
    // The wide-string forms forward NUL-terminated texts.
    parser.setString(std::wstring(L"e\0x", 3), std::wstring(L"5\0y", 3));
    // Both wide strings were forwarded up to their NUL, so key e now holds "5".
    std::wstring value;
    ASSERT_TRUE(parser.getString(L"e", value));
    EXPECT_EQ(L"5", value);
}

// getValueText gives a string's contents without quotes, numbers and booleans as written, null as
// empty text, and objects and arrays as compact JSON.
TEST(JSONParserValueText, GivesTextForEveryKindOfValue) {
    JSONParser parser;
    ASSERT_TRUE(
        parser.parse(L"{\"null\":null,\"s\":\"text\",\"n\":5,\"d\":2.5,\"b\":false,"
                     L"\"o\":{ \"x\" : [1, {\"y\":\"z\"}] },\"a\":[ ]}"));
    struct Case {
        const wchar_t* key;
        const wchar_t* text;
    };
    const Case cases[] = {
        {L"null", L""}, {L"s", L"text"},  {L"n", L"5"},
        {L"d", L"2.5"}, {L"b", L"false"}, {L"o", L"{\"x\":[1,{\"y\":\"z\"}]}"},
        {L"a", L"[]"},
    };
    for (const Case& c : cases) {
        // Each read starts from "previous", so a match proves the reader overwrote it, even for
        // the empty text of null.
        std::wstring text = L"previous";
        EXPECT_TRUE(parser.getValueText(c.key, text)) << narrow(c.key);
        EXPECT_EQ(c.text, text) << narrow(c.key);
    }
    std::wstring text = L"untouched";
    EXPECT_FALSE(parser.getValueText(L"missing", text));
    EXPECT_EQ(L"untouched", text);
}

// A null key makes every reader fail and every writer leave the document unchanged.
TEST(JSONParserKeys, NullKeysFailReadersAndAreIgnoredByWriters) {
    JSONParser parser;
    ASSERT_TRUE(parser.parse(L"{\"a\":true}"));
    const wchar_t* const none = nullptr;
    bool b = false;
    std::wstring s;
    std::vector<std::wstring> list;
    EXPECT_FALSE(parser.getBool(none, b));
    EXPECT_FALSE(parser.getString(none, s));
    EXPECT_FALSE(parser.getValueText(none, s));
    EXPECT_FALSE(parser.getStringArray(none, list, nullptr));
    parser.setBool(none, true);
    parser.setString(none, L"x");
    parser.setInt(none, 1);
    parser.setDouble(none, 1.5);
    parser.setJSON(none, L"{}");
    parser.appendJSON(none, L"1");
    parser.appendArrayEntry(none, L"v", L"n");
    parser.setStringArray(none, std::vector<const wchar_t*>{L"x"});
    parser.setIntArray(none, std::vector<std::int32_t>{1});
    EXPECT_EQ(L"{\"a\":true}", parser.toString());
}

// Escaped names are stored as code units and matched exactly: changing the case of the first
// letter, or leaving out the escaped character, finds nothing.
TEST(JSONParserKeys, MemberNamesAreExactCodeUnits) {
    JSONParser parser;
    ASSERT_TRUE(parser.parse(L"{\"K\\u00e9y\":1,\"ke\\uD83D\\uDE00\":2}"));
    std::int32_t value = 0;
    EXPECT_TRUE(parser.getInt(L"K\u00e9y", value));
    EXPECT_EQ(1, value);
    EXPECT_FALSE(parser.getInt(L"k\u00e9y", value));
    EXPECT_FALSE(parser.getInt(L"Key", value));
    EXPECT_TRUE(parser.getInt(L"ke\xD83D\xDE00", value));
    EXPECT_EQ(2, value);
}

// For each non-object root, readers find nothing and isEmpty is true; the first setter replaces
// the root with an object holding only the new member.
TEST(JSONParserWriters, TurnANonObjectRootIntoAnEmptyObject) {
    const wchar_t* const roots[] = {L"[1,2]", L"\"s\"", L"3", L"null", L"true"};
    for (const wchar_t* root : roots) {
        JSONParser parser;
        ASSERT_TRUE(parser.parse(root));
        std::int32_t value = 0;
        EXPECT_FALSE(parser.getInt(L"k", value));
        EXPECT_TRUE(parser.isEmpty());
        parser.setInt(L"k", 1);
        EXPECT_EQ(L"{\"k\":1}", parser.toString()) << narrow(root);
        EXPECT_FALSE(parser.isEmpty());
    }
}

// clear empties an object root, which can then be written again, but leaves a non-object root as
// it is.
TEST(JSONParserWriters, ClearEmptiesObjectsOnly) {
    JSONParser parser;
    parser.setInt(L"a", 1);
    parser.setInt(L"b", 2);
    parser.clear();
    EXPECT_EQ(L"{}", parser.toString());
    EXPECT_TRUE(parser.isEmpty());
    parser.setInt(L"c", 3);
    EXPECT_EQ(L"{\"c\":3}", parser.toString());

    ASSERT_TRUE(parser.parse(L"[1]"));
    parser.clear();
    EXPECT_EQ(L"[1]", parser.toString());
}

// setJSON stores the parsed value with its number kinds and form kept, 4294967296 as an integer
// and 1.0 as a double; bad text and a null pointer add nothing.
TEST(JSONParserWriters, SetJSONStoresParsedValuesAndIgnoresBadText) {
    JSONParser parser;
    parser.setJSON(L"o", L" { \"n\" : 4294967296 , \"d\":1.0 } ");
    parser.setJSON(L"a", L"[true]");
    parser.setJSON(L"bad", L"{\"x\":");
    parser.setJSON(L"null", static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(L"{\"o\":{\"n\":4294967296,\"d\":1.0},\"a\":[true]}", parser.toString());

    // A bad text does not even turn a non-object root into an object.
    JSONParser array;
    ASSERT_TRUE(array.parse(L"[1]"));
    array.setJSON(L"k", L"nope");
    EXPECT_EQ(L"[1]", array.toString());
}

// Copying a JSONParser shares its document, so a write through either copy, including clear, is
// seen through the other.
TEST(JSONParserWriters, CopiesShareTheDocument) {
    JSONParser first;
    JSONParser second = first;
    second.setInt(L"a", 1);
    EXPECT_EQ(L"{\"a\":1}", first.toString());
    first.clear();
    EXPECT_TRUE(second.isEmpty());
}

// A failed parse, a missing member and a bad setJSON text all leave the log empty.
TEST(JSONParserWriters, NothingIsLogged) {
    testsupport::LogCapture log;
    JSONParser parser;
    EXPECT_FALSE(parser.parse(L"{"));
    std::int32_t value = 0;
    EXPECT_FALSE(parser.getInt(L"missing", value));
    parser.setJSON(L"k", L"[");
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

}  // namespace
}  // namespace Tarsel
