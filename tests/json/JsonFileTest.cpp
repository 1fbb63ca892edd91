/*
 * Tests JSONParser's file reading and writing against a real file in the temporary folder. The
 * fixture creates a uniquely named file before each test and deletes it afterwards. Its helpers
 * write raw bytes, read every byte back, and encode wide text as little-endian UTF-16. The tests
 * check three things: writeFile emits the mark 0xFF 0xFE followed by the UTF-16LE form of
 * toString; parseFile accepts text with or without one such mark; and a refused file or a null
 * stream leaves the parser's content as it was.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "json/JSONParser.h"

namespace Tarsel {
namespace {

// Deleter for UniqueFile, so each opened stream is closed when its holder leaves scope; unique_ptr
// never calls it for a null pointer, so a failed open is never passed to fclose.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// A file in the temporary folder, deleted at the end of the test.
class JsonFile : public ::testing::Test {
  protected:
    // GetTempFileNameW with a unique number of zero creates the empty file itself, so the path
    // exists before any test opens it; a failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        wchar_t folder[MAX_PATH] = {};
        ASSERT_NE(0u, GetTempPathW(MAX_PATH, folder));
        wchar_t name[MAX_PATH] = {};
        ASSERT_NE(0u, GetTempFileNameW(folder, L"jsn", 0, name));
        path_ = name;
    }
    void TearDown() override { DeleteFileW(path_.c_str()); }

    // Returns an empty UniqueFile when _wfopen fails, which is why callers ASSERT on it before
    // use.
    UniqueFile open(const wchar_t* mode) const { return UniqueFile(_wfopen(path_.c_str(), mode)); }

    // Opens its own stream, so it sees only what a writer has already handed to the file; if the
    // open fails it returns an empty vector.
    std::vector<unsigned char> readBytes() const {
        UniqueFile file = open(L"rb");
        std::vector<unsigned char> bytes;
        int c = 0;
        while (file && (c = std::fgetc(file.get())) != EOF) {
            bytes.push_back(static_cast<unsigned char>(c));
        }
        return bytes;
    }

    // Mode "wb" truncates, so each call replaces the previous content; a failed ASSERT ends only
    // this helper, not the calling test.
    void writeBytes(const std::vector<unsigned char>& bytes) const {
        UniqueFile file = open(L"wb");
        ASSERT_TRUE(file);
        ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), file.get()));
    }

    // Each unit becomes its low byte and then its high byte, e.g. L'{' (0x007B) gives 0x7B 0x00;
    // only the low 16 bits of each unit are kept.
    static std::vector<unsigned char> utf16le(const std::wstring& text) {
        std::vector<unsigned char> bytes;
        for (const wchar_t unit : text) {
            bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
            bytes.push_back(static_cast<unsigned char>((unit >> 8) & 0xFF));
        }
        return bytes;
    }

    std::wstring path_;
};

TEST_F(JsonFile, WriteThenParseRoundTripsThroughARealFile) {
    JSONParser written;
    // The document combines an é, a surrogate pair, an escaped NUL, the largest uint64 value, a
    // fraction and a nested array, so one round trip covers each encoding path.
    ASSERT_TRUE(
        written.parse(L"{\"s\":\"\u00e9\xD83D\xDE00\\u0000\",\"n\":18446744073709551615,\"d\":0.1,"
                      L"\"a\":[{\"x\":null}]}"));
    {
        UniqueFile file = open(L"wb");
        ASSERT_TRUE(file);
        written.writeFile(file.get());
        // Everything is handed over before writeFile returns: the bytes are readable now.
        std::vector<unsigned char> expected{0xFF, 0xFE};
        const std::vector<unsigned char> text = utf16le(written.toString());
        expected.insert(expected.end(), text.begin(), text.end());
        EXPECT_EQ(expected, readBytes());
    }
    JSONParser read;
    {
        UniqueFile file = open(L"rb");
        ASSERT_TRUE(file);
        ASSERT_TRUE(read.parseFile(file.get()));
    }
    EXPECT_EQ(written.toString(), read.toString());
    std::uint64_t big = 0;
    // 18446744073709551615 is 2^64 − 1, so the value must come back without any loss through
    // double.
    EXPECT_TRUE(read.getUint64(L"n", big));
    EXPECT_EQ(18446744073709551615u, big);
}

TEST_F(JsonFile, ParseFileTakesTextWithOrWithoutAByteOrderMark) {
    struct Case {
        std::vector<unsigned char> prefix;
        std::wstring text;
        bool parses;
    };
    const Case cases[] = {
        {{0xFF, 0xFE}, L"{\"a\":1}", true},
        {{}, L" {\"a\":1} ", true},
        {{0xFF, 0xFE}, L"", false},
        {{}, L"{\"a\":", false},
        {{}, std::wstring(L"{\"a\":1}\0{}", 10), false},  // text after a NUL is not ignored
        {{0xFF, 0xFE, 0xFF, 0xFE}, L"{\"a\":1}", false},  // only one mark is skipped
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes = c.prefix;
        const std::vector<unsigned char> text = utf16le(c.text);
        bytes.insert(bytes.end(), text.begin(), text.end());
        writeBytes(bytes);
        JSONParser parser;
        // Content set before parsing shows what a failed parseFile leaves: the expected text is
        // then {"old":0}.
        parser.setInt(L"old", 0);
        UniqueFile file = open(L"rb");
        ASSERT_TRUE(file);
        EXPECT_EQ(c.parses, parser.parseFile(file.get())) << testing::PrintToString(bytes);
        EXPECT_EQ(c.parses ? L"{\"a\":1}" : L"{\"old\":0}", parser.toString());
    }
}

TEST_F(JsonFile, ParseFileRefusesAnOddByteCountAndMissingStreams) {
    // "{}" gives four bytes, and the extra 0x20 makes five, which cannot be whole UTF-16 units.
    std::vector<unsigned char> bytes = utf16le(L"{}");
    bytes.push_back(0x20);
    writeBytes(bytes);
    JSONParser parser;
    UniqueFile file = open(L"rb");
    ASSERT_TRUE(file);
    EXPECT_FALSE(parser.parseFile(file.get()));
    EXPECT_FALSE(parser.parseFile(nullptr));
    parser.writeFile(nullptr);  // no stream, nothing to do
    // A new parser that has taken nothing prints null.
    EXPECT_EQ(L"null", parser.toString());
}

}  // namespace
}  // namespace Tarsel
