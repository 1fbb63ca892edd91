/*
 * Ties the update module into the host's lifecycle. initialize subscribes each request topic with
 * a handler that is wrapped twice: guardedBy reaches the module only through the shared Lifetime
 * record, and the inner call passes the handler's status through HandleUnload. start resolves the
 * settings client, subscribes to changes of the update results property and reads it once to seed
 * the progress cache. uninitialize unsubscribes every topic, and the destructor clears the
 * Lifetime pointer so that later callbacks return MODULE_STATUS_INVALID_STATE.
 */
#include "update/UpdateModuleImp.h"

#include "Logging/LogManager.h"
#include "json/JSONParser.h"
#include "message/Message.h"
#include "settings/SettingsManager.h"
#include "update/UpdateTopics.h"

namespace Tarsel {

namespace {

constexpr const wchar_t kLogFile[] = L"UpdateModule";

using Handler = ModuleStatus (UpdateModuleImp::*)(const std::shared_ptr<Message>&);

// Pairs a bus topic with the member handler that initialize subscribes to it.
struct Topic {
    const wchar_t* name;
    Handler handler;
};

// Subscription order.
const Topic kTopics[] = {
    {UpdateTopics::kRefreshState, &UpdateModuleImp::CallbackRefreshState},
    {UpdateTopics::kChangeState, &UpdateModuleImp::CallbackChangeState},
    {UpdateTopics::kPersonalize, &UpdateModuleImp::CallbackPersonalize},
    {UpdateTopics::kRunUpdate, &UpdateModuleImp::CallbackRunUpdate},
    {UpdateTopics::kUpdateProgress, &UpdateModuleImp::CallbackUpdateProgress},
    {UpdateTopics::kRefreshUpdateProgress, &UpdateModuleImp::CallbackRefreshUpdateProgress},
};

// Unsubscription order.
const wchar_t* const kUnsubscribeOrder[] = {
    UpdateTopics::kChangeState, UpdateTopics::kRefreshState, UpdateTopics::kRefreshUpdateProgress,
    UpdateTopics::kPersonalize, UpdateTopics::kRunUpdate,    UpdateTopics::kUpdateProgress,
};

}  // namespace

UpdateModuleImp::UpdateModuleImp(std::shared_ptr<Plinth::IOCContainer> container)
    : BaseModule(std::move(container)), lifetime_(std::make_shared<Lifetime>()) {
    // The Lifetime record is shared with every callback made later, and this pointer is how those
    // callbacks reach the module.
    lifetime_->module = this;
}

UpdateModuleImp::~UpdateModuleImp() {
    // The exclusive lock waits until no guarded callback holds the shared lock, so clearing the
    // pointer cannot race a running handler.
    std::unique_lock<std::shared_mutex> guard(lifetime_->lock);
    lifetime_->module = nullptr;
}

template <class Call>
auto UpdateModuleImp::guardedBy(std::shared_ptr<Lifetime> lifetime, Call call) {
    // The closure keeps its own reference to Lifetime, so the record outlives the module for as
    // long as the bus or the settings client keeps the callback.
    return [lifetime = std::move(lifetime), call = std::move(call)](auto&&... args) -> ModuleStatus {
        // Shared, so callbacks can run side by side and only the destructor waits on them.
        std::shared_lock<std::shared_mutex> guard(lifetime->lock);
        if (lifetime->module == nullptr) {
            return MODULE_STATUS_INVALID_STATE;
        }
        return call(*lifetime->module, std::forward<decltype(args)>(args)...);
    };
}

ModuleStatus UpdateModuleImp::initialize() {
    static constexpr const wchar_t kFunction[] = L"Tarsel::UpdateModuleImp::initialize";
    // Stops at the first failed subscription and returns its status; topics subscribed before it
    // stay subscribed.
    for (const Topic& topic : kTopics) {
        const Handler handler = topic.handler;
        MessageHandler busHandler =
            guardedBy(lifetime_, [handler](UpdateModuleImp& module, std::shared_ptr<Message> message) {
                // Calls the topic's member handler on the module, then lets HandleUnload decide
                // whether to unload before the status goes back to the bus.
                return module.HandleUnload((module.*handler)(message));
            });
        const ModuleStatus status = subscribe(topic.name, std::move(busHandler));
        if (status != MODULE_STATUS_SUCCESS) {
            TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Subscription to '%s' failed. Status: 0x%08X",
                 topic.name, status);
            return status;
        }
        TLOG(ETWLogging::LOG_NORMAL, kLogFile, kFunction, L"Subscribed to '%s' successfully", topic.name);
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus UpdateModuleImp::start() {
    static constexpr const wchar_t kFunction[] = L"Tarsel::UpdateModuleImp::start";
    try {
        settingsManager_ = container()->resolve<SettingsManager>();
    } catch (...) {
        settingsManager_.reset();
    }
    if (!settingsManager_) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error getting the settings Mgr");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    auto onResults = guardedBy(lifetime_, [](UpdateModuleImp& module, const std::wstring& name) {
        return module.onPropertyUpdateResults(name);
    });
    // The settings client's callback ignores the status that onPropertyUpdateResults returns.
    const bool subscribed = settingsManager_->subscribePropertySet(
        [onResults](const std::wstring& name) { onResults(name); }, UpdateTopics::kUpdateResults);
    if (!subscribed) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error susbscribing for setting.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // A failed initial read does not fail start. The cache is seeded with timestamp 0 and status
    // no_action instead, which CallbackRefreshUpdateProgress then restamps.
    if (onPropertyUpdateResults(UpdateTopics::kUpdateResults) != MODULE_STATUS_SUCCESS) {
        JSONParser defaults;
        defaults.setUint64(L"timestamp", 0);
        defaults.setString(L"status", L"no_action");
        {
            std::lock_guard<std::mutex> guard(cacheLock_);
            lastProgressTimestamp_ = 0;
            progressText_ = defaults.toString();
        }
        TLOG(ETWLogging::LOG_NORMAL, kLogFile, kFunction,
             L"It was not possible to get the initial Update Results. Setting initial default value");
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus UpdateModuleImp::uninitialize() {
    static constexpr const wchar_t kFunction[] = L"Tarsel::UpdateModuleImp::uninitialize";
    ModuleStatus result = MODULE_STATUS_SUCCESS;
    // Every topic is tried even after a failure, and any failure makes the overall result
    // MODULE_STATUS_UNSUCCESSFUL.
    for (const wchar_t* topic : kUnsubscribeOrder) {
        const ModuleStatus status = unsubscribe(topic);
        if (status != MODULE_STATUS_SUCCESS) {
            TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Unsubscription to '%s' failed. Status: 0x%08X",
                 topic, status);
            result = MODULE_STATUS_UNSUCCESSFUL;
        } else {
            TLOG(ETWLogging::LOG_NORMAL, kLogFile, kFunction, L"Unsubscribed to '%s' successfully", topic);
        }
    }
    return result;
}

ModuleStatus UpdateModuleImp::HandleUnload(ModuleStatus status) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::UpdateModuleImp::HandleUnload";
    if (keepLoaded_.load()) {
        return status;
    }
    // A failed unload replaces the handler's status; a successful one leaves that status as it
    // was.
    const ModuleStatus unloaded = unload();
    TLOG(ETWLogging::LOG_INFORMATION, kLogFile, kFunction, L"Unloading module status: %lu",
         static_cast<unsigned long>(unloaded));
    if (unloaded != MODULE_STATUS_SUCCESS) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Unloading module error: %s",
             moduleStatusName(unloaded));
        return unloaded;
    }
    return status;
}

std::uint64_t UpdateModuleImp::lastProgressTimestamp() const {
    std::lock_guard<std::mutex> guard(cacheLock_);
    return lastProgressTimestamp_;
}

std::wstring UpdateModuleImp::progressText() const {
    std::lock_guard<std::mutex> guard(cacheLock_);
    return progressText_;
}

}  // namespace Tarsel
