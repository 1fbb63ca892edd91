/*
 * Fuzzes JSONParser and JSONFormatter with payloads made by applying one to four random edits to
 * fixed seed documents. A payload that parses must print text that parses again to the same text,
 * and a refused one leaves the parser printing null. Every getter of both classes is then called
 * with the keys the seeds use, and the payload is also fed to setJSON and appendJSON, so any crash
 * or escaped assertion fails the run. A second test checks that a lone low surrogate escape is
 * refused silently, without changing content or logging.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json/JSONFormatter.h"
#include "json/JSONParser.h"
#include "support/CapturingLog.h"

namespace Tarsel {
namespace {

using testsupport::narrow;

// The seeds cover response lists, a value holding escaped JSON, an integer above the uint32 range,
// a NUL escape, a surrogate-pair escape, deep arrays and each simple escape.
const wchar_t* const kSeeds[] = {
    L"{\"responses\":[{\"name\":\"Core.Update.UpdateResults\",\"status\":true,\"value\":\"{\\\"a\\\":1}\"},"
    L"{\"name\":\"x\",\"status\":false}]}",
    L"{\"name\":\"p\",\"status\":true,\"value\":\"v\",\"volatile\":false}",
    L"{\"properties\":[{\"name\":\"a\",\"isPrefix\":true},{\"name\":\"b\"}]}",
    L"{\"State\":\"Running\",\"Progress\":42,\"Total\":4294967296,\"Ratio\":0.75,\"Ids\":[1,2,3],"
    L"\"Apps\":[\"a\\u0000b\",\"\\uD83D\\uDE00\"],\"Nested\":{\"k\":[null,true,-1e-5]}}",
    L"[1,[2,[3,{\"a\":[]}]]]",
    L"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\"",
};

// Characters that steer the parser into its different paths.
const wchar_t kAlphabet[] = L"{}[]\":,\\ /0123456789-+.eEtrufalsn\x0000\x001F\xD800\xDC00\xFFFF\u00e9u";

// The text is taken by value and returned edited. When the text is empty, at is 0, which keeps
// every edit in range: replace and bit flip skip it, while insert, erase, substr and resize accept
// position 0 of an empty string.
std::wstring mutate(std::wstring text, std::mt19937& random) {
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
        const std::size_t size = text.size();
        const std::size_t at = size == 0 ? 0 : random() % size;
        // Subtracting one leaves the terminating NUL out of the choice; the NUL written inside the
        // alphabet stays selectable.
        const wchar_t c = kAlphabet[random() % (sizeof(kAlphabet) / sizeof(wchar_t) - 1)];
        switch (random() % 6) {
            case 0:  // replace one code unit
                if (size != 0) {
                    text[at] = c;
                }
                break;
            case 1:  // insert one
                text.insert(at, 1, c);
                break;
            case 2:  // delete a range
                // erase clamps the count to what follows at, so a range running past the end just
                // removes the tail; e.g. size 5, at 3, count 8 removes two units.
                text.erase(at, 1 + random() % 8);
                break;
            case 3:  // duplicate a range
                // substr is taken before the insert, so the copy is of the original range, clamped
                // the same way.
                text.insert(at, text.substr(at, 1 + random() % 16));
                break;
            case 4:  // truncate
                text.resize(at);
                break;
            default:  // flip a bit
                if (size != 0) {
                    // XOR with one of the sixteen bit positions can turn any unit into a NUL, a
                    // control character or a lone surrogate.
                    text[at] = static_cast<wchar_t>(text[at] ^ (1u << (random() % 16)));
                }
                break;
        }
    }
    return text;
}

// Runs every reader over the keys the seeds use; none may fail on its own account, and
// the text of whatever parsed must parse back to the same text.
void exerciseParser(const JSONParser& parser) {
    static const wchar_t* const keys[] = {L"responses", L"name",   L"status",     L"value",
                                          L"Progress",  L"Total",  L"Ratio",      L"Ids",
                                          L"Apps",      L"Nested", L"properties", L"a"};
    for (const wchar_t* key : keys) {
        bool b = false;
        std::wstring s;
        std::int32_t i = 0;
        std::int64_t i64 = 0;
        std::uint32_t u = 0;
        std::uint64_t u64 = 0;
        double d = 0;
        std::vector<std::wstring> strings;
        std::vector<std::int32_t> ints;
        parser.getBool(key, b);
        parser.getString(key, s);
        parser.getInt(key, i);
        parser.getInt64(key, i64);
        parser.getUint(key, u);
        parser.getUint64(key, u64);
        parser.getDouble(key, d);
        // Results are ignored, and s and strings are reused across calls; only that each call
        // returns is being checked.
        parser.getValueText(key, s);
        parser.getStringArray(key, strings, L"");
        parser.getStringArray(key, strings, L"name");
        parser.getIntArray(key, ints, L"");
        parser.getIntArray(key, ints, L"k");
        parser.getObjectArray(key, strings);
        // Each string getObjectArray returns is parsed again as a document of its own.
        for (const std::wstring& object : strings) {
            JSONParser element;
            element.parse(object);
        }
    }
    parser.isEmpty();
}

void exerciseFormatter(const JSONFormatter& formatter) {
    static const wchar_t* const keys[] = {L"responses", L"name", L"status", L"value",
                                          L"Nested",    L"Apps", L"a"};
    for (const wchar_t* key : keys) {
        bool b = false;
        std::wstring s;
        std::int32_t i = 0;
        double d = 0;
        std::vector<std::wstring> strings;
        std::vector<JSONFormatter> objects;
        JSONFormatter object;
        formatter.getBool(key, b);
        formatter.getString(key, s);
        formatter.getInt(key, i);
        formatter.getDouble(key, d);
        formatter.getStringArray(key, strings);
        formatter.getObject(key, object);
        formatter.getObjectArray(key, objects);
        for (const JSONFormatter& element : objects) {
            element.toString();
        }
        object.toString();
    }
}

TEST(JsonFuzz, MutatedPayloadsNeverCrashAndRoundTrip) {
    // A fixed seed makes the sequence of payloads the same on every run, so a failure reproduces.
    std::mt19937 random(0x5EED1234u);
    int parsedCount = 0;
    const int rounds = 4000;
    for (int round = 0; round < rounds; ++round) {
        const std::wstring seed =
            kSeeds[static_cast<std::size_t>(round) % (sizeof(kSeeds) / sizeof(kSeeds[0]))];
        const std::wstring payload = mutate(seed, random);
        // Attaches the payload, narrowed to a byte string, to any failure reported in this round.
        SCOPED_TRACE(narrow(payload));

        JSONParser parser;
        if (parser.parse(payload)) {
            ++parsedCount;
            const std::wstring text = parser.toString();
            JSONParser reparsed;
            ASSERT_TRUE(reparsed.parse(text));
            ASSERT_EQ(text, reparsed.toString());
        } else {
            ASSERT_EQ(L"null", parser.toString());
        }
        exerciseParser(parser);
        // Results are unchecked; these calls must only survive arbitrary text.
        parser.setJSON(L"value", payload.c_str());
        parser.appendJSON(L"Ids", payload.c_str());

        JSONFormatter formatter;
        // A key set before parse makes the formatter hold prior content, so a parse that replaces
        // or keeps it is exercised.
        formatter.setInt(L"before", 1);
        const bool isObject = formatter.parse(payload);
        if (isObject) {
            // A copy must print the same text as its source.
            JSONFormatter copy(formatter);
            ASSERT_EQ(formatter.toString(), copy.toString());
        }
        exerciseFormatter(formatter);
    }
    // The mutations must leave enough valid payloads to exercise the readers.
    EXPECT_GT(parsedCount, rounds / 20);
}

TEST(JsonFuzz, MisuseInsideTheParserIsRefusedNotFatal) {
    // An escaped lone low surrogate reaches RapidJSON's UTF-16 encoder, whose assertion
    // (a throwing one in this library) must end up as a refused parse.
    testsupport::LogCapture log;
    JSONParser parser;
    // The key set first is the content that each refusal below must leave unchanged, ending as
    // {"keep":1}.
    parser.setInt(L"keep", 1);
    EXPECT_FALSE(parser.parse(L"{\"s\":\"\\uDC00\"}"));
    EXPECT_FALSE(parser.parse(L"[\"\\uDFFF\"]"));
    EXPECT_EQ(L"{\"keep\":1}", parser.toString());
    parser.setJSON(L"s", L"\"\\uDC00\"");
    EXPECT_EQ(L"{\"keep\":1}", parser.toString());
    // An empty capture shows the refusal produced no log lines.
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

}  // namespace
}  // namespace Tarsel
