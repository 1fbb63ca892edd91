/*
 * Runs one module library on a worker thread driven by a queue of jobs. start launches the thread
 * and waits for the first load attempt; stop queues a Shutdown job that unloads the module and
 * ends the thread. Bus callbacks only queue jobs (onRequest through the on-demand watch, onUnload
 * from the module), so every call into the module comes from the worker thread. lock_ guards the
 * queue and the state fields, and changed_ wakes both the worker and anyone waiting on state.
 * While the module is not loaded, a watch on requestPattern catches requests; the first one loads
 * the module and is then handed over.
 */
#include "ModuleManager.h"

#include <cstdio>

namespace anvil {

using Tarsel::MessageHeader;
using Tarsel::ModuleStatus;

std::wstring describeStatus(ModuleStatus status) {
    wchar_t hex[16] = {};
    // Example: a status of 42 gives "<name> (0x0000002A)", where the name comes from
    // moduleStatusName.
    std::swprintf(hex, sizeof(hex) / sizeof(hex[0]), L"0x%08X", static_cast<unsigned>(status));
    return std::wstring(Tarsel::moduleStatusName(status)) + L" (" + hex + L")";
}

ModuleManager::ModuleManager(const MessageBusFunctions& bus, Journal& journal, ModuleConfig config,
                             ModuleLoader loader)
    : bus_(bus), journal_(journal), config_(std::move(config)), loader_(std::move(loader)) {}

ModuleManager::~ModuleManager() {
    if (thread_.joinable()) {
        // A manager destroyed while its thread runs still shuts the module down, waiting up to 30
        // s.
        stop(std::chrono::seconds(30));
    }
}

bool ModuleManager::start(std::chrono::milliseconds timeout) {
    // A second start does not launch another thread; it only reports the current state.
    if (thread_.joinable()) {
        return loaded();
    }
    // The watch connection exists only when requestPattern is set; without it, requests are not
    // caught while the module is unloaded.
    if (!config_.requestPattern.empty()) {
        watchConnection_ = std::make_unique<BusConnection>(bus_);
        if (!watchConnection_->ok()) {
            journal_.error(L"anvil-host: no bus connection for the on-demand watch: " +
                           describeStatus(watchConnection_->status()));
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // accepting_ is set before the watch subscribes, so requests delivered at once are queued
        // rather than dropped.
        accepting_ = true;
        finished_ = false;
    }
    // A failure here happens before any thread starts, so a later stop() returns true at once.
    if (watchConnection_ && !watch()) {
        return false;
    }
    thread_ = std::thread([this] { run(); });
    post(Job{});
    std::unique_lock<std::mutex> guard(lock_);
    // loads_ counts finished load attempts, failed ones included, so this returns after the first
    // attempt or at the timeout. A load still running at the timeout reports false.
    changed_.wait_for(guard, timeout, [this] { return loads_ > 0; });
    return state_ == State::Loaded;
}

bool ModuleManager::stop(std::chrono::milliseconds timeout) {
    if (!thread_.joinable()) {
        return true;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Cleared first so that onRequest drops requests from here on. Jobs already queued,
        // handovers included, still run before the Shutdown job.
        accepting_ = false;
    }
    Job shutdown;
    shutdown.kind = JobKind::Shutdown;
    post(std::move(shutdown));
    bool done = false;
    {
        std::unique_lock<std::mutex> guard(lock_);
        done = changed_.wait_for(guard, timeout, [this] { return finished_; });
    }
    if (!done) {
        journal_.error(L"anvil-host: the module did not unload within " + std::to_wstring(timeout.count()) +
                       L" ms");
        thread_.detach();
        return false;
    }
    thread_.join();
    // The subscription is reset before its connection because its destructor unsubscribes through
    // that connection.
    watch_.reset();
    watchConnection_.reset();
    return true;
}

bool ModuleManager::loaded() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_ == State::Loaded;
}

bool ModuleManager::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    // busy_ covers a job that has left the queue but is still executing; finished_ makes a stopped
    // manager count as idle.
    return changed_.wait_for(guard, timeout, [this] { return (queue_.empty() && !busy_) || finished_; });
}

void ModuleManager::post(Job job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(std::move(job));
    }
    // Notifying outside the lock lets the worker take the lock at once.
    changed_.notify_all();
}

ModuleStatus ModuleManager::onUnload(void* context, const wchar_t* moduleName, std::uint32_t) noexcept {
    try {
        auto* self = static_cast<ModuleManager*>(context);
        if (self == nullptr || moduleName == nullptr) {
            return Tarsel::MODULE_STATUS_INVALID_PARAMETER;
        }
        // A module may only ask for its own unload.
        if (self->config_.name != moduleName) {
            self->journal_.host(L"unload refused: no module named '" + std::wstring(moduleName) + L"'");
            return Tarsel::MODULE_STATUS_NOT_FOUND;
        }
        bool queued = false;
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            // After shutdown the queue is no longer served, so the request is refused.
            if (self->finished_) {
                return Tarsel::MODULE_STATUS_INVALID_STATE;
            }
            // Only a loading or loaded module gets an Unload job, and only one can be pending at a
            // time. Repeated requests, and requests while unloaded, still return SUCCESS but queue
            // nothing.
            const bool present = self->state_ == State::Loading || self->state_ == State::Loaded;
            if (present && !self->unloadQueued_) {
                Job job;
                job.kind = JobKind::Unload;
                self->queue_.push_back(std::move(job));
                self->unloadQueued_ = true;
                queued = true;
            }
        }
        if (queued) {
            self->changed_.notify_all();
            self->journal_.host(L"unload requested");
        }
        return Tarsel::MODULE_STATUS_SUCCESS;
    } catch (...) {
        // An exception must not cross back into the module's call, so it becomes
        // UNKNOWN_EXCEPTION.
        return Tarsel::MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

ModuleStatus ModuleManager::onRequest(void* context, const MessageHeader* header, const wchar_t* name,
                                      const wchar_t* sender, const wchar_t* payload) noexcept {
    try {
        auto* self = static_cast<ModuleManager*>(context);
        if (self == nullptr || name == nullptr) {
            return Tarsel::MODULE_STATUS_INVALID_PARAMETER;
        }
        Job job;
        job.kind = JobKind::HandOver;
        job.name = name;
        job.sender = sender == nullptr ? L"" : sender;
        job.payload = payload == nullptr ? L"" : payload;
        // Messages that the module sent itself and that match the pattern are ignored.
        if (job.sender == self->config_.name) {
            return Tarsel::MODULE_STATUS_SUCCESS;
        }
        // The job runs later on the worker thread, so it keeps its own copies of the header and
        // the texts instead of the callback's pointers.
        job.header = copyReceivedHeader(header, job.name.size(), job.sender.size(), job.payload.size());
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            // The watch exists only while the module does not serve its topics.
            if (!self->accepting_) {
                return Tarsel::MODULE_STATUS_SUCCESS;
            }
            self->queue_.push_back(std::move(job));
        }
        self->changed_.notify_all();
        return Tarsel::MODULE_STATUS_SUCCESS;
    } catch (...) {
        return Tarsel::MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

void ModuleManager::run() noexcept {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> guard(lock_);
            // busy_ is set under the same lock as the pop, so waitIdle never sees an empty queue
            // while the popped job is not yet marked busy.
            changed_.wait(guard, [this] { return !queue_.empty(); });
            job = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        try {
            execute(job);
        } catch (...) {
            // A throwing job is logged and the loop goes on, so one failure does not stop the
            // manager.
            journal_.error(L"anvil-host: unexpected failure while managing the module");
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            busy_ = false;
            if (job.kind == JobKind::Shutdown) {
                // After Shutdown, any jobs still queued are discarded and the thread ends;
                // finished_ releases the wait in stop.
                finished_ = true;
                queue_.clear();
            }
        }
        changed_.notify_all();
        if (job.kind == JobKind::Shutdown) {
            return;
        }
    }
}

void ModuleManager::execute(const Job& job) {
    switch (job.kind) {
        case JobKind::Load:
            load();
            break;
        case JobKind::Unload:
            unload();
            break;
        case JobKind::HandOver:
            handOver(job);
            break;
        case JobKind::Shutdown:
            // Shutdown unloads just as Unload does. The differences are that accepting_ is false,
            // so unload does not re-create the watch, and that run returns afterwards.
            unload();
            break;
    }
}

void ModuleManager::report(const wchar_t* function, ModuleStatus status) {
    journal_.host(std::wstring(function) + L": " + describeStatus(status));
}

bool ModuleManager::load() {
    // A handle means the module is already loaded; an on-demand handover that reaches this point
    // simply proceeds.
    if (module_.handle != nullptr) {
        return true;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        state_ = State::Loading;
    }
    // Every exit goes through finish, which counts the attempt in loads_ so that start's wait ends
    // even on failure. Reaching Unloaded also clears unloadQueued_.
    const auto finish = [this](State state) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            state_ = state;
            ++loads_;
            if (state == State::Unloaded) {
                unloadQueued_ = false;
            }
        }
        changed_.notify_all();
        return state == State::Loaded;
    };

    // The module is built in candidate and moved into module_ only on full success. A failure
    // leaves module_ empty, and candidate's owners free the connection and the library on return.
    LoadedModule candidate;
    std::wstring failure;
    candidate.library = loader_(failure);
    if (!candidate.library) {
        journal_.host(L"cannot load the module: " + failure);
        return finish(State::Unloaded);
    }
    journal_.host(L"loaded " + config_.file + L" " + fromUtf8(candidate.library->version()));
    candidate.connection = std::make_unique<BusConnection>(bus_);
    if (!candidate.connection->ok()) {
        journal_.host(L"no bus connection for the module: " + describeStatus(candidate.connection->status()));
        return finish(State::Unloaded);
    }
    const ModuleFunctions& f = candidate.library->functions();
    ModuleStatus status = f.NewModule(&candidate.handle, config_.name.c_str());
    report(L"NewModule", status);
    if (status != Tarsel::MODULE_STATUS_SUCCESS || candidate.handle == nullptr) {
        return finish(State::Unloaded);
    }

    // These are parallel arrays of pointers into config_.properties and stay valid while config_
    // lives; names[i] pairs with values[i].
    std::vector<const wchar_t*> names;
    std::vector<const wchar_t*> values;
    for (const auto& property : config_.properties) {
        names.push_back(property.first.c_str());
        values.push_back(property.second.c_str());
    }
    // Passing this and onUnload lets the module request its own unload; the module also gets its
    // own connection handle and the bus table.
    status = f.InitializeModuleV2(candidate.handle, config_.name.c_str(), config_.label.c_str(),
                                  static_cast<std::uint32_t>(names.size()), names.data(), values.data(), this,
                                  &ModuleManager::onUnload, candidate.connection->handle(), &bus_);
    report(L"InitializeModuleV2", status);
    if (status != Tarsel::MODULE_STATUS_SUCCESS) {
        // Topics subscribed before the failure are dropped before the module goes.
        report(L"UninitializeModule", f.UninitializeModule(candidate.handle));
        report(L"DestroyModule", f.DestroyModule(candidate.handle));
        candidate.handle = nullptr;
        return finish(State::Unloaded);
    }
    // The watch is dropped only after initialization has succeeded, once the module serves the
    // topics itself. On an earlier failure the watch stays in place for the next request.
    dropWatch();
    // A failed start leaves the module serving its topics; it is reported, not fatal.
    report(L"StartModule", f.StartModule(candidate.handle));
    module_ = std::move(candidate);
    journal_.host(L"module loaded");
    return finish(State::Loaded);
}

void ModuleManager::unload() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Cleared first so that a request arriving during this unload can queue a new Unload.
        unloadQueued_ = false;
        if (module_.handle == nullptr) {
            return;
        }
        state_ = State::Unloading;
    }
    const ModuleFunctions& f = module_.library->functions();
    report(L"StopModule", f.StopModule(module_.handle));
    bool watching = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // accepting_ is false only once stop has begun, so a shutdown does not re-create the
        // watch.
        watching = accepting_;
    }
    // The watch is set up between StopModule and UninitializeModule, so it exists before the
    // module drops its topics.
    if (watching && watchConnection_ && !watch()) {
        journal_.host(L"cannot watch " + config_.requestPattern + L"; requests will wait for a restart");
    }
    report(L"UninitializeModule", f.UninitializeModule(module_.handle));
    report(L"DestroyModule", f.DestroyModule(module_.handle));
    module_.handle = nullptr;
    // The connection goes before the library, and the library goes last, after every call into its
    // table.
    module_.connection.reset();
    module_.library.reset();
    {
        std::lock_guard<std::mutex> guard(lock_);
        state_ = State::Unloaded;
    }
    changed_.notify_all();
    journal_.host(L"module unloaded");
}

void ModuleManager::handOver(const Job& job) {
    // An unloaded module is loaded first. If that fails, the request is dropped and only the
    // journal records it.
    if (module_.handle == nullptr) {
        journal_.host(L"loading on demand for " + job.name);
        if (!load()) {
            journal_.host(L"request " + job.name + L" dropped: the module could not be loaded");
            return;
        }
    }
    // The header is the copy made in onRequest, passed on as it was received.
    const ModuleStatus status = module_.library->functions().DirectMessage(
        module_.handle, &job.header, job.name.c_str(), job.sender.c_str(), job.payload.c_str());
    report((L"DirectMessage " + job.name).c_str(), status);
}

namespace {

struct Marker {
    std::mutex lock;
    std::condition_variable seen;
    bool arrived = false;
};

ModuleStatus onMarker(void* context, const MessageHeader*, const wchar_t*, const wchar_t*,
                      const wchar_t*) noexcept {
    // arrived is set under the lock before notifying, so a waiter that checks it cannot miss the
    // marker.
    auto* marker = static_cast<Marker*>(context);
    {
        std::lock_guard<std::mutex> guard(marker->lock);
        marker->arrived = true;
    }
    marker->seen.notify_all();
    return Tarsel::MODULE_STATUS_SUCCESS;
}

constexpr std::chrono::milliseconds kMarkerTimeout{5000};

}  // namespace

bool ModuleManager::watch() {
    // An existing watch is kept as it is. A new one uses the pattern as a filter and passes this
    // as the context of onRequest.
    if (watch_) {
        return true;
    }
    auto subscription = std::make_unique<BusSubscription>(*watchConnection_, this, &ModuleManager::onRequest,
                                                          config_.requestPattern, true);
    if (!subscription->ok()) {
        journal_.error(L"anvil-host: cannot watch " + config_.requestPattern);
        return false;
    }
    watch_ = std::move(subscription);
    return true;
}

void ModuleManager::dropWatch() {
    if (!watch_) {
        return;
    }
    // Every request published before the marker has started its delivery to the watch
    // once the marker arrives; dropping the watch then waits for those that still run.
    Marker marker;
    // Each marker gets a fresh topic from the counter, so a marker from an earlier drop cannot
    // satisfy this wait.
    const std::wstring topic = L"Anvil.Host.Marker." + std::to_wstring(++markers_);
    {
        // The marker subscription lives only in this block, so it is cancelled before the watch is
        // dropped.
        const BusSubscription markerSubscription(*watchConnection_, &marker, &onMarker, topic, false);
        // If subscribing or publishing fails there is nothing to wait for, and the watch is
        // dropped at once.
        if (markerSubscription.ok() &&
            watchConnection_->publish(topic, L"anvil-host", L"") == Tarsel::MODULE_STATUS_SUCCESS) {
            std::unique_lock<std::mutex> guard(marker.lock);
            // Once kMarkerTimeout (5 s) passes, the timeout is logged and the watch is dropped
            // anyway.
            if (!marker.seen.wait_for(guard, kMarkerTimeout, [&] { return marker.arrived; })) {
                journal_.host(L"the bus did not deliver the host's marker in time");
            }
        }
    }
    watch_.reset();
}

}  // namespace anvil
