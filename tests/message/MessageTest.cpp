/*
 * These tests check the 108-byte message header byte by byte, the sender that createMessage fills
 * in, and how copyMessageHeader copies a source header depending on its version. The helpers read
 * the header as raw little-endian bytes at fixed offsets, so the checks depend only on where each
 * field sits and not on how the struct declares it. Each test builds a Message or a bare
 * MessageHeader and compares the bytes that header() exposes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "message/Message.h"

using namespace Tarsel;

namespace {

// Little-endian reads straight from the header bytes, independent of the struct.
std::uint32_t readLe(const void* header, std::size_t offset, std::size_t size) {
    // Byte i lands in bits 8*i and up, so the bytes 0x34, 0x12 read with size 2 give 0x1234. The
    // tests only pass sizes of 2 or 4.
    const auto* bytes = static_cast<const std::uint8_t*>(header) + offset;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    }
    return value;
}

// Copies every byte of the object, padding included, so two of these vectors are equal only when
// the whole headers are equal.
std::vector<std::uint8_t> bytesOf(const MessageHeader& header) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&header);
    return std::vector<std::uint8_t>(raw, raw + sizeof(header));
}

}  // namespace

// A fresh Message starts from a fixed template: kind 1, version 2, zeroed reserved and route
// bytes, and an 8-byte extension holding a zero session id.
TEST(MessageHeaderTest, NewMessageHeaderHasTheTemplateBytes) {
    const Message message(L"Core.Update.State", L"Sender", L"{}");
    const MessageHeader* header = message.header();
    ASSERT_EQ(108u, sizeof(*header));
    EXPECT_EQ(1u, readLe(header, 0, 2));                       // kind
    // 114 is the 108-byte header plus three 2-byte terminators. Each UTF-16 code unit of the texts
    // adds 2 bytes: "Core.Update.State" is 17, "Sender" is 6 and "{}" is 2, so 114 + 50 = 164.
    EXPECT_EQ(114u + 2 * (17 + 6 + 2), readLe(header, 2, 4));  // totalSize
    EXPECT_EQ(0u, readLe(header, 6, 4));                       // flags
    EXPECT_EQ(2u, readLe(header, 10, 2));                      // version
    const std::vector<std::uint8_t> bytes = bytesOf(*header);
    // Bytes 12 to 99 cover the reserved area and replyRoute, which the offset test below places at
    // bytes 92 to 99.
    for (std::size_t i = 12; i < 100; ++i) {
        EXPECT_EQ(0u, bytes[i]) << "reserved/route byte " << i;  // reserved + replyRoute
    }
    // The extension runs over bytes 100 to 107: a 2-byte tag, a 2-byte size and a 4-byte session
    // id, which is 8 bytes in total.
    EXPECT_EQ(11u, readLe(header, 100, 2));  // extensionTag
    EXPECT_EQ(8u, readLe(header, 102, 2));   // extensionSize
    EXPECT_EQ(0u, readLe(header, 104, 4));   // sessionId
}

// The three cases trace the size rule. "a", "b", "c" give 114 + 2*3 = 120. "", "s", "" add only
// the one "s" unit, giving 116, because empty texts cost just the terminators already counted in
// 114.
TEST(MessageHeaderTest, TotalSizeCountsTextsInCodeUnitsPlusTerminators) {
    struct Case {
        const wchar_t* name;
        const wchar_t* sender;
        const wchar_t* payload;
        std::uint32_t totalSize;
    };
    const Case cases[] = {
        {L"a", L"b", L"c", 120},
        {L"", L"s", L"", 116},
        // A character outside the BMP is two UTF-16 code units.
        {L"\U0001F600", L"x", L"", 114 + 2 * 3},
    };
    // The failure message prints the name, so a failing case can be told apart from the others.
    for (const Case& c : cases) {
        const Message message(c.name, c.sender, c.payload);
        EXPECT_EQ(c.totalSize, readLe(message.header(), 2, 4))
            << testing::PrintToString(std::wstring(c.name));
    }
}

// The header is zeroed first so that only the three fields set here carry values. Each check then
// looks at the lowest and highest byte of a field to confirm its offset and its little-endian
// order.
TEST(MessageHeaderTest, FieldsWriteAtTheirByteOffsets) {
    MessageHeader header;
    std::memset(&header, 0, sizeof(header));
    header.flags = 0x11223344;
    header.replyRoute = 0x0102030405060708ULL;
    header.sessionId = 0xA1B2C3D4;
    const std::vector<std::uint8_t> bytes = bytesOf(header);
    // flags sits at bytes 6 to 9, so the low byte 0x44 comes first and the high byte 0x11 comes
    // last.
    EXPECT_EQ(0x44, bytes[6]);
    EXPECT_EQ(0x11, bytes[9]);
    EXPECT_EQ(0x08, bytes[92]);
    EXPECT_EQ(0x01, bytes[99]);
    EXPECT_EQ(0xD4, bytes[104]);
    EXPECT_EQ(0xA1, bytes[107]);
}

// An empty sender is replaced by defaultSender(), which here gives the file name of the test
// executable.
TEST(CreateMessageTest, EmptySenderBecomesThisModulesFileName) {
    const auto message = createMessage(L"Topic", L"", L"payload");
    ASSERT_NE(nullptr, message);
    // The test executable is the module holding the bus client here.
    EXPECT_EQ(L"test_message.exe", message->sender());
    EXPECT_EQ(defaultSender(), message->sender());
    EXPECT_EQ(L"Topic", message->name());
    EXPECT_EQ(L"payload", message->payload());
}

TEST(CreateMessageTest, GivenSenderIsKept) {
    const auto message = createMessage(L"Topic", L"Someone", L"");
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(L"Someone", message->sender());
}

// Eight threads make their first createMessage call with an empty sender at the same time. Every
// thread must still get the same default name, not an empty or half-built one.
TEST(CreateMessageTest, DefaultSenderIsTheSameFromConcurrentFirstCalls) {
    std::vector<std::thread> threads;
    std::vector<std::wstring> senders(8);
    for (std::size_t i = 0; i < senders.size(); ++i) {
        threads.emplace_back([&, i] { senders[i] = createMessage(L"n", L"", L"")->sender(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& sender : senders) {
        EXPECT_EQ(L"test_message.exe", sender);
    }
}

// The source is filled with the bytes 1, 2, 3 and so on, and then its version is set to 2. Every
// one of the 108 bytes must come through, the extension included.
TEST(CopyMessageHeaderTest, VersionTwoSourceIsCopiedWhole) {
    MessageHeader source;
    for (std::size_t i = 0; i < sizeof(source); ++i) {
        reinterpret_cast<std::uint8_t*>(&source)[i] = static_cast<std::uint8_t>(i + 1);
    }
    source.version = 2;
    Message message(L"n", L"s", L"p");
    copyMessageHeader(*message.header(), &source);
    EXPECT_EQ(bytesOf(source), bytesOf(*message.header()));
}

// For any version other than 2, only the first 100 bytes are read. totalSize grows by the 8
// extension bytes, version becomes 2, and the extension gets its template values again.
TEST(CopyMessageHeaderTest, OtherVersionsCopyHundredBytesAndGainTheExtension) {
    // Exactly 100 bytes: a version 1 header from the library has no extension to read.
    for (const std::uint16_t version :
         {std::uint16_t{1}, std::uint16_t{0}, std::uint16_t{3}, std::uint16_t{0xFFFF}}) {
        // A 100-byte buffer holds exactly the bytes the copy may read for these versions. The 0x80
        // + i fill makes every copied byte distinct.
        std::vector<std::uint8_t> source(100);
        for (std::size_t i = 0; i < source.size(); ++i) {
            source[i] = static_cast<std::uint8_t>(0x80 + i);
        }
        // Bytes 2 to 5 read as little-endian 200, so the copy must report 200 + 8 = 208.
        source[2] = 200;  // totalSize 200
        source[3] = source[4] = source[5] = 0;
        // The version is stored low byte first in bytes 10 and 11. For example, 0xFFFF becomes
        // 0xFF, 0xFF.
        source[10] = static_cast<std::uint8_t>(version & 0xFF);
        source[11] = static_cast<std::uint8_t>(version >> 8);
        Message message(L"n", L"s", L"p");
        copyMessageHeader(*message.header(), reinterpret_cast<const MessageHeader*>(source.data()));
        const std::vector<std::uint8_t> copied = bytesOf(*message.header());
        EXPECT_EQ(208u, readLe(copied.data(), 2, 4)) << "version " << version;
        EXPECT_EQ(2u, readLe(copied.data(), 10, 2));
        EXPECT_EQ(source[0], copied[0]);
        EXPECT_EQ(source[6], copied[6]);
        for (std::size_t i = 12; i < 100; ++i) {
            ASSERT_EQ(source[i], copied[i]) << "byte " << i << " version " << version;
        }
        EXPECT_EQ(11u, readLe(copied.data(), 100, 2));
        EXPECT_EQ(8u, readLe(copied.data(), 102, 2));
        EXPECT_EQ(0u, readLe(copied.data(), 104, 4));
    }
}

// A null source changes nothing: the header keeps the bytes the constructor wrote.
TEST(CopyMessageHeaderTest, NullSourceLeavesTheTemplate) {
    Message message(L"ab", L"c", L"");
    const std::vector<std::uint8_t> before = bytesOf(*message.header());
    copyMessageHeader(*message.header(), nullptr);
    EXPECT_EQ(before, bytesOf(*message.header()));
}
