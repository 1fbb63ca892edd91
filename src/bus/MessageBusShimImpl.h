#pragma once
// A MessageBusShim over a handle and function table that somebody else obtained (the
// host, or the bus library loader). Both are borrowed: the handle is never released.
// Holds no mutable state and takes no lock; any thread may use it.

#include "bus/MessageBusApi.h"
#include "bus/MessageBusShim.h"

namespace Tarsel {

class MessageBusShimImpl : public MessageBusShim {
  public:
    // Throws ModuleException (after logging) when handle or functions is null.
    MessageBusShimImpl(MessageBusHandle handle, const MessageBusFunctions* functions);
    // Cancels this connection's outstanding replies; the handle stays open.
    ~MessageBusShimImpl() override;
    MessageBusShimImpl(const MessageBusShimImpl&) = delete;
    MessageBusShimImpl& operator=(const MessageBusShimImpl&) = delete;

    ModuleStatus publish(const std::shared_ptr<Message>& message, bool second) override;
    ModuleStatus request(const std::shared_ptr<Message>& message, std::uint64_t replyIndex,
                         ReplyFunction* replyFunction, std::uint64_t timeoutMs, bool second) override;
    ModuleStatus cancelReplies() override;
    std::uint32_t subscribe(const std::wstring& name, MessageHandler* context) override;
    std::uint32_t subscribeFilter(const std::wstring& namePattern, MessageHandler* context) override;
    ModuleStatus unsubscribe(std::uint32_t id) override;

    // The two process-wide callbacks every shim hands to the library. Nothing but a
    // status ever leaves them.
    static ModuleStatus subscriptionCallback(void* context, const MessageHeader* header, const wchar_t* name,
                                             const wchar_t* sender, const wchar_t* payload) noexcept;
    static ModuleStatus replyCallback(void* replyContext, std::uint64_t replyIndex,
                                      const MessageHeader* header, const wchar_t* name, const wchar_t* sender,
                                      const wchar_t* payload, ModuleStatus status) noexcept;

  private:
    MessageBusHandle handle_;
    const MessageBusFunctions* functions_;
};

}  // namespace Tarsel
