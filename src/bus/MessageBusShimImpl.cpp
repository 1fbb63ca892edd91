/*
 * Adapts the bus library's function table to the MessageBusShim interface over a borrowed handle.
 * Outgoing publish and request calls pass each Message's header and its name, sender and payload
 * texts straight through, and the second flag picks the first or second entry point. Incoming
 * traffic enters through the two static callbacks. Each recovers the MessageHandler or
 * ReplyFunction pointer that was registered as the library's context, rebuilds a Message and calls
 * that pointer. Those pointers must therefore outlive their subscription or outstanding reply.
 */
#include "bus/MessageBusShimImpl.h"

#include "Logging/LogManager.h"
#include "message/Message.h"
#include "module/Guard.h"
#include "module/ModuleException.h"

namespace Tarsel {

namespace {

// Log source and function names, used only by the constructor's error logging.
constexpr const wchar_t kLogFile[] = L"MessageBusShimImpl";
constexpr const wchar_t kFunction[] = L"Tarsel::MessageBusShimImpl::MessageBusShimImpl";

// The library may hand over null texts; they read as empty.
std::wstring textOf(const wchar_t* text) {
    return text == nullptr ? std::wstring() : std::wstring(text);
}

// A received message: the texts through the message factory, then the library's header
// through the copy rule. Empty when the message cannot be made.
std::shared_ptr<Message> receivedMessage(const MessageHeader* header, const wchar_t* name,
                                         const wchar_t* sender, const wchar_t* payload) {
    // The texts come first: the header is copied only onto a message the factory produced, so a
    // failed creation returns empty without reading the library's header.
    std::shared_ptr<Message> message = createMessage(textOf(name), textOf(sender), textOf(payload));
    if (message) {
        copyMessageHeader(*message->header(), header);
    }
    return message;
}

}  // namespace

MessageBusShimImpl::MessageBusShimImpl(MessageBusHandle handle, const MessageBusFunctions* functions)
    : handle_(handle), functions_(functions) {
    // Both pointers are checked here so that every later member can dereference them without a
    // test.
    if (handle_ == nullptr) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction,
             L"Invalid message bus handle. Throwing ModuleException.");
        throw ModuleException("Invalid message bus handle");
    }
    if (functions_ == nullptr) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction,
             L"Invalid message bus functions object. Throwing ModuleException.");
        throw ModuleException("Invalid message bus functions object");
    }
}

// Runs cancelReplies inside guarded and discards its status, because a destructor has no way to
// report it.
MessageBusShimImpl::~MessageBusShimImpl() {
    (void)guarded([this] { return cancelReplies(); });
}

ModuleStatus MessageBusShimImpl::publish(const std::shared_ptr<Message>& message, bool second) {
    if (!message) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Publish and Publish2 share one signature, so the call is made once through whichever pointer
    // second picks.
    const BusPublishFn call = second ? functions_->Publish2 : functions_->Publish;
    return call(handle_, message->header(), message->name().c_str(), message->sender().c_str(),
                message->payload().c_str());
}

ModuleStatus MessageBusShimImpl::request(const std::shared_ptr<Message>& message, std::uint64_t replyIndex,
                                         ReplyFunction* replyFunction, std::uint64_t timeoutMs, bool second) {
    if (!message) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const BusRequestFn call = second ? functions_->Request2 : functions_->Request;
    // The ReplyFunction pointer goes to the library as the reply context beside the static
    // replyCallback, which later receives it back together with replyIndex.
    return call(handle_, replyIndex, replyFunction, &MessageBusShimImpl::replyCallback, message->header(),
                message->name().c_str(), message->sender().c_str(), message->payload().c_str(), timeoutMs);
}

ModuleStatus MessageBusShimImpl::cancelReplies() {
    // Hands the library the same static reply callback that every request registered.
    return functions_->CancelReplies(handle_, &MessageBusShimImpl::replyCallback);
}

std::uint32_t MessageBusShimImpl::subscribe(const std::wstring& name, MessageHandler* context) {
    // The handler's address is the context the library passes back to subscriptionCallback; the id
    // it returns, 0 on failure, is passed through unchanged.
    return functions_->Subscribe(handle_, context, &MessageBusShimImpl::subscriptionCallback, name.c_str());
}

std::uint32_t MessageBusShimImpl::subscribeFilter(const std::wstring& namePattern, MessageHandler* context) {
    return functions_->SubscribeFilter(handle_, context, &MessageBusShimImpl::subscriptionCallback,
                                       namePattern.c_str());
}

ModuleStatus MessageBusShimImpl::unsubscribe(std::uint32_t id) {
    return functions_->Unsubscribe(handle_, id);
}

ModuleStatus MessageBusShimImpl::subscriptionCallback(void* context, const MessageHeader* header,
                                                      const wchar_t* name, const wchar_t* sender,
                                                      const wchar_t* payload) noexcept {
    return guarded([&]() -> ModuleStatus {
        auto* handler = static_cast<MessageHandler*>(context);
        // A null context or an empty function is refused before any message is built.
        if (handler == nullptr || !*handler) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        std::shared_ptr<Message> message = receivedMessage(header, name, sender, payload);
        if (!message) {
            // A null from the message factory is reported as a memory failure.
            return MODULE_STATUS_NO_MEMORY;
        }
        return (*handler)(std::move(message));
    });
}

ModuleStatus MessageBusShimImpl::replyCallback(void* replyContext, std::uint64_t replyIndex,
                                               const MessageHeader* header, const wchar_t* name,
                                               const wchar_t* sender, const wchar_t* payload,
                                               ModuleStatus status) noexcept {
    return guarded([&]() -> ModuleStatus {
        std::shared_ptr<Message> reply;
        // A reply message is built only when the status is success; for any other status, such as
        // a bus timeout, the function receives an empty message together with that status.
        if (status == MODULE_STATUS_SUCCESS) {
            reply = receivedMessage(header, name, sender, payload);
        }
        auto* function = static_cast<ReplyFunction*>(replyContext);
        // This check runs after the message is built, so a reply built for a missing function is
        // dropped.
        if (function == nullptr || !*function) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        return (*function)(replyIndex, std::move(reply), status);
    });
}

}  // namespace Tarsel
