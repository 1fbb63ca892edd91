/*
 * Pins down internal::toInt32 and internal::trimmed. toInt32 must read text the way the stored
 * setting is read, with leading whitespace, an optional sign and trailing text after the digits.
 * It must also throw invalid_argument or out_of_range with the exact what() texts checked here,
 * while trimmed strips classic whitespace from both ends only.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "update/DecimalText.h"

namespace Tarsel::internal {
namespace {

// "12abc" reads as 12 because parsing stops at the first non-digit. INT32_MIN is written as
// -2147483647 - 1 because the literal 2147483648 does not fit in an int.
TEST(DecimalText, ReadsLikeTheStoredSettingAlwaysWasRead) {
    struct Case {
        const wchar_t* text;
        std::int32_t value;
    };
    const Case cases[] = {
        {L"0", 0},
        {L"3", 3},
        {L"2 ", 2},
        {L"  \t7", 7},
        {L"+5", 5},
        {L"-1", -1},
        {L"12abc", 12},
        {L"2147483647", 2147483647},
        {L"-2147483648", -2147483647 - 1},
        {L"0007", 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value, toInt32(c.text)) << testing::PrintToString(std::wstring(c.text));
    }
}

// A sign must be followed directly by a digit, so "-" and "- 1" are refused; one past either end
// of the int32 range is refused as out of range.
TEST(DecimalText, RefusesTextWithoutDigitsAndValuesOutOfRange) {
    for (const wchar_t* text : {L"", L"x2", L" ", L"-", L"+x", L"- 1"}) {
        try {
            toInt32(text);
            ADD_FAILURE() << "accepted " << testing::PrintToString(std::wstring(text));
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ("invalid stoi argument", error.what());
        }
    }
    for (const wchar_t* text : {L"2147483648", L"-2147483649", L"99999999999999999999"}) {
        try {
            toInt32(text);
            ADD_FAILURE() << "accepted " << testing::PrintToString(std::wstring(text));
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ("stoi argument out of range", error.what());
        }
    }
}

// Space, tab, CR, LF, VT and FF are all stripped; inner blanks stay, and an all-blank text becomes
// empty.
TEST(DecimalText, TrimsClassicWhiteSpaceFromBothEnds) {
    EXPECT_EQ(L"A;B;", trimmed(L" \t\r\nA;B;\v\f "));
    EXPECT_EQ(L"", trimmed(L"   "));
    EXPECT_EQ(L"a b", trimmed(L"a b"));
}

}  // namespace
}  // namespace Tarsel::internal
