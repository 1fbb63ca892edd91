/*
 * Checks the JSON classes at the nesting limit kJsonMaxNestingDepth and with very large inputs.
 * Helpers build arrays or objects nested to a chosen depth. Text at the limit must parse and print
 * back unchanged; one level more, or 100000 levels, must be refused while keeping earlier content.
 * Copies, setObject/getObject and appendObject must carry a 20000-element list with near-limit
 * nesting intact, and 10 MiB strings must round trip or be refused.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "json/JSONFormatter.h"
#include "json/JSONParser.h"
#include "json/JsonLimits.h"

namespace Tarsel {
namespace {

// nestedArrays(3) gives [[[]]], three levels.
std::wstring nestedArrays(std::size_t depth) {
    return std::wstring(depth, L'[') + std::wstring(depth, L']');
}

// nestedObjects(2) gives {"a":{"a":1}}, two levels.
std::wstring nestedObjects(std::size_t depth) {
    std::wstring text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += L"{\"a\":";
    }
    text += L"1";
    text.append(depth, L'}');
    return text;
}

TEST(JsonDepth, AcceptsTheLimitAndRefusesOneLevelMore) {
    const std::wstring atLimit = nestedArrays(kJsonMaxNestingDepth);
    JSONParser parser;
    ASSERT_TRUE(parser.parse(atLimit));
    EXPECT_EQ(atLimit, parser.toString());
    EXPECT_FALSE(parser.parse(nestedArrays(kJsonMaxNestingDepth + 1)));
    // The refused deeper parse leaves the text accepted before.
    EXPECT_EQ(atLimit, parser.toString());

    JSONFormatter formatter;
    const std::wstring objectsAtLimit = nestedObjects(kJsonMaxNestingDepth);
    ASSERT_TRUE(formatter.parse(objectsAtLimit));
    EXPECT_EQ(objectsAtLimit, formatter.toString());
    EXPECT_FALSE(formatter.parse(nestedObjects(kJsonMaxNestingDepth + 1)));
    EXPECT_EQ(objectsAtLimit, formatter.toString());
}

TEST(JsonDepth, HugeNestingFailsCleanly) {
    // The payloads are unclosed arrays, balanced arrays, balanced objects, and unclosed arrays
    // inside a key's value.
    const std::wstring payloads[] = {
        std::wstring(100000, L'['),
        nestedArrays(100000),
        nestedObjects(100000),
        L"{\"k\":" + std::wstring(100000, L'['),
    };
    for (const std::wstring& payload : payloads) {
        JSONParser parser;
        parser.setInt(L"keep", 1);
        EXPECT_FALSE(parser.parse(payload));
        // The too-deep payload must not be inserted either way, so only keep remains.
        parser.setJSON(L"deep", payload.c_str());
        parser.appendJSON(L"deep", payload.c_str());
        EXPECT_EQ(L"{\"keep\":1}", parser.toString());

        JSONFormatter formatter;
        EXPECT_FALSE(formatter.parse(payload));
        EXPECT_EQ(L"{}", formatter.toString());
    }
}

TEST(JsonCopies, LargeAndDeepObjectsCopyCompletely) {
    std::wstring wide = L"{\"list\":[";
    for (int i = 0; i < 20000; ++i) {
        wide += (i == 0 ? L"" : L",") + std::to_wstring(i);
    }
    // The nesting sits inside the outer object, so limit − 1 brings the whole document to exactly
    // the limit.
    wide += L"],\"deep\":" + nestedObjects(kJsonMaxNestingDepth - 1) + L"}";
    JSONFormatter source;
    ASSERT_TRUE(source.parse(wide));

    const JSONFormatter copy(source);
    EXPECT_EQ(wide, copy.toString());
    JSONFormatter holder;
    holder.setObject(L"inner", source);
    JSONFormatter inner;
    ASSERT_TRUE(holder.getObject(L"inner", inner));
    EXPECT_EQ(wide, inner.toString());
    std::vector<JSONFormatter> list;
    holder.appendObject(L"many", source);
    ASSERT_TRUE(holder.getObjectArray(L"many", list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(wide, list[0].toString());
}

TEST(JsonLargeStrings, TenMegabyteStringsParseOrFailCleanly) {
    const std::size_t size = 10 * 1024 * 1024;
    std::wstring big(size, L'x');
    // The pair sits among plain characters to show that it is neither split nor escaped.
    big[size / 2] = L'\xD83D';  // a pair in the middle survives as it is
    big[size / 2 + 1] = L'\xDE00';

    JSONParser parser;
    ASSERT_TRUE(parser.parse(L"{\"big\":\"" + big + L"\"}"));
    std::wstring read;
    ASSERT_TRUE(parser.getString(L"big", read));
    EXPECT_EQ(big, read);
    // The ten extra units are {"big":" (eight) and "} (two).
    EXPECT_EQ(size + 10, parser.toString().size());

    // Unterminated, and with an invalid escape at the very end.
    EXPECT_FALSE(parser.parse(L"{\"big\":\"" + big));
    EXPECT_FALSE(parser.parse(L"{\"big\":\"" + big + L"\\q\"}"));
    // Both refused parses left the earlier 10 MiB value in place, so it is still readable at full
    // size.
    ASSERT_TRUE(parser.getString(L"big", read));
    EXPECT_EQ(size, read.size());

    JSONFormatter formatter;
    formatter.setString(L"big", big);
    JSONFormatter reread;
    ASSERT_TRUE(reread.parse(formatter.toString()));
    ASSERT_TRUE(reread.getString(L"big", read));
    EXPECT_EQ(big, read);
    EXPECT_FALSE(reread.parse(L"\"" + big));
}

}  // namespace
}  // namespace Tarsel
