#pragma once
// One connection to the message bus: turns Message objects into calls of the bus
// library's table and the library's callbacks back into Message objects. The bus client
// talks to the bus only through this interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bus/MessageBus.h"
#include "module/ModuleStatus.h"

namespace Tarsel {

class Message;

// The client's reply entry point: (replyIndex, reply or empty, bus status) -> status.
using ReplyFunction = std::function<ModuleStatus(std::uint64_t, std::shared_ptr<Message>, ModuleStatus)>;

class MessageBusShim {
  public:
    virtual ~MessageBusShim() = default;

    // second selects Publish2 / Request2. An empty message gives MODULE_STATUS_INVALID_PARAMETER.
    virtual ModuleStatus publish(const std::shared_ptr<Message>& message, bool second) = 0;
    // replyFunction must stay alive until its reply arrives or cancelReplies() returns.
    virtual ModuleStatus request(const std::shared_ptr<Message>& message, std::uint64_t replyIndex,
                                 ReplyFunction* replyFunction, std::uint64_t timeoutMs, bool second) = 0;
    virtual ModuleStatus cancelReplies() = 0;
    // Subscription ids come from the bus library; 0 means failure. The handler must stay
    // alive until unsubscribe(id) returns.
    virtual std::uint32_t subscribe(const std::wstring& name, MessageHandler* context) = 0;
    virtual std::uint32_t subscribeFilter(const std::wstring& namePattern, MessageHandler* context) = 0;
    virtual ModuleStatus unsubscribe(std::uint32_t id) = 0;
};

}  // namespace Tarsel
