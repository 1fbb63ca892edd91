// The exports of Switchyard.dll: the ten-function table over the process-wide router and
// the four standard entry points.

#include <windows.h>

#include <cstdint>

#include "Router.h"

namespace {

using switchyard::Router;
using Tarsel::MessageHeader;
using Tarsel::ModuleStatus;

// The major version this bus speaks; CreateObject refuses clients of another one.
constexpr std::uint32_t kBusVersionNum = 2001000;
// The text form returned by GetVersionStr; GetVersionNum returns the numeric form.
constexpr char kBusVersionStr[] = "2.1.0";
// Dividing by one million yields the major version: 2001000 / 1000000 is 2.
constexpr std::uint32_t kMajorDivisor = 1000000;

// Nothing thrown inside the bus may cross into the caller.
template <class Work, class Result>
Result shielded(Work&& work, Result onFailure) noexcept {
    // Any exception becomes onFailure, so every export returns a status and no exception unwinds
    // into the caller's frames.
    try {
        return work();
    } catch (...) {
        return onFailure;
    }
}

// Each table entry forwards to the single process-wide Router and maps a thrown exception to
// MODULE_STATUS_UNKNOWN_EXCEPTION.
ModuleStatus Create(MessageBusHandle* handle) {
    return shielded([&] { return Router::instance().create(handle); },
                    Tarsel::MODULE_STATUS_UNKNOWN_EXCEPTION);
}

ModuleStatus Release(MessageBusHandle handle) {
    return shielded([&] { return Router::instance().release(handle); },
                    Tarsel::MODULE_STATUS_UNKNOWN_EXCEPTION);
}

ModuleStatus Publish(MessageBusHandle handle, MessageHeader* header, const wchar_t* name,
                     const wchar_t* sender, const wchar_t* payload) {
    return shielded([&] { return Router::instance().publish(handle, header, name, sender, payload); },
                    Tarsel::MODULE_STATUS_UNKNOWN_EXCEPTION);
}

ModuleStatus Request(MessageBusHandle handle, std::uint64_t replyIndex, void* replyContext,
                     ReplyCallback callback, MessageHeader* header, const wchar_t* name,
                     const wchar_t* sender, const wchar_t* payload, std::uint64_t timeoutMs) {
    return shielded(
        [&] {
            return Router::instance().request(handle, replyIndex, replyContext, callback, header, name,
                                              sender, payload, timeoutMs);
        },
        Tarsel::MODULE_STATUS_UNKNOWN_EXCEPTION);
}

// Subscribe matches the name exactly while SubscribeFilter compiles it as a regular expression;
// both return 0 on any failure, including a thrown exception, and the router never hands out 0 as
// an id.
std::uint32_t Subscribe(MessageBusHandle handle, void* context, SubscriptionCallback callback,
                        const wchar_t* name) {
    return shielded([&] { return Router::instance().subscribe(handle, context, callback, name, false); },
                    std::uint32_t{0});
}

std::uint32_t SubscribeFilter(MessageBusHandle handle, void* context, SubscriptionCallback callback,
                              const wchar_t* pattern) {
    return shielded([&] { return Router::instance().subscribe(handle, context, callback, pattern, true); },
                    std::uint32_t{0});
}

ModuleStatus Unsubscribe(MessageBusHandle handle, std::uint32_t id) {
    return shielded([&] { return Router::instance().unsubscribe(handle, id); },
                    Tarsel::MODULE_STATUS_UNKNOWN_EXCEPTION);
}

ModuleStatus CancelReplies(MessageBusHandle handle, ReplyCallback callback) {
    return shielded([&] { return Router::instance().cancelReplies(handle, callback); },
                    Tarsel::MODULE_STATUS_UNKNOWN_EXCEPTION);
}

// The second forms behave like the first ones on this bus.
const MessageBusFunctions kFunctions = {&Create,          &Release,     &Publish,       &Request, &Subscribe,
                                        &SubscribeFilter, &Unsubscribe, &CancelReplies, &Publish, &Request};

}  // namespace

extern "C" {

const MessageBusFunctions* CreateObject(std::uint32_t version) {
    // A client asking for 2000500 or 2999999 gets the table (major 2); one asking for 1000000 or
    // 3000000 gets nullptr.
    return version / kMajorDivisor == kBusVersionNum / kMajorDivisor ? &kFunctions : nullptr;
}

// The table is static, so there is nothing to release.
void ReleaseObject() {}

std::uint32_t GetVersionNum() {
    return kBusVersionNum;
}

const char* GetVersionStr() {
    return kBusVersionStr;
}

}  // extern "C"
