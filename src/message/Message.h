#pragma once
// The unit carried by the bus: name (topic), sender, payload and the binary header.
// Immutable after construction, except for the header bits the bus client sets while
// publishing a reply.

#include <memory>
#include <string>

#include "message/MessageHeader.h"

namespace Tarsel {

class Message {
  public:
    // Copies the texts and fills the header from the template for a new message.
    Message(std::wstring name, std::wstring sender, std::wstring payload);
    virtual ~Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    const std::wstring& name() const noexcept { return name_; }
    const std::wstring& sender() const noexcept { return sender_; }
    const std::wstring& payload() const noexcept { return payload_; }
    MessageHeader* header() const noexcept { return header_.get(); }

  private:
    std::wstring name_;
    std::wstring sender_;
    std::wstring payload_;
    std::unique_ptr<MessageHeader> header_;
};

// Makes a message; an empty sender is replaced by this library's file name. Returns an
// empty pointer, never an exception, when the message cannot be made.
std::shared_ptr<Message> createMessage(const std::wstring& name, const std::wstring& sender,
                                       const std::wstring& payload) noexcept;

// Fills target from the template, then takes over the source header: all 108 bytes of a
// version 2 source; the first 100 bytes of any other, with totalSize grown by 8 and the
// version set to 2. A null source leaves the template.
void copyMessageHeader(MessageHeader& target, const MessageHeader* source) noexcept;

// The header of a new message with the given text lengths (UTF-16 code units).
MessageHeader makeMessageHeader(std::size_t nameLength, std::size_t senderLength,
                                std::size_t payloadLength) noexcept;

// The file name of the module that contains this code ("UpdateModule.dll").
const std::wstring& defaultSender();

}  // namespace Tarsel
