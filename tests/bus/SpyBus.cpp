/*
 * Records every call made through a substitute bus function table and forwards it to the real
 * table, so tests can inspect the client's calls while messages still pass through a real bus. The
 * table's entries are static functions with no context argument, so each one reaches the current
 * spy through a single global pointer set by the constructor. Every entry except create and
 * release first goes through record, which appends a SpyCall and lets the test's answer function
 * replace the bus result. Requests are rerouted through a Relay, so the spy sees each reply and
 * can hold the request until that reply has been handled.
 */
#include "SpyBus.h"

#include <chrono>

namespace bustest {

using Tarsel::MessageHeader;
using Tarsel::ModuleStatus;

namespace {
// The spy that the static table entries use. A newer spy replaces an older one, and destroying any
// spy clears it.
SpyBus* g_active = nullptr;

// A null name is recorded as an empty string, since a std::wstring cannot be built from a null
// pointer.
std::wstring textOf(const wchar_t* text) {
    return text == nullptr ? std::wstring() : std::wstring(text);
}
}  // namespace

// table_ is filled positionally, so these entries must stay in the field order of
// MessageBusFunctions.
SpyBus::SpyBus(const MessageBusFunctions* real)
    : real_(real), table_{&create,          &release,     &publish,       &request,  &subscribe,
                          &subscribeFilter, &unsubscribe, &cancelReplies, &publish2, &request2} {
    g_active = this;
}

SpyBus::~SpyBus() {
    g_active = nullptr;
}

SpyBus& SpyBus::active() {
    return *g_active;
}

// Returns a copy taken under the lock, so a test can read it while bus threads keep recording. An
// empty entry selects every call.
std::vector<SpyCall> SpyBus::calls(const std::string& entry) const {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<SpyCall> selected;
    for (const SpyCall& call : calls_) {
        if (entry.empty() || call.entry == entry) {
            selected.push_back(call);
        }
    }
    return selected;
}

// The index is read before the push, so it is the new call's position; subscribe later uses it to
// fill in the returned id. The answer is copied under the lock but run outside it, so an answer
// function may call calls() without locking lock_ a second time.
std::optional<ModuleStatus> SpyBus::record(SpyCall call, std::size_t* index) {
    std::function<std::optional<ModuleStatus>(const SpyCall&)> answerCall;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (index != nullptr) {
            *index = calls_.size();
        }
        calls_.push_back(call);
        answerCall = answer;
    }
    return answerCall ? answerCall(call) : std::nullopt;
}

// Create and Release are forwarded without being recorded.
ModuleStatus SpyBus::create(MessageBusHandle* handle) {
    return active().real_->Create(handle);
}

ModuleStatus SpyBus::release(MessageBusHandle handle) {
    return active().real_->Release(handle);
}

ModuleStatus SpyBus::publish(MessageBusHandle handle, MessageHeader* header, const wchar_t* name,
                             const wchar_t* sender, const wchar_t* payload) {
    SpyBus& spy = active();
    // The call is recorded before forwarding, so it appears even when the bus rejects it.
    if (auto answered = spy.record({"Publish", textOf(name), header->flags, header->replyRoute})) {
        return *answered;
    }
    return spy.real_->Publish(handle, header, name, sender, payload);
}

ModuleStatus SpyBus::publish2(MessageBusHandle handle, MessageHeader* header, const wchar_t* name,
                              const wchar_t* sender, const wchar_t* payload) {
    SpyBus& spy = active();
    if (auto answered = spy.record({"Publish2", textOf(name), header->flags, header->replyRoute})) {
        return *answered;
    }
    return spy.real_->Publish2(handle, header, name, sender, payload);
}

ModuleStatus SpyBus::request(MessageBusHandle handle, std::uint64_t replyIndex, void* replyContext,
                             ReplyCallback callback, MessageHeader* header, const wchar_t* name,
                             const wchar_t* sender, const wchar_t* payload, std::uint64_t timeoutMs) {
    return requestAs("Request", active().real_->Request, handle, replyIndex, replyContext, callback, header,
                     name, sender, payload, timeoutMs);
}

ModuleStatus SpyBus::request2(MessageBusHandle handle, std::uint64_t replyIndex, void* replyContext,
                              ReplyCallback callback, MessageHeader* header, const wchar_t* name,
                              const wchar_t* sender, const wchar_t* payload, std::uint64_t timeoutMs) {
    return requestAs("Request2", active().real_->Request2, handle, replyIndex, replyContext, callback, header,
                     name, sender, payload, timeoutMs);
}

ModuleStatus SpyBus::requestAs(const char* entry, BusRequestFn forward, MessageBusHandle handle,
                               std::uint64_t replyIndex, void* replyContext, ReplyCallback callback,
                               MessageHeader* header, const wchar_t* name, const wchar_t* sender,
                               const wchar_t* payload, std::uint64_t timeoutMs) {
    SpyBus& spy = active();
    // Unlike Publish, a request also records its reply index and timeout.
    SpyCall call{entry, textOf(name), header->flags, header->replyRoute, replyIndex, timeoutMs};
    if (auto answered = spy.record(call)) {
        return *answered;
    }
    Relay* relay = nullptr;
    {
        std::lock_guard<std::mutex> lock(spy.lock_);
        // relays_ is a deque, so push_back keeps the address of every earlier Relay valid while
        // the bus still holds them. The relay is added before forward runs because the reply may
        // arrive on another thread before forward returns.
        spy.relays_.push_back(Relay{replyContext, callback});
        relay = &spy.relays_.back();
    }
    // The real bus gets the relay as context and relayReply as callback, so every reply passes
    // through the spy before it reaches the client's callback.
    const ModuleStatus status =
        forward(handle, replyIndex, relay, &SpyBus::relayReply, header, name, sender, payload, timeoutMs);
    if (status == Tarsel::MODULE_STATUS_SUCCESS && spy.holdRequestUntilReplied) {
        std::unique_lock<std::mutex> lock(spy.lock_);
        // The wait ends after 5 s even without a delivery, and the bus status is returned either
        // way.
        spy.delivered_.wait_for(lock, std::chrono::seconds(5), [relay] { return relay->delivered; });
    }
    return status;
}

ModuleStatus SpyBus::relayReply(void* context, std::uint64_t replyIndex, const MessageHeader* header,
                                const wchar_t* name, const wchar_t* sender, const wchar_t* payload,
                                ModuleStatus status) {
    auto* relay = static_cast<Relay*>(context);
    // The client's callback runs before delivered is set, so a held request returns only after
    // that callback has finished.
    const ModuleStatus result =
        relay->callback(relay->context, replyIndex, header, name, sender, payload, status);
    SpyBus& spy = active();
    {
        std::lock_guard<std::mutex> lock(spy.lock_);
        relay->delivered = true;
    }
    spy.delivered_.notify_all();
    return result;
}

std::uint32_t SpyBus::subscribe(MessageBusHandle handle, void* context, SubscriptionCallback callback,
                                const wchar_t* name) {
    SpyBus& spy = active();
    std::size_t index = 0;
    // When the test answers, its value is returned as the id and the real Subscribe is not called.
    if (auto answered = spy.record({"Subscribe", textOf(name)}, &index)) {
        return *answered;
    }
    const std::uint32_t id = spy.real_->Subscribe(handle, context, callback, name);
    std::lock_guard<std::mutex> lock(spy.lock_);
    // The id is written by index rather than through a reference, because other threads recording
    // calls can reallocate calls_.
    spy.calls_[index].id = id;
    return id;
}

std::uint32_t SpyBus::subscribeFilter(MessageBusHandle handle, void* context, SubscriptionCallback callback,
                                      const wchar_t* pattern) {
    SpyBus& spy = active();
    std::size_t index = 0;
    if (auto answered = spy.record({"SubscribeFilter", textOf(pattern)}, &index)) {
        return *answered;
    }
    const std::uint32_t id = spy.real_->SubscribeFilter(handle, context, callback, pattern);
    std::lock_guard<std::mutex> lock(spy.lock_);
    spy.calls_[index].id = id;
    return id;
}

ModuleStatus SpyBus::unsubscribe(MessageBusHandle handle, std::uint32_t id) {
    SpyBus& spy = active();
    // Unsubscribe records no name; the id it removes is stored instead.
    SpyCall call{"Unsubscribe", L""};
    call.id = id;
    if (auto answered = spy.record(call)) {
        return *answered;
    }
    return spy.real_->Unsubscribe(handle, id);
}

ModuleStatus SpyBus::cancelReplies(MessageBusHandle handle, ReplyCallback) {
    SpyBus& spy = active();
    if (auto answered = spy.record({"CancelReplies", L""})) {
        return *answered;
    }
    // Every request went out with the relay as its callback.
    return spy.real_->CancelReplies(handle, &SpyBus::relayReply);
}

}  // namespace bustest
