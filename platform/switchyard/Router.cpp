/*
 * Routes messages between connections in one process: connections own subscriptions, publish
 * copies a message once and queues a task per matching subscription, and request does the same
 * while recording a pending route that the first reply, a timeout or a cancel closes. Worker
 * threads run queued callbacks outside lock_, growing on demand, and a timer thread turns expired
 * deadlines into timeout tasks. Release, unsubscribe and cancelReplies drop matching queued tasks
 * and wait for matching running ones on other threads. lifecycle_ serialises starting threads on
 * create and stopping them after the last connection goes.
 */
#include "Router.h"

#include <algorithm>
#include <cstring>

namespace switchyard {

using namespace Tarsel;

namespace {

// Two workers start with the first connection; enqueue adds more, up to 32, when none is idle.
constexpr std::size_t kInitialWorkers = 2;
constexpr std::size_t kMaxWorkers = 32;
// Longer timeouts are treated as "no bus timeout" instead of overflowing the clock.
constexpr std::uint64_t kLongestTimeoutMs = 10ULL * 365 * 24 * 60 * 60 * 1000;

// Set on worker and timer threads so that release called from a callback skips stopThreads, which
// would have to join the calling thread.
thread_local bool t_routerThread = false;

// A handle is the connection number cast to a pointer; here it is only looked up in connections_,
// never dereferenced.
MessageBusHandle handleOf(std::uint64_t connection) {
    return reinterpret_cast<MessageBusHandle>(connection);
}

}  // namespace

Router& Router::instance() {
    // Created on first use and never deleted, so no destructor tears down its threads or maps at
    // process exit.
    static Router* router = new Router();
    return *router;
}

// The decoded number is written even for an unknown handle; the result tells whether it is still
// registered, so a released handle gets MODULE_STATUS_INVALID_HANDLE.
bool Router::knownConnection(MessageBusHandle handle, std::uint64_t& connection) const {
    connection = reinterpret_cast<std::uint64_t>(handle);
    return connections_.count(connection) != 0;
}

std::shared_ptr<Router::Envelope> Router::copyMessage(const MessageHeader* header, const wchar_t* name,
                                                      const wchar_t* sender, const wchar_t* payload) {
    // The envelope owns copies of all strings, so callers may free theirs once publish or request
    // returns; memset leaves the extension zeroed when a version 1 header is copied.
    auto message = std::make_shared<Envelope>();
    std::memset(&message->header, 0, sizeof(message->header));
    // Only a version 2 header carries the extension; anything else is read as version 1.
    const std::size_t size =
        header->version == kMessageHeaderVersion ? kMessageHeaderV2Size : kMessageHeaderV1Size;
    std::memcpy(&message->header, header, size);
    message->name = name;
    message->sender = sender == nullptr ? L"" : sender;
    message->payload = payload == nullptr ? L"" : payload;
    return message;
}

// Caller holds lock_. Filters must match the whole name: Core\.Update\..* matches
// Core.Update.RunUpdate but not Core.Update, which lacks the trailing dot.
std::vector<std::uint32_t> Router::matchingSubscriptions(const std::wstring& name) const {
    std::vector<std::uint32_t> ids;
    for (const auto& entry : subscriptions_) {
        const Subscription& subscription = entry.second;
        bool matches = false;
        if (!subscription.filter) {
            matches = subscription.text == name;
        } else {
            try {
                matches = std::regex_match(name, subscription.pattern);
            } catch (const std::regex_error&) {
                matches = false;  // too complex for this name: not delivered
            }
        }
        if (matches) {
            ids.push_back(entry.first);
        }
    }
    return ids;
}

// Caller holds lock_. A worker is added only when none is waiting, threads run, no stop is
// underway and fewer than 32 exist; with both initial workers busy, the next task starts a third.
void Router::enqueue(Task task) {
    queue_.push_back(std::move(task));
    if (idleWorkers_ == 0 && threadsRunning_ && !stopping_ && workers_.size() < kMaxWorkers) {
        workers_.emplace_back([this] { workerLoop(); });
    }
    workReady_.notify_one();
}

// Queued tasks matching covered are dropped without ever running.
void Router::removeQueued(const std::function<bool(const Task&)>& covered) {
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), covered), queue_.end());
}

// Blocks with lock_ released until no other thread runs a covered task; the caller's own thread is
// skipped so a callback that unsubscribes or releases from inside itself does not wait on itself
// forever.
void Router::waitForRunning(std::unique_lock<Lock>& lock, const std::function<bool(const Task&)>& covered) {
    const DWORD self = GetCurrentThreadId();
    taskEnded_.wait(lock, [&] {
        return std::none_of(running_.begin(), running_.end(),
                            [&](const Running& r) { return r.threadId != self && covered(*r.task); });
    });
}

// Only requests with a deadline have an entry; several requests can share one time point, so the
// range is searched for this route.
void Router::eraseDeadline(std::uint64_t route, const PendingRequest& request) {
    if (!request.hasDeadline) {
        return;
    }
    auto range = deadlines_.equal_range(request.deadline);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == route) {
            deadlines_.erase(it);
            return;
        }
    }
}

// ---- connections ----

ModuleStatus Router::create(MessageBusHandle* handle) {
    if (handle == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // lifecycle_ serialises thread start and stop; startThreads takes lock_ itself, so it runs
    // before lock_ is held here.
    std::lock_guard<std::mutex> life(lifecycle_);
    startThreads();
    std::lock_guard<Lock> lock(lock_);
    const std::uint64_t connection = ++nextConnection_;
    connections_.emplace(connection, std::vector<std::uint32_t>());
    *handle = handleOf(connection);
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus Router::release(MessageBusHandle handle) {
    {
        std::unique_lock<Lock> lock(lock_);
        std::uint64_t connection = 0;
        if (!knownConnection(handle, connection)) {
            return MODULE_STATUS_INVALID_HANDLE;
        }
        // Subscriptions, open requests and queued tasks of the connection all go before the wait
        // for its running callbacks.
        for (const std::uint32_t id : connections_[connection]) {
            subscriptions_.erase(id);
        }
        connections_.erase(connection);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.connection == connection) {
                eraseDeadline(it->first, it->second);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        const auto covered = [connection](const Task& task) { return task.connection == connection; };
        removeQueued(covered);
        // Once this returns, no callback of this connection is running on another thread.
        waitForRunning(lock, covered);
    }
    // The last connection stops the threads, unless it is released from one of them.
    if (!t_routerThread) {
        std::lock_guard<std::mutex> life(lifecycle_);
        bool idle = false;
        {
            std::lock_guard<Lock> lock(lock_);
            // Checked again under lifecycle_ because a create may have added a connection since
            // lock_ was dropped.
            idle = connections_.empty();
        }
        if (idle) {
            stopThreads();
        }
    }
    return MODULE_STATUS_SUCCESS;
}

// ---- messages ----

ModuleStatus Router::publish(MessageBusHandle handle, const MessageHeader* header, const wchar_t* name,
                             const wchar_t* sender, const wchar_t* payload) {
    if (header == nullptr || name == nullptr || name[0] == L'\0') {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Copied before lock_ is taken so the allocation happens outside it; the one shared envelope
    // then goes to every matching task.
    std::shared_ptr<const Envelope> message = copyMessage(header, name, sender, payload);
    std::lock_guard<Lock> lock(lock_);
    std::uint64_t connection = 0;
    if (!knownConnection(handle, connection)) {
        return MODULE_STATUS_INVALID_HANDLE;
    }
    if ((message->header.flags & FLAG_REPLY) != 0) {
        // A reply travels only back to its requester, and only while the request is open.
        auto found = pending_.find(message->header.replyRoute);
        if (found == pending_.end()) {
            return MODULE_STATUS_NOT_FOUND;
        }
        Task task;
        task.connection = found->second.connection;
        task.replyCallback = found->second.callback;
        task.replyContext = found->second.replyContext;
        task.replyIndex = found->second.replyIndex;
        task.status = MODULE_STATUS_SUCCESS;
        task.message = message;
        // Removing the pending entry makes the first reply win; a later reply on the same route,
        // or one after a timeout, gets MODULE_STATUS_NOT_FOUND.
        eraseDeadline(found->first, found->second);
        pending_.erase(found);
        enqueue(std::move(task));
        return MODULE_STATUS_SUCCESS;
    }
    // Each matching subscription gets its own task, possibly on another connection; a publish with
    // no subscribers still succeeds.
    for (const std::uint32_t id : matchingSubscriptions(message->name)) {
        const Subscription& subscription = subscriptions_.at(id);
        Task task;
        task.connection = subscription.connection;
        task.subscriptionId = id;
        task.context = subscription.context;
        task.subscriptionCallback = subscription.callback;
        task.message = message;
        enqueue(std::move(task));
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus Router::request(MessageBusHandle handle, std::uint64_t replyIndex, void* replyContext,
                             ReplyCallback callback, const MessageHeader* header, const wchar_t* name,
                             const wchar_t* sender, const wchar_t* payload, std::uint64_t timeoutMs) {
    if (callback == nullptr || header == nullptr || name == nullptr || name[0] == L'\0') {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<Envelope> message = copyMessage(header, name, sender, payload);
    std::lock_guard<Lock> lock(lock_);
    std::uint64_t connection = 0;
    if (!knownConnection(handle, connection)) {
        return MODULE_STATUS_INVALID_HANDLE;
    }
    const std::vector<std::uint32_t> ids = matchingSubscriptions(message->name);
    // Unlike publish, a request with no subscriber fails at once, leaving no pending entry to time
    // out.
    if (ids.empty()) {
        return MODULE_STATUS_NO_SUBSCRIBERS;
    }
    std::uint64_t route = ++nextRoute_;
    // Written into the copy each subscriber sees, so a replier copies it back into its reply
    // header to reach this request.
    message->header.replyRoute = route;
    PendingRequest pending{connection, replyIndex, replyContext, callback, false, Clock::time_point()};
    // A timeout of 0 or above ten years means no deadline: the request stays open until answered,
    // cancelled or its connection is released.
    if (timeoutMs != 0 && timeoutMs <= kLongestTimeoutMs) {
        pending.hasDeadline = true;
        pending.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        deadlines_.emplace(pending.deadline, route);
        // Wakes the timer so it can shorten its wait if this deadline is now the earliest.
        timerWake_.notify_one();
    }
    pending_.emplace(route, pending);
    // Several subscribers may reply, but only the first reply reaches the callback.
    for (const std::uint32_t id : ids) {
        const Subscription& subscription = subscriptions_.at(id);
        Task task;
        task.connection = subscription.connection;
        task.subscriptionId = id;
        task.context = subscription.context;
        task.subscriptionCallback = subscription.callback;
        task.message = message;
        enqueue(std::move(task));
    }
    return MODULE_STATUS_SUCCESS;
}

std::uint32_t Router::subscribe(MessageBusHandle handle, void* context, SubscriptionCallback callback,
                                const wchar_t* nameOrPattern, bool filter) {
    if (callback == nullptr || nameOrPattern == nullptr || nameOrPattern[0] == L'\0') {
        // 0 tells the caller the subscription failed, which is why ids never take 0.
        return 0;
    }
    Subscription subscription{0, context, callback, nameOrPattern, filter, std::wregex()};
    if (filter) {
        try {
            // Compiled before lock_ is taken; an invalid pattern fails the subscription with 0
            // instead of failing later at match time.
            subscription.pattern.assign(subscription.text, std::regex_constants::ECMAScript |
                                                               std::regex_constants::nosubs |
                                                               std::regex_constants::optimize);
        } catch (const std::regex_error&) {
            return 0;
        }
    }
    std::lock_guard<Lock> lock(lock_);
    if (!knownConnection(handle, subscription.connection)) {
        return 0;
    }
    std::uint32_t id = ++nextSubscription_;
    // After the counter wraps, 0 and ids still in use are skipped.
    while (id == 0 || subscriptions_.count(id) != 0) {
        id = ++nextSubscription_;
    }
    connections_[subscription.connection].push_back(id);
    subscriptions_.emplace(id, std::move(subscription));
    return id;
}

ModuleStatus Router::unsubscribe(MessageBusHandle handle, std::uint32_t id) {
    std::unique_lock<Lock> lock(lock_);
    std::uint64_t connection = 0;
    if (!knownConnection(handle, connection)) {
        return MODULE_STATUS_INVALID_HANDLE;
    }
    auto found = subscriptions_.find(id);
    // A connection can remove only its own subscriptions.
    if (found == subscriptions_.end() || found->second.connection != connection) {
        return MODULE_STATUS_NOT_FOUND;
    }
    subscriptions_.erase(found);
    auto& owned = connections_[connection];
    owned.erase(std::remove(owned.begin(), owned.end(), id), owned.end());
    const auto covered = [id](const Task& task) {
        // The callback check keeps reply tasks out, whose subscriptionId is not meaningful.
        return task.subscriptionCallback != nullptr && task.subscriptionId == id;
    };
    removeQueued(covered);
    waitForRunning(lock, covered);
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus Router::cancelReplies(MessageBusHandle handle, ReplyCallback callback) {
    std::unique_lock<Lock> lock(lock_);
    std::uint64_t connection = 0;
    if (!knownConnection(handle, connection)) {
        return MODULE_STATUS_INVALID_HANDLE;
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Closes every open request of this connection that uses this callback, and below drops
        // its queued replies and timeouts and waits for such replies running elsewhere.
        if (it->second.connection == connection && it->second.callback == callback) {
            eraseDeadline(it->first, it->second);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    const auto covered = [connection, callback](const Task& task) {
        return task.replyCallback != nullptr && task.connection == connection &&
               task.replyCallback == callback;
    };
    removeQueued(covered);
    waitForRunning(lock, covered);
    return MODULE_STATUS_SUCCESS;
}

// ---- threads ----

void Router::startThreads() {
    // Called under lifecycle_; a second create finds threads running and returns.
    std::lock_guard<Lock> lock(lock_);
    if (threadsRunning_) {
        return;
    }
    stopping_ = false;
    threadsRunning_ = true;
    for (std::size_t i = 0; i < kInitialWorkers; ++i) {
        workers_.emplace_back([this] { workerLoop(); });
    }
    timer_ = std::thread([this] { timerLoop(); });
}

// Threads are moved out under lock_ and joined without it, because workers need lock_ to finish.
void Router::stopThreads() {
    std::vector<std::thread> workers;
    std::thread timer;
    {
        std::lock_guard<Lock> lock(lock_);
        if (!threadsRunning_) {
            return;
        }
        stopping_ = true;
        workers.swap(workers_);
        timer.swap(timer_);
        workReady_.notify_all();
        timerWake_.notify_all();
    }
    // Workers drain the queue before exiting, so tasks queued when the stop began still run.
    for (std::thread& worker : workers) {
        worker.join();
    }
    timer.join();
    std::lock_guard<Lock> lock(lock_);
    // Flags reset only after every thread has ended, so a later create starts a fresh set.
    threadsRunning_ = false;
    stopping_ = false;
    idleWorkers_ = 0;
}

// Holds lock_ except while a task runs; idleWorkers_ counts threads waiting here, which enqueue
// reads to decide whether to start another.
void Router::workerLoop() {
    t_routerThread = true;
    std::unique_lock<Lock> lock(lock_);
    for (;;) {
        ++idleWorkers_;
        workReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idleWorkers_;
        // The queue can be empty here only when stopping_ is set, so a stopping worker first
        // drains what remains.
        if (queue_.empty()) {
            return;
        }
        // The task is moved into this frame; running_ keeps its address, valid until erased below.
        const Task task = std::move(queue_.front());
        queue_.pop_front();
        running_.push_back(Running{&task, GetCurrentThreadId()});
        lock.unlock();
        run(task);
        lock.lock();
        running_.erase(std::find_if(running_.begin(), running_.end(),
                                    [&](const Running& r) { return r.task == &task; }));
        // Wakes any release, unsubscribe or cancelReplies waiting in waitForRunning.
        taskEnded_.notify_all();
    }
}

// Sleeps until the earliest deadline or a wake-up, then turns each expired request into a
// MODULE_STATUS_TIMEOUT task carrying no message.
void Router::timerLoop() {
    t_routerThread = true;
    std::unique_lock<Lock> lock(lock_);
    while (!stopping_) {
        if (deadlines_.empty()) {
            timerWake_.waitOnce(lock);
            continue;
        }
        const Clock::time_point first = deadlines_.begin()->first;
        if (Clock::now() < first) {
            timerWake_.waitUntil(lock, first);
            continue;
        }
        const Clock::time_point now = Clock::now();
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
            const std::uint64_t route = deadlines_.begin()->second;
            deadlines_.erase(deadlines_.begin());
            auto found = pending_.find(route);
            // A route no longer pending is skipped.
            if (found == pending_.end()) {
                continue;
            }
            Task task;
            task.connection = found->second.connection;
            task.replyCallback = found->second.callback;
            task.replyContext = found->second.replyContext;
            task.replyIndex = found->second.replyIndex;
            task.status = MODULE_STATUS_TIMEOUT;
            pending_.erase(found);
            enqueue(std::move(task));
        }
    }
}

// Subscription tasks call the subscription callback, reply tasks with a message deliver the reply,
// and reply tasks without one are timeouts given a null header and empty strings; callback results
// are ignored.
void Router::run(const Task& task) noexcept {
    try {
        if (task.subscriptionCallback != nullptr) {
            const Envelope& message = *task.message;
            (void)task.subscriptionCallback(task.context, &message.header, message.name.c_str(),
                                            message.sender.c_str(), message.payload.c_str());
        } else if (task.message) {
            const Envelope& message = *task.message;
            (void)task.replyCallback(task.replyContext, task.replyIndex, &message.header,
                                     message.name.c_str(), message.sender.c_str(), message.payload.c_str(),
                                     task.status);
        } else {
            (void)task.replyCallback(task.replyContext, task.replyIndex, nullptr, L"", L"", L"", task.status);
        }
    } catch (...) {
        // A client's callback must not throw; the bus keeps running if one does.
    }
}

}  // namespace switchyard
