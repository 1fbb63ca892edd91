#pragma once
// The MessageBus over one bus connection (a MessageBusShim). Keeps the subscription table
// and the table of outstanding requests, correlates replies through a 64-bit reply index
// and can filter incoming messages by the logon session of the process.
//
// Threads: subscription and reply callbacks arrive on the bus library's threads,
// concurrently with the caller and with each other. subscriptionLock guards the
// subscriptions and is held across the library's Subscribe/SubscribeFilter/Unsubscribe
// calls and across the handlers deliverLocally runs (so those handlers must not
// subscribe or unsubscribe on the same client). replyLock guards the reply table and is
// never held while the library, a promise, a continuation or a handler runs. The two
// locks are never held together. Every accepted request ends exactly once: reply, bus
// timeout or failure, or the client's destruction (its Reply then ends Failed and a
// callback-form continuation is dropped without running).

#include <cstdint>
#include <memory>
#include <mutex>  // std::lock_guard
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/MessageBus.h"
#include "bus/MessageBusShim.h"
#include "bus/SrwLock.h"
#include "message/Message.h"
#include "message/ReplyImpl.h"
#include "wrappers/ProcessAPI.h"

namespace Tarsel {

class MessageBusClient : public MessageBus {
  public:
    // Over a given connection; an empty processApi is replaced by the default one.
    MessageBusClient(std::shared_ptr<MessageBusShim> shim, std::shared_ptr<ProcessAPI> processApi);
    // Over a bus library the client loads itself. Throws ModuleException while this build
    // has no bus library loader.
    MessageBusClient();
    ~MessageBusClient() override;
    MessageBusClient(const MessageBusClient&) = delete;
    MessageBusClient& operator=(const MessageBusClient&) = delete;

    ModuleStatus publish(const std::shared_ptr<Message>& message) override;
    ModuleStatus publish2(const std::shared_ptr<Message>& message) override;
    ModuleStatus request(const std::shared_ptr<Message>& message, ReplyHandler handler,
                         const std::uint64_t& timeoutMs) override;
    ModuleStatus request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                         const std::uint64_t& timeoutMs) override;
    ModuleStatus request2(const std::shared_ptr<Message>& message, ReplyHandler handler,
                          const std::uint64_t& timeoutMs) override;
    ModuleStatus request2(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                          const std::uint64_t& timeoutMs) override;
    ModuleStatus subscribe(const std::wstring& name, const std::wstring& alias,
                           MessageHandler handler) override;
    ModuleStatus subscribe(const std::wstring& name, MessageHandler handler) override;
    ModuleStatus subscribeSession(const std::wstring& name, const std::wstring& alias,
                                  MessageHandler handler) override;
    ModuleStatus subscribeSession(const std::wstring& name, MessageHandler handler) override;
    ModuleStatus subscribeFilter(const std::wstring& namePattern, const std::wstring& alias,
                                 MessageHandler handler) override;
    ModuleStatus subscribeFilter(const std::wstring& namePattern, MessageHandler handler) override;
    ModuleStatus subscribeFilterSession(const std::wstring& namePattern, const std::wstring& alias,
                                        MessageHandler handler) override;
    ModuleStatus subscribeFilterSession(const std::wstring& namePattern, MessageHandler handler) override;
    ModuleStatus unsubscribe(const std::wstring& alias) override;

    // Runs, on the calling thread and under subscriptionLock, every handler subscribed to
    // the message's exact name or to a pattern matching all of it. Always 0.
    ModuleStatus deliverLocally(const std::shared_ptr<Message>& message);

    // A reply (or the bus's failure status) for the request filed under replyIndex.
    ModuleStatus replyCallback(std::uint64_t replyIndex, std::shared_ptr<Message> reply, ModuleStatus status);

    ModuleStatus internalPublish(const std::shared_ptr<Message>& message, bool second);
    ModuleStatus internalRequest(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                 const std::uint64_t& timeoutMs, bool second);
    ModuleStatus internalRequest(const std::shared_ptr<Message>& message, ReplyHandler handler,
                                 const std::uint64_t& timeoutMs, bool second);

    // The logon session of the process, 0 when unknown.
    std::uint32_t sessionId() const noexcept { return sessionId_; }
    // Requests still waiting for their reply.
    std::size_t pendingReplyCount() const;

  private:
    struct NameSubscription {
        std::uint32_t id;
        std::wstring name;
        std::shared_ptr<MessageHandler> handler;  // its address is the library's context
    };
    struct FilterSubscription {
        std::uint32_t id;
        std::wstring namePattern;
        std::wregex pattern;
        std::shared_ptr<MessageHandler> handler;
    };
    struct SubscriptionSet {
        std::vector<NameSubscription> names;
        std::vector<FilterSubscription> filters;
    };
    struct PendingReply {
        ReplyPromise promise;
        std::function<void()> continuation;  // empty for the reply form
    };

    // Files a new pending reply; false (after logging) when the index is taken.
    bool fileRequest(PendingReply entry, std::uint64_t& replyIndex);
    ModuleStatus sendRequest(const std::shared_ptr<Message>& message, std::uint64_t replyIndex,
                             const std::uint64_t& timeoutMs, bool second);
    MessageHandler sessionFiltered(MessageHandler handler) const;
    void lookUpSession();

    std::shared_ptr<MessageBusShim> shim_;
    std::shared_ptr<ProcessAPI> processApi_;
    SrwLock subscriptionLock_;
    std::unordered_map<std::wstring, SubscriptionSet> subscriptions_;
    std::uint64_t nextReplyIndex_ = 0;
    ReplyFunction replyFunction_;
    mutable SrwLock replyLock_;
    std::unordered_map<std::uint64_t, PendingReply> pendingReplies_;
    std::uint32_t sessionId_ = 0;
};

}  // namespace Tarsel
