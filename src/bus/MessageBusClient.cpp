/*
 * Implements MessageBus on top of a MessageBusShim. Publishes and requests go to the shim, while
 * subscriptions are recorded per alias so they can be removed as a group and matched again by
 * deliverLocally. Each request files a PendingReply, holding a promise and an optional
 * continuation, under a fresh index before the shim is called. replyCallback, reached through
 * replyFunction_, then takes the entry out by index, settles its promise and runs the
 * continuation. replyLock_ guards the pending replies and subscriptionLock_ guards the
 * subscription table. The session id read at construction decides whether the session
 * subscriptions filter anything.
 */
#include "bus/MessageBusClient.h"

#include <system_error>
#include <utility>

#include "Logging/LogManager.h"
#include "module/ModuleException.h"

namespace Tarsel {

namespace {

// These are the file and function names passed to TLOG, so each log line shows where it came from.
constexpr const wchar_t kLogFile[] = L"MessageBusClient";
constexpr const wchar_t kConstructor[] = L"Tarsel::MessageBusClient::MessageBusClient";
constexpr const wchar_t kInternalPublish[] = L"Tarsel::MessageBusClient::internalPublish";
constexpr const wchar_t kInternalRequest[] = L"Tarsel::MessageBusClient::internalRequest";
constexpr const wchar_t kReplyCallback[] = L"Tarsel::MessageBusClient::replyCallback";
constexpr const wchar_t kSubscribe[] = L"Tarsel::MessageBusClient::subscribe";
constexpr const wchar_t kSubscribeFilter[] = L"Tarsel::MessageBusClient::subscribeFilter";
constexpr const wchar_t kUnsubscribe[] = L"Tarsel::MessageBusClient::unsubscribe";

// nosubs is set because only whether the name matches is needed, never the captured groups.
constexpr auto kPatternFlags =
    std::regex_constants::ECMAScript | std::regex_constants::nosubs | std::regex_constants::optimize;

}  // namespace

// processApi may be null, in which case a fresh ProcessAPI is made; only the shim is required.
MessageBusClient::MessageBusClient(std::shared_ptr<MessageBusShim> shim,
                                   std::shared_ptr<ProcessAPI> processApi)
    : shim_(std::move(shim)),
      processApi_(processApi ? std::move(processApi) : std::make_shared<ProcessAPI>()) {
    if (!shim_) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kConstructor,
             L"Invalid message bus shim. Throwing ModuleException.");
        throw ModuleException("Invalid message bus shim");
    }
    // replyFunction_ captures this, and its address goes to the shim with every request. The
    // client must therefore outlive all outstanding requests, which is why the destructor cancels
    // replies before anything is released.
    replyFunction_ = [this](std::uint64_t replyIndex, std::shared_ptr<Message> reply, ModuleStatus status) {
        return replyCallback(replyIndex, std::move(reply), status);
    };
    // Runs last, once processApi_ is set, because it reads the process id through it.
    lookUpSession();
}

MessageBusClient::MessageBusClient() {
    // Loading the bus library needs the library loader and its signature checks, which
    // this build does not carry yet.
    TLOG(ETWLogging::LOG_ERROR, kLogFile, kConstructor,
         L"No message bus library loader in this build. Throwing ModuleException.");
    throw ModuleException("Cannot load the message bus library: no bus library loader in this build");
}

// The order matters: subscriptions are removed and replies cancelled while the shim still exists,
// then pending entries are dropped, and only then is the shim released. Each shim step is guarded
// so the destructor never throws.
MessageBusClient::~MessageBusClient() {
    try {
        std::lock_guard<SrwLock> lock(subscriptionLock_);
        for (const auto& entry : subscriptions_) {
            for (const NameSubscription& subscription : entry.second.names) {
                shim_->unsubscribe(subscription.id);
            }
            for (const FilterSubscription& subscription : entry.second.filters) {
                shim_->unsubscribe(subscription.id);
            }
        }
        subscriptions_.clear();
    } catch (...) {
    }
    try {
        shim_->cancelReplies();
    } catch (...) {
    }
    // Abandoned promises end waiting Replies as Failed; continuations are dropped unrun.
    std::unordered_map<std::uint64_t, PendingReply> abandoned;
    {
        std::lock_guard<SrwLock> lock(replyLock_);
        // Swapping under the lock and destroying afterwards keeps the promise destructors, and
        // whatever they wake, outside replyLock_.
        abandoned.swap(pendingReplies_);
    }
    abandoned.clear();
    shim_.reset();
    processApi_.reset();
}

void MessageBusClient::lookUpSession() {
    const DWORD pid = processApi_->GetCurrentProcessId();
    DWORD session = 0;
    // On failure the id stays 0, which turns the session subscriptions into plain ones.
    if (processApi_->ProcessIdToSessionId(pid, &session)) {
        sessionId_ = session;
        TLOG(ETWLogging::LOG_NORMAL, kLogFile, kConstructor, L"Found session id %ld for process %ld",
             static_cast<long>(session), static_cast<long>(pid));
    } else {
        sessionId_ = 0;
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kConstructor,
             L"Failed to get the session id for process %ld - defaulting to %ld", static_cast<long>(pid), 0L);
    }
}

std::size_t MessageBusClient::pendingReplyCount() const {
    std::lock_guard<SrwLock> lock(replyLock_);
    return pendingReplies_.size();
}

// ---- publish ----

ModuleStatus MessageBusClient::publish(const std::shared_ptr<Message>& message) {
    return internalPublish(message, false);
}

ModuleStatus MessageBusClient::publish2(const std::shared_ptr<Message>& message) {
    return internalPublish(message, true);
}

// second selects the bus's second publish entry. A null message is refused before the shim sees
// it.
ModuleStatus MessageBusClient::internalPublish(const std::shared_ptr<Message>& message, bool second) {
    if (!message) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    MessageHeader& header = *message->header();
    // A reply goes back to its requester first; a copy without the reply flag and route
    // then reaches the ordinary subscribers of the name.
    const bool copyDue =
        (header.flags & FLAG_REPLY) != 0 && (header.flags & (FLAG_NO_COPY | FLAG_HAS_COPY)) == 0;
    if (copyDue) {
        header.flags |= FLAG_HAS_COPY;
    }
    const ModuleStatus status = shim_->publish(message, second);
    // Only the first send decides the result. A failed copy is logged as a warning, and success is
    // still returned.
    if (status != MODULE_STATUS_SUCCESS) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kInternalPublish, L"Failed to publish message. Error code %lu.",
             static_cast<unsigned long>(status));
        return status;
    }
    if (copyDue) {
        header.flags &= ~FLAG_REPLY;
        header.replyRoute = 0;
        const ModuleStatus copyStatus = shim_->publish(message, second);
        if (copyStatus != MODULE_STATUS_SUCCESS) {
            TLOG(ETWLogging::LOG_WARNING, kLogFile, kInternalPublish,
                 L"Failed to publish non-reply copy of the message. Error code %lu.",
                 static_cast<unsigned long>(copyStatus));
        }
    }
    return MODULE_STATUS_SUCCESS;
}

// ---- request ----

ModuleStatus MessageBusClient::request(const std::shared_ptr<Message>& message, ReplyHandler handler,
                                       const std::uint64_t& timeoutMs) {
    return internalRequest(message, std::move(handler), timeoutMs, false);
}

ModuleStatus MessageBusClient::request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                       const std::uint64_t& timeoutMs) {
    return internalRequest(message, reply, timeoutMs, false);
}

ModuleStatus MessageBusClient::request2(const std::shared_ptr<Message>& message, ReplyHandler handler,
                                        const std::uint64_t& timeoutMs) {
    return internalRequest(message, std::move(handler), timeoutMs, true);
}

ModuleStatus MessageBusClient::request2(const std::shared_ptr<Message>& message,
                                        std::shared_ptr<Reply>& reply, const std::uint64_t& timeoutMs) {
    return internalRequest(message, reply, timeoutMs, true);
}

bool MessageBusClient::fileRequest(PendingReply entry, std::uint64_t& replyIndex) {
    std::lock_guard<SrwLock> lock(replyLock_);
    // Indices grow by one per request under replyLock_, so concurrent requests get distinct
    // indices. emplace can only fail if the same index is still pending after the counter wraps
    // around.
    replyIndex = nextReplyIndex_++;
    if (!pendingReplies_.emplace(replyIndex, std::move(entry)).second) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kInternalRequest,
             L"Unable to create reply promise. Returning.");
        return false;
    }
    return true;
}

ModuleStatus MessageBusClient::sendRequest(const std::shared_ptr<Message>& message, std::uint64_t replyIndex,
                                           const std::uint64_t& timeoutMs, bool second) {
    // The entry is filed before the library is called: a reply may arrive before Request returns.
    const ModuleStatus status = shim_->request(message, replyIndex, &replyFunction_, timeoutMs, second);
    // A refused request will never get a reply, so its entry is taken back. Its continuation never
    // runs, and moving it into refused drops the promise only after the lock is released.
    if (status != MODULE_STATUS_SUCCESS) {
        PendingReply refused;
        {
            std::lock_guard<SrwLock> lock(replyLock_);
            auto found = pendingReplies_.find(replyIndex);
            if (found != pendingReplies_.end()) {
                refused = std::move(found->second);
                pendingReplies_.erase(found);
            }
        }
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kInternalRequest, L"Failed to make request. Error code %lu.",
             static_cast<unsigned long>(status));
    }
    return status;
}

// This is the blocking form. The future is taken before the entry moves into the table, and reply
// is set only on success, so on failure the caller's reply is left as it was.
ModuleStatus MessageBusClient::internalRequest(const std::shared_ptr<Message>& message,
                                               std::shared_ptr<Reply>& reply, const std::uint64_t& timeoutMs,
                                               bool second) {
    PendingReply entry;
    ReplyFuture future = entry.promise.getFuture();
    std::uint64_t replyIndex = 0;
    if (!fileRequest(std::move(entry), replyIndex)) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const ModuleStatus status = sendRequest(message, replyIndex, timeoutMs, second);
    if (status != MODULE_STATUS_SUCCESS) {
        return status;
    }
    // The Reply owns the future and the timeout; waiting on it is left to the caller.
    reply = std::make_shared<ReplyImpl>(std::move(future), timeoutMs);
    return MODULE_STATUS_SUCCESS;
}

// This is the callback form, so nothing is returned to wait on. The handler runs from
// replyCallback, on whatever thread the shim delivers the reply.
ModuleStatus MessageBusClient::internalRequest(const std::shared_ptr<Message>& message, ReplyHandler handler,
                                               const std::uint64_t& timeoutMs, bool second) {
    PendingReply entry;
    ReplyFuture future = entry.promise.getFuture();
    // The continuation keeps its own copy of the future, because the promise side is moved into
    // the table.
    entry.continuation = [future, handler = std::move(handler)]() {
        // The promise is fulfilled by now, so wait() returns at once.
        auto reply = std::make_shared<ReplyImpl>(future, 0);
        reply->wait();
        if (handler) {
            handler(reply);
        }
    };
    std::uint64_t replyIndex = 0;
    if (!fileRequest(std::move(entry), replyIndex)) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return sendRequest(message, replyIndex, timeoutMs, second);
}

// Each index is answered once, because the entry is removed under the lock. A second callback for
// the same index, or one for a request that sendRequest already took back, gets
// MODULE_STATUS_NOT_FOUND.
ModuleStatus MessageBusClient::replyCallback(std::uint64_t replyIndex, std::shared_ptr<Message> reply,
                                             ModuleStatus status) {
    PendingReply entry;
    {
        std::lock_guard<SrwLock> lock(replyLock_);
        auto found = pendingReplies_.find(replyIndex);
        if (found == pendingReplies_.end()) {
            TLOG(ETWLogging::LOG_WARNING, kLogFile, kReplyCallback, L"Reply index not found. Returning");
            return MODULE_STATUS_NOT_FOUND;
        }
        entry = std::move(found->second);
        pendingReplies_.erase(found);
    }
    // Timeout and failure both reach the Reply as exceptions, told apart by operation_canceled
    // versus no_message_available.
    if (status == MODULE_STATUS_TIMEOUT) {
        entry.promise.setError(
            std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled))));
    } else if (status == MODULE_STATUS_SUCCESS) {
        entry.promise.setValue(std::move(reply));
    } else {
        entry.promise.setError(std::make_exception_ptr(
            std::system_error(std::make_error_code(std::errc::no_message_available))));
    }
    // The continuation runs outside replyLock_, so the handler may itself make new requests.
    if (entry.continuation) {
        try {
            entry.continuation();
        } catch (...) {
            // The requester's handler failed; the reply itself has been delivered.
        }
    }
    return MODULE_STATUS_SUCCESS;
}

// ---- subscribe ----

ModuleStatus MessageBusClient::subscribe(const std::wstring& name, const std::wstring& alias,
                                         MessageHandler handler) {
    if (!handler) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<SrwLock> lock(subscriptionLock_);
    // operator[] creates the alias entry on first use. The record is pushed before the shim call
    // because the shim gets the handler's address. The handler lives on the heap through
    // shared_ptr, so that address stays put when the vector grows.
    std::vector<NameSubscription>& names = subscriptions_[alias].names;
    names.push_back(NameSubscription{0, name, std::make_shared<MessageHandler>(std::move(handler))});
    const std::uint32_t id = shim_->subscribe(name, names.back().handler.get());
    // An id of 0 means the bus refused the subscription, so the record is popped and does not stay
    // behind.
    if (id == 0) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kSubscribe,
             L"Failed to subscribe. Alias: %ls Message name: %ls", alias.c_str(), name.c_str());
        names.pop_back();
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    names.back().id = id;
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus MessageBusClient::subscribe(const std::wstring& name, MessageHandler handler) {
    return subscribe(name, name, std::move(handler));
}

MessageHandler MessageBusClient::sessionFiltered(MessageHandler handler) const {
    const std::uint32_t own = sessionId_;
    // Example with own id 3: a message stamped 5 is acknowledged with success and never reaches
    // the handler. A message stamped 0 or 3, or one whose header has another version or is
    // missing, is passed on.
    return [own, handler = std::move(handler)](std::shared_ptr<Message> message) -> ModuleStatus {
        const MessageHeader* header = message ? message->header() : nullptr;
        if (header != nullptr && header->version == kMessageHeaderVersion && header->sessionId != 0 &&
            header->sessionId != own) {
            return MODULE_STATUS_SUCCESS;
        }
        return handler(std::move(message));
    };
}

ModuleStatus MessageBusClient::subscribeSession(const std::wstring& name, const std::wstring& alias,
                                                MessageHandler handler) {
    if (!handler) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // A session id of 0 means the lookup failed, so no filter is added.
    if (sessionId_ == 0) {
        return subscribe(name, alias, std::move(handler));
    }
    return subscribe(name, alias, sessionFiltered(std::move(handler)));
}

ModuleStatus MessageBusClient::subscribeSession(const std::wstring& name, MessageHandler handler) {
    return subscribeSession(name, name, std::move(handler));
}

ModuleStatus MessageBusClient::subscribeFilter(const std::wstring& namePattern, const std::wstring& alias,
                                               MessageHandler handler) {
    if (!handler) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // The pattern is compiled before the lock is taken, so a bad pattern fails without touching
    // the table.
    std::wregex pattern;
    try {
        pattern.assign(namePattern, kPatternFlags);
    } catch (const std::regex_error& error) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kSubscribeFilter,
             L"subscribeFilter failed. Regex error with regex \"%ls\" [caught: %hs]", namePattern.c_str(),
             error.what());
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<SrwLock> lock(subscriptionLock_);
    std::vector<FilterSubscription>& filters = subscriptions_[alias].filters;
    // The compiled regex is kept with the subscription for deliverLocally; the shim gets only the
    // pattern text.
    filters.push_back(FilterSubscription{0, namePattern, std::move(pattern),
                                         std::make_shared<MessageHandler>(std::move(handler))});
    const std::uint32_t id = shim_->subscribeFilter(namePattern, filters.back().handler.get());
    if (id == 0) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kSubscribeFilter,
             L"Failed to subscribeFilter. Alias: %ls Message nameRegex: %ls", alias.c_str(),
             namePattern.c_str());
        filters.pop_back();
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    filters.back().id = id;
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus MessageBusClient::subscribeFilter(const std::wstring& namePattern, MessageHandler handler) {
    return subscribeFilter(namePattern, namePattern, std::move(handler));
}

ModuleStatus MessageBusClient::subscribeFilterSession(const std::wstring& namePattern,
                                                      const std::wstring& alias, MessageHandler handler) {
    if (!handler) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (sessionId_ == 0) {
        return subscribeFilter(namePattern, alias, std::move(handler));
    }
    return subscribeFilter(namePattern, alias, sessionFiltered(std::move(handler)));
}

ModuleStatus MessageBusClient::subscribeFilterSession(const std::wstring& namePattern,
                                                      MessageHandler handler) {
    return subscribeFilterSession(namePattern, namePattern, std::move(handler));
}

ModuleStatus MessageBusClient::unsubscribe(const std::wstring& alias) {
    // Every id under the alias is handed back to the shim, whatever each call returns, and then
    // the alias is removed.
    std::lock_guard<SrwLock> lock(subscriptionLock_);
    auto found = subscriptions_.find(alias);
    if (found == subscriptions_.end()) {
        TLOG(ETWLogging::LOG_WARNING, kLogFile, kUnsubscribe, L"Subscription not found. Alias: %ls.",
             alias.c_str());
        // An unknown alias is only logged as a warning; callers get success either way.
        return MODULE_STATUS_SUCCESS;
    }
    for (const NameSubscription& subscription : found->second.names) {
        shim_->unsubscribe(subscription.id);
    }
    for (const FilterSubscription& subscription : found->second.filters) {
        shim_->unsubscribe(subscription.id);
    }
    subscriptions_.erase(found);
    return MODULE_STATUS_SUCCESS;
}

// ---- local delivery ----

ModuleStatus MessageBusClient::deliverLocally(const std::shared_ptr<Message>& message) {
    if (!message) {
        return MODULE_STATUS_SUCCESS;
    }
    // Name subscriptions compare the name exactly. Filter subscriptions must match the whole name,
    // so the pattern Foo\..* takes Foo.Bar but not XFoo.Bar.
    const std::wstring& name = message->name();
    // Handlers' results are ignored, and so is a handler that throws: the others still run.
    auto run = [&message](const std::shared_ptr<MessageHandler>& handler) {
        try {
            (void)(*handler)(std::shared_ptr<Message>(message));
        } catch (...) {
        }
    };
    // Handlers run while subscriptionLock_ is held, so they see a fixed table. Each handler gets
    // its own shared_ptr to the same message.
    std::lock_guard<SrwLock> lock(subscriptionLock_);
    for (const auto& entry : subscriptions_) {
        for (const NameSubscription& subscription : entry.second.names) {
            if (subscription.name == name) {
                run(subscription.handler);
            }
        }
        for (const FilterSubscription& subscription : entry.second.filters) {
            bool matches = false;
            // A regex_error during matching counts as no match and is logged, and the remaining
            // subscriptions are still tried.
            try {
                matches = std::regex_match(name, subscription.pattern);
            } catch (const std::regex_error& error) {
                TLOG(ETWLogging::LOG_ERROR, kLogFile, kSubscribeFilter,
                     L"subscribeFilter failed. Regex error with regex \"%ls\" [caught: %hs]",
                     subscription.namePattern.c_str(), error.what());
            }
            if (matches) {
                run(subscription.handler);
            }
        }
    }
    return MODULE_STATUS_SUCCESS;
}

}  // namespace Tarsel
