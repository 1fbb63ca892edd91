#pragma once
// The in-process message bus behind Switchyard.dll. Several connections (handles) share
// one router: a message published on any connection reaches the subscribers of every
// connection; a request goes to the subscribers of its name with a reply route written
// into the header, and the published message that carries FLAG_REPLY and that route
// goes back to the requester's reply callback.
//
// Callbacks run on the router's worker threads, asynchronously, possibly before the call
// that caused them has returned. The pool grows while every worker is busy, so handlers
// that wait for a reply of their own do not starve the bus. Each accepted request ends
// exactly once: its reply, MODULE_STATUS_TIMEOUT after timeoutMs (0 = no bus timeout),
// or silently through CancelReplies/Release. Unsubscribe, CancelReplies and Release
// return only when no callback they cover is running any more on another thread; from
// inside such a callback they do not wait for the callback itself.
//
// Names are matched exactly; filter patterns are ECMAScript regular expressions that must
// match the whole name. All handles must be released before the library is unloaded.
//
// Refusals: a stale handle gives MODULE_STATUS_INVALID_HANDLE; a missing header or an
// empty name MODULE_STATUS_INVALID_PARAMETER; a request nobody subscribes to
// MODULE_STATUS_NO_SUBSCRIBERS; a reply whose request is closed (answered, timed out,
// cancelled) MODULE_STATUS_NOT_FOUND; Subscribe with an empty name or a pattern that does
// not compile returns id 0. Handler results are not passed on: a requester learns only of
// a reply or of its timeout.

#include <windows.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bus/MessageBusApi.h"
#include "Sync.h"
#include "message/MessageHeader.h"

namespace switchyard {

using Tarsel::ModuleStatus;

class Router {
  public:
    // The process-wide router; never destroyed (its threads may outlive static destructors).
    static Router& instance();

    ModuleStatus create(MessageBusHandle* handle);
    ModuleStatus release(MessageBusHandle handle);
    ModuleStatus publish(MessageBusHandle handle, const Tarsel::MessageHeader* header, const wchar_t* name,
                         const wchar_t* sender, const wchar_t* payload);
    ModuleStatus request(MessageBusHandle handle, std::uint64_t replyIndex, void* replyContext,
                         ReplyCallback callback, const Tarsel::MessageHeader* header, const wchar_t* name,
                         const wchar_t* sender, const wchar_t* payload, std::uint64_t timeoutMs);
    std::uint32_t subscribe(MessageBusHandle handle, void* context, SubscriptionCallback callback,
                            const wchar_t* nameOrPattern, bool filter);
    ModuleStatus unsubscribe(MessageBusHandle handle, std::uint32_t id);
    ModuleStatus cancelReplies(MessageBusHandle handle, ReplyCallback callback);

  private:
    using Clock = std::chrono::steady_clock;

    struct Envelope {
        Tarsel::MessageHeader header;
        std::wstring name;
        std::wstring sender;
        std::wstring payload;
    };

    struct Subscription {
        std::uint64_t connection;
        void* context;
        SubscriptionCallback callback;
        std::wstring text;
        bool filter;
        std::wregex pattern;
    };

    struct PendingRequest {
        std::uint64_t connection;
        std::uint64_t replyIndex;
        void* replyContext;
        ReplyCallback callback;
        bool hasDeadline;
        Clock::time_point deadline;
    };

    struct Task {
        std::uint64_t connection = 0;
        // A delivery to a subscription...
        std::uint32_t subscriptionId = 0;
        void* context = nullptr;
        SubscriptionCallback subscriptionCallback = nullptr;
        // ...or a reply (or timeout) to a requester.
        ReplyCallback replyCallback = nullptr;
        void* replyContext = nullptr;
        std::uint64_t replyIndex = 0;
        ModuleStatus status = 0;
        std::shared_ptr<const Envelope> message;  // null for a timeout
    };

    struct Running {
        const Task* task;
        DWORD threadId;
    };

    Router() = default;

    bool knownConnection(MessageBusHandle handle, std::uint64_t& connection) const;
    static std::shared_ptr<Envelope> copyMessage(const Tarsel::MessageHeader* header, const wchar_t* name,
                                                 const wchar_t* sender, const wchar_t* payload);
    std::vector<std::uint32_t> matchingSubscriptions(const std::wstring& name) const;
    void enqueue(Task task);
    void removeQueued(const std::function<bool(const Task&)>& covered);
    // Waits, with the lock held by `lock`, until no covered task runs on another thread.
    void waitForRunning(std::unique_lock<Lock>& lock, const std::function<bool(const Task&)>& covered);
    void eraseDeadline(std::uint64_t route, const PendingRequest& request);
    void startThreads();
    void stopThreads();
    void workerLoop();
    void timerLoop();
    static void run(const Task& task) noexcept;

    std::mutex lifecycle_;  // Create/Release of connections and the thread pool

    mutable Lock lock_;
    Condition workReady_;
    Condition taskEnded_;
    Condition timerWake_;
    bool stopping_ = false;
    bool threadsRunning_ = false;
    std::vector<std::thread> workers_;
    std::thread timer_;
    std::size_t idleWorkers_ = 0;

    std::uint64_t nextConnection_ = 0;
    std::map<std::uint64_t, std::vector<std::uint32_t>> connections_;  // connection -> its subscription ids
    std::uint32_t nextSubscription_ = 0;
    std::map<std::uint32_t, Subscription> subscriptions_;  // ordered: delivery follows subscription order
    std::uint64_t nextRoute_ = 0;
    std::unordered_map<std::uint64_t, PendingRequest> pending_;  // by reply route
    std::multimap<Clock::time_point, std::uint64_t> deadlines_;
    std::deque<Task> queue_;
    std::vector<Running> running_;
};

}  // namespace switchyard
