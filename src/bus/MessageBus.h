/*
 * Components hold a shared_ptr<MessageBus> obtained from the BusFactory functions, and
 * MessageBusClient is the implementation shown. MessageHandler returns a status for each message,
 * and ReplyHandler receives the finished Reply.
 */
#pragma once
// The bus interface every component uses: publish, request with a reply, subscribe by
// name or by pattern under an alias, unsubscribe an alias. Every operation returns a
// ModuleStatus; timeouts are milliseconds.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "module/ModuleStatus.h"

namespace Tarsel {

class Message;
class Reply;

using MessageHandler = std::function<ModuleStatus(std::shared_ptr<Message>)>;
using ReplyHandler = std::function<void(std::shared_ptr<Reply>)>;

class MessageBus {
  public:
    virtual ~MessageBus() = default;

    virtual ModuleStatus publish(const std::shared_ptr<Message>& message) = 0;
    // In MessageBusClient the 2 forms differ only in going through the bus table's Publish2 and
    // Request2 entries.
    virtual ModuleStatus publish2(const std::shared_ptr<Message>& message) = 0;
    // The handler form returns once the request is sent and calls the handler later with the
    // Reply. The other form fills reply with a Reply built with the same timeout.
    virtual ModuleStatus request(const std::shared_ptr<Message>& message, ReplyHandler handler,
                                 const std::uint64_t& timeoutMs) = 0;
    virtual ModuleStatus request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                 const std::uint64_t& timeoutMs) = 0;
    virtual ModuleStatus request2(const std::shared_ptr<Message>& message, ReplyHandler handler,
                                  const std::uint64_t& timeoutMs) = 0;
    virtual ModuleStatus request2(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                  const std::uint64_t& timeoutMs) = 0;
    // Several subscriptions may share one alias. The forms without an alias use the name itself as
    // the alias.
    virtual ModuleStatus subscribe(const std::wstring& name, const std::wstring& alias,
                                   MessageHandler handler) = 0;
    virtual ModuleStatus subscribe(const std::wstring& name, MessageHandler handler) = 0;
    // Session forms skip messages stamped with another session's id, unless the client's own
    // session id is unknown, that is 0.
    virtual ModuleStatus subscribeSession(const std::wstring& name, const std::wstring& alias,
                                          MessageHandler handler) = 0;
    virtual ModuleStatus subscribeSession(const std::wstring& name, MessageHandler handler) = 0;
    // MessageBusClient compiles namePattern as an ECMAScript regular expression, which locally
    // must match the whole name. An invalid pattern is rejected with
    // MODULE_STATUS_INVALID_PARAMETER.
    virtual ModuleStatus subscribeFilter(const std::wstring& namePattern, const std::wstring& alias,
                                         MessageHandler handler) = 0;
    virtual ModuleStatus subscribeFilter(const std::wstring& namePattern, MessageHandler handler) = 0;
    virtual ModuleStatus subscribeFilterSession(const std::wstring& namePattern, const std::wstring& alias,
                                                MessageHandler handler) = 0;
    virtual ModuleStatus subscribeFilterSession(const std::wstring& namePattern, MessageHandler handler) = 0;
    // Removes every subscription under alias at once. An unknown alias still returns success.
    virtual ModuleStatus unsubscribe(const std::wstring& alias) = 0;
};

}  // namespace Tarsel
