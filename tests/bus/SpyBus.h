#pragma once
// A bus function table that records every call and forwards it to the real stand-in, so
// tests can see the exact calls the client makes while messages still travel through a
// real bus. A test may answer a call itself (failure injection) and may hold Request
// until its reply has been delivered, to show a reply that arrives before Request returns.
// One spy is active at a time.

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/MessageBusApi.h"
#include "message/MessageHeader.h"

namespace bustest {

struct SpyCall {
    std::string entry;  // "Publish", "Request", "Subscribe", ...
    std::wstring name;
    std::uint32_t flags = 0;
    std::uint64_t route = 0;
    std::uint64_t replyIndex = 0;
    std::uint64_t timeoutMs = 0;
    std::uint32_t id = 0;  // subscription id given to Unsubscribe / returned by Subscribe
};

class SpyBus {
  public:
    explicit SpyBus(const MessageBusFunctions* real);
    ~SpyBus();
    SpyBus(const SpyBus&) = delete;
    SpyBus& operator=(const SpyBus&) = delete;

    const MessageBusFunctions* table() const { return &table_; }
    std::vector<SpyCall> calls(const std::string& entry = std::string()) const;

    // Answers a call instead of the bus when it returns a value.
    std::function<std::optional<Tarsel::ModuleStatus>(const SpyCall&)> answer;
    // Request returns only after the reply callback for it has finished (at most 5 s).
    bool holdRequestUntilReplied = false;

  private:
    struct Relay {
        void* context;
        ReplyCallback callback;
        bool delivered = false;
    };

    static SpyBus& active();
    std::optional<Tarsel::ModuleStatus> record(SpyCall call, std::size_t* index = nullptr);

    static Tarsel::ModuleStatus create(MessageBusHandle* handle);
    static Tarsel::ModuleStatus release(MessageBusHandle handle);
    static Tarsel::ModuleStatus publish(MessageBusHandle handle, Tarsel::MessageHeader* header,
                                        const wchar_t* name, const wchar_t* sender, const wchar_t* payload);
    static Tarsel::ModuleStatus publish2(MessageBusHandle handle, Tarsel::MessageHeader* header,
                                         const wchar_t* name, const wchar_t* sender, const wchar_t* payload);
    static Tarsel::ModuleStatus request(MessageBusHandle handle, std::uint64_t replyIndex, void* replyContext,
                                        ReplyCallback callback, Tarsel::MessageHeader* header,
                                        const wchar_t* name, const wchar_t* sender, const wchar_t* payload,
                                        std::uint64_t timeoutMs);
    static Tarsel::ModuleStatus request2(MessageBusHandle handle, std::uint64_t replyIndex,
                                         void* replyContext, ReplyCallback callback,
                                         Tarsel::MessageHeader* header, const wchar_t* name,
                                         const wchar_t* sender, const wchar_t* payload,
                                         std::uint64_t timeoutMs);
    static Tarsel::ModuleStatus requestAs(const char* entry, BusRequestFn forward, MessageBusHandle handle,
                                          std::uint64_t replyIndex, void* replyContext,
                                          ReplyCallback callback, Tarsel::MessageHeader* header,
                                          const wchar_t* name, const wchar_t* sender, const wchar_t* payload,
                                          std::uint64_t timeoutMs);
    static std::uint32_t subscribe(MessageBusHandle handle, void* context, SubscriptionCallback callback,
                                   const wchar_t* name);
    static std::uint32_t subscribeFilter(MessageBusHandle handle, void* context,
                                         SubscriptionCallback callback, const wchar_t* pattern);
    static Tarsel::ModuleStatus unsubscribe(MessageBusHandle handle, std::uint32_t id);
    static Tarsel::ModuleStatus cancelReplies(MessageBusHandle handle, ReplyCallback callback);
    static Tarsel::ModuleStatus relayReply(void* relay, std::uint64_t replyIndex,
                                           const Tarsel::MessageHeader* header, const wchar_t* name,
                                           const wchar_t* sender, const wchar_t* payload,
                                           Tarsel::ModuleStatus status);

    const MessageBusFunctions* real_;
    MessageBusFunctions table_;
    mutable std::mutex lock_;
    std::condition_variable delivered_;
    std::vector<SpyCall> calls_;
    std::deque<Relay> relays_;  // stable addresses: the bus holds them as reply contexts
};

}  // namespace bustest
