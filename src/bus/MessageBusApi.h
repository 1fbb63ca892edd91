#pragma once
// The binary interface of the platform's bus library ("Switchyard.dll"): one opaque
// connection handle, a table of ten functions in a fixed order and two callbacks into
// the client. Shared by this library and by any implementation of the bus.
// Texts are NUL-terminated UTF-16; pointers are valid only during the call.

#include <cstdint>

#include "module/ModuleStatus.h"

namespace Tarsel {
struct MessageHeader;
}

extern "C" {

typedef void* MessageBusHandle;

// Called on a bus thread for every message matching a subscription; context is the
// value given to Subscribe/SubscribeFilter. The result goes back to the bus.
typedef Tarsel::ModuleStatus (*SubscriptionCallback)(void* context, const Tarsel::MessageHeader* header,
                                                     const wchar_t* name, const wchar_t* sender,
                                                     const wchar_t* payload);

// Called once per accepted request (unless cancelled). status 0 delivers the reply;
// MODULE_STATUS_TIMEOUT means none came in time; anything else is a failure.
typedef Tarsel::ModuleStatus (*ReplyCallback)(void* replyContext, std::uint64_t replyIndex,
                                              const Tarsel::MessageHeader* header, const wchar_t* name,
                                              const wchar_t* sender, const wchar_t* payload,
                                              Tarsel::ModuleStatus status);

typedef Tarsel::ModuleStatus (*BusCreateFn)(MessageBusHandle* handle);
typedef Tarsel::ModuleStatus (*BusReleaseFn)(MessageBusHandle handle);
typedef Tarsel::ModuleStatus (*BusPublishFn)(MessageBusHandle handle, Tarsel::MessageHeader* header,
                                             const wchar_t* name, const wchar_t* sender,
                                             const wchar_t* payload);
typedef Tarsel::ModuleStatus (*BusRequestFn)(MessageBusHandle handle, std::uint64_t replyIndex,
                                             void* replyContext, ReplyCallback callback,
                                             Tarsel::MessageHeader* header, const wchar_t* name,
                                             const wchar_t* sender, const wchar_t* payload,
                                             std::uint64_t timeoutMs);
// Subscription ids are non-zero; 0 reports a failure.
typedef std::uint32_t (*BusSubscribeFn)(MessageBusHandle handle, void* context, SubscriptionCallback callback,
                                        const wchar_t* nameOrPattern);
typedef Tarsel::ModuleStatus (*BusUnsubscribeFn)(MessageBusHandle handle, std::uint32_t subscriptionId);
typedef Tarsel::ModuleStatus (*BusCancelRepliesFn)(MessageBusHandle handle, ReplyCallback callback);

struct MessageBusFunctions {
    BusCreateFn Create;                // 0
    BusReleaseFn Release;              // 1
    BusPublishFn Publish;              // 2
    BusRequestFn Request;              // 3
    BusSubscribeFn Subscribe;          // 4
    BusSubscribeFn SubscribeFilter;    // 5
    BusUnsubscribeFn Unsubscribe;      // 6
    BusCancelRepliesFn CancelReplies;  // 7
    BusPublishFn Publish2;             // 8
    BusRequestFn Request2;             // 9
};

// The bus library's CreateObject export, called with the client's version number.
typedef const MessageBusFunctions* (*BusCreateObjectFn)(std::uint32_t version);

}  // extern "C"

static_assert(sizeof(MessageBusFunctions) == 10 * sizeof(void*), "the bus table has exactly ten entries");
