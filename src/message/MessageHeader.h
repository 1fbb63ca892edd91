#pragma once
// The binary header shared with the bus library: packed, little-endian, 108 bytes in
// version 2 (100 bytes in version 1, which has no extension).

#include <cstddef>
#include <cstdint>

namespace Tarsel {

#pragma pack(push, 1)
struct MessageHeader {
    std::uint16_t kind;
    std::uint32_t totalSize;  // header plus the three texts with their terminators, in bytes
    std::uint32_t flags;
    std::uint16_t version;
    std::uint8_t reserved[80];  // the bus library's own
    std::uint64_t replyRoute;   // filled by the bus library on replies
    // Version 2 extension.
    std::uint16_t extensionTag;
    std::uint16_t extensionSize;
    std::uint32_t sessionId;
};
#pragma pack(pop)

static_assert(sizeof(MessageHeader) == 108, "version 2 header is 108 bytes");
static_assert(offsetof(MessageHeader, kind) == 0, "layout");
static_assert(offsetof(MessageHeader, totalSize) == 2, "layout");
static_assert(offsetof(MessageHeader, flags) == 6, "layout");
static_assert(offsetof(MessageHeader, version) == 10, "layout");
static_assert(offsetof(MessageHeader, reserved) == 12, "layout");
static_assert(offsetof(MessageHeader, replyRoute) == 92, "layout");
static_assert(offsetof(MessageHeader, extensionTag) == 100, "layout");
static_assert(offsetof(MessageHeader, extensionSize) == 102, "layout");
static_assert(offsetof(MessageHeader, sessionId) == 104, "layout");

constexpr std::size_t kMessageHeaderV1Size = 100;
constexpr std::size_t kMessageHeaderV2Size = sizeof(MessageHeader);

constexpr std::uint16_t kMessageHeaderKind = 1;
constexpr std::uint16_t kMessageHeaderVersion1 = 1;
constexpr std::uint16_t kMessageHeaderVersion = 2;
constexpr std::uint16_t kMessageHeaderExtensionTag = 11;
constexpr std::uint16_t kMessageHeaderExtensionSize = 8;

// Bits of flags this system reads or writes; the others pass through unchanged.
constexpr std::uint32_t FLAG_REPLY = 1u << 0;
constexpr std::uint32_t FLAG_NO_COPY = 1u << 3;
constexpr std::uint32_t FLAG_HAS_COPY = 1u << 4;

}  // namespace Tarsel
