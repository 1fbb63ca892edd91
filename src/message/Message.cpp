/*
 * Builds bus messages and their binary headers. makeMessageHeader derives the size field from the
 * three text lengths, and Message keeps its texts with a header made that way. createMessage puts
 * the module's file name in place of an empty sender. copyMessageHeader turns a received version 1
 * or 2 header into a version 2 one laid over the template.
 */
#include "message/Message.h"

#include <windows.h>

#include <cstring>

#include "Logging/LoggerSetup.h"

namespace Tarsel {

namespace {

std::wstring ownFileName() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(ETWLogging::CurrentModuleHandle(), path, MAX_PATH);
    if (length == 0) {
        return {};
    }
    // Caps the length at the buffer size so the string never reads past the end of path.
    const std::wstring full(path, length < MAX_PATH ? length : MAX_PATH);
    const std::size_t slash = full.rfind(L'\\');
    // Keeps the part after the last backslash, or the whole path when it has none.
    return slash == std::wstring::npos ? full : full.substr(slash + 1);
}

}  // namespace

MessageHeader makeMessageHeader(std::size_t nameLength, std::size_t senderLength,
                                std::size_t payloadLength) noexcept {
    MessageHeader header;
    std::memset(&header, 0, sizeof(header));
    header.kind = kMessageHeaderKind;
    // 108 header bytes plus three terminators (6 bytes) plus the texts.
    header.totalSize = static_cast<std::uint32_t>(114 + 2 * (nameLength + senderLength + payloadLength));
    header.version = kMessageHeaderVersion;
    header.extensionTag = kMessageHeaderExtensionTag;
    header.extensionSize = kMessageHeaderExtensionSize;
    return header;
}

Message::Message(std::wstring name, std::wstring sender, std::wstring payload)
    : name_(std::move(name)),
      sender_(std::move(sender)),
      payload_(std::move(payload)),
      header_(
          std::make_unique<MessageHeader>(makeMessageHeader(name_.size(), sender_.size(), payload_.size()))) {
}

const std::wstring& defaultSender() {
    // Computed once, safely against concurrent first calls.
    static const std::wstring sender = ownFileName();
    return sender;
}

std::shared_ptr<Message> createMessage(const std::wstring& name, const std::wstring& sender,
                                       const std::wstring& payload) noexcept {
    try {
        return std::make_shared<Message>(name, sender.empty() ? defaultSender() : sender, payload);
    } catch (...) {
        return nullptr;
    }
}

void copyMessageHeader(MessageHeader& target, const MessageHeader* source) noexcept {
    // The caller's totalSize is kept only for a null source; either memcpy below overwrites it.
    const std::uint32_t templateSize = target.totalSize;
    target = makeMessageHeader(0, 0, 0);
    target.totalSize = templateSize;
    if (source == nullptr) {
        return;
    }
    if (source->version == kMessageHeaderVersion) {
        std::memcpy(&target, source, kMessageHeaderV2Size);
        return;
    }
    std::memcpy(&target, source, kMessageHeaderV1Size);
    // A version 1 source with totalSize 200 becomes 208, which counts the 8 extension bytes taken
    // from the template after byte 100.
    target.totalSize += kMessageHeaderV2Size - kMessageHeaderV1Size;
    target.version = kMessageHeaderVersion;
}

}  // namespace Tarsel
