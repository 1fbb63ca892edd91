// What the update module does with each message on its topics and with each change of
// the stored update results.

#include <chrono>

#include "Logging/LogManager.h"
#include "json/JSONParser.h"
#include "message/Message.h"
#include "settings/SettingsManager.h"
#include "update/ComInitScope.h"
#include "update/UpdateModuleImp.h"
#include "update/UpdateTopics.h"
#include "update/VlUpdateAgentHandle.h"

namespace Tarsel {

namespace {

constexpr const wchar_t kLogFile[] = L"UpdateModule";
// Passed to the settings client as the wait, in milliseconds, for reading the results property.
constexpr std::uint64_t kResultsTimeoutMs = 5000;

// Wall-clock milliseconds since the Unix epoch, used to stamp a cached progress record whose own
// timestamp is still zero.
std::uint64_t millisecondsSinceEpoch() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Progress statuses that keep the module loaded; any other status, or none, lets HandleUnload
// unload it. Among the shown handlers only CallbackUpdateProgress changes keepLoaded_, so its last
// report also decides unloading after requests on other topics.
bool keepsModuleLoaded(const std::wstring& status) {
    return status == L"started" || status == L"running";
}

}  // namespace

// The common start of the handlers that call the agent: COM apartment, then a new agent
// handle. The handle is released before the apartment is left, on every path.
template <class Step>
ModuleStatus UpdateModuleImp::withAgent(const wchar_t* function, const wchar_t* processing, Step&& step) {
    TLOG(ETWLogging::LOG_NORMAL, kLogFile, function, L"%ls", processing);
    ComInitScope com;
    com.enter();
    // A thread already in another apartment keeps that apartment, and the request goes on with a
    // warning; any other result that leaves the scope uninitialised ends the request.
    if (com.hr() == RPC_E_CHANGED_MODE) {
        TLOG(ETWLogging::LOG_WARNING, kLogFile, function, L"COM init returned RPC_E_CHANGED_MODE");
    } else if (!com.initialised()) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, function, L"Error initializing CoInitializeEx");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Declared after com so it is destroyed first, which is how the handle gets released before
    // the apartment is left.
    std::shared_ptr<VlUpdateAgentHandle> agent;
    try {
        agent = container()->resolve<VlUpdateAgentHandle>();
    } catch (...) {
        // A resolve that throws is treated the same as one that yields no handle.
        agent.reset();
    }
    if (!agent) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, function, L"Error: Unable to create VlUpdateAgent interface");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // The step's status becomes the handler's result, which the bus wrapper set up in initialize
    // passes through HandleUnload.
    return step(*agent);
}

ModuleStatus UpdateModuleImp::CallbackRefreshState(const std::shared_ptr<Message>&) {
    return withAgent(L"Tarsel::UpdateModuleImp::CallbackRefreshState", L"Processing: CallbackRefreshState",
                     [this](VlUpdateAgentHandle& agent) {
                         // getUpdateSetting yields 3 when the agent has no stored value, so -1
                         // survives only if that call fails, and in that case nothing is
                         // published.
                         std::int32_t setting = -1;
                         const ModuleStatus status = agent.getUpdateSetting(setting);
                         if (status != MODULE_STATUS_SUCCESS) {
                             return status;
                         }
                         // A negative stored setting becomes a large unsigned value here, e.g. -1
                         // becomes 4294967295, which PublishUpdateSettingState reports as an
                         // error.
                         return PublishUpdateSettingState(static_cast<std::uint32_t>(setting));
                     });
}

ModuleStatus UpdateModuleImp::PublishUpdateSettingState(std::uint32_t option) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::UpdateModuleImp::PublishUpdateSettingState";
    TLOG(ETWLogging::LOG_NORMAL, kLogFile, kFunction, L"Publishing: %s ", UpdateTopics::kState);
    // Options 0 to 3 are known: 0 publishes state off and 1 to 3 publish on. Any higher value
    // publishes off with error true, e.g. 7 gives state off, option 7 and error true.
    const bool known = option <= 3;
    JSONParser json;
    json.setString(L"state", option >= 1 && option <= 3 ? L"on" : L"off");
    json.setUint(L"option", option);
    if (!known) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Update Setting State is an unexpected option %lu",
             static_cast<unsigned long>(option));
    }
    json.setBool(L"error", !known);
    const std::wstring payload = json.toString();
    TLOG(ETWLogging::LOG_NORMAL, kLogFile, kFunction, L"Message to publish: '%s'", payload.c_str());
    return publishText(UpdateTopics::kState, payload, kFunction);
}

ModuleStatus UpdateModuleImp::CallbackChangeState(const std::shared_ptr<Message>& message) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::UpdateModuleImp::CallbackChangeState";
    return withAgent(kFunction, L"Processing: CallbackChangeState", [&](VlUpdateAgentHandle& agent) {
        bool enable = true;
        std::int32_t option = 3;
        const ModuleStatus status = agent.changeState(message->payload(), enable, option);
        if (status != MODULE_STATUS_SUCCESS) {
            TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error: State change was not possible");
        }
        return status;
    });
}

ModuleStatus UpdateModuleImp::CallbackPersonalize(const std::shared_ptr<Message>& message) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::UpdateModuleImp::CallbackPersonalize";
    return withAgent(kFunction, L"Processing: CallbackPersonalize", [&](VlUpdateAgentHandle& agent) {
        const ModuleStatus status = agent.personalize(message->payload());
        if (status != MODULE_STATUS_SUCCESS) {
            TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error personalizing");
            return status;
        }
        TLOG(ETWLogging::LOG_NORMAL, kLogFile, kFunction, L"Success calling Personalize");
        return MODULE_STATUS_SUCCESS;
    });
}

ModuleStatus UpdateModuleImp::CallbackRunUpdate(const std::shared_ptr<Message>&) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::UpdateModuleImp::CallbackRunUpdate";
    return withAgent(kFunction, L"Processing: CallbackRunUpdate", [&](VlUpdateAgentHandle& agent) {
        // Left empty, so startUpdate trims it and falls back to the default package.
        std::wstring package;
        const ModuleStatus status = agent.startUpdate(package);
        if (status != MODULE_STATUS_SUCCESS) {
            TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error Starting Update");
            return status;
        }
        TLOG(ETWLogging::LOG_NORMAL, kLogFile, kFunction, L"Successful call of 'Run Update'");
        return MODULE_STATUS_SUCCESS;
    });
}

ModuleStatus UpdateModuleImp::CallbackUpdateProgress(const std::shared_ptr<Message>& message) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::UpdateModuleImp::CallbackUpdateProgress";
    // Set before any check, so a message from another sender, or one that fails to parse or lacks
    // a timestamp, leaves the module loaded after this request.
    setKeepLoaded(true);
    if (message->sender() != UpdateTopics::kProgressSender) {
        TLOG(ETWLogging::LOG_INFORMATION, kLogFile, kFunction,
             L"Upgrade progress message received from %s. This message will not be processed.",
             message->sender().c_str());
        return MODULE_STATUS_SUCCESS;
    }
    JSONParser json;
    if (!json.parse(message->payload())) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error: parsing message for Update Progress");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    std::uint64_t timestamp = 0;
    // A report without a numeric timestamp is rejected before it can touch the cache.
    if (!json.getUint64(L"timestamp", timestamp)) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error getting the right value for %s",
             L"timestamp");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> guard(cacheLock_);
        // Only strictly newer reports are taken: one with the same timestamp as the cached record
        // is dropped, e.g. of two reports stamped 1000 the first is kept.
        if (lastProgressTimestamp_ < timestamp) {
            lastProgressTimestamp_ = timestamp;
            progressText_ = message->payload();
        }
    }
    std::wstring status;
    // Decided after the cache update: only a status of started or running keeps the earlier true.
    // Finished, or a missing status, makes the module unload after the request.
    if (!json.getString(L"status", status) || !keepsModuleLoaded(status)) {
        setKeepLoaded(false);
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus UpdateModuleImp::CallbackRefreshUpdateProgress(const std::shared_ptr<Message>&) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::UpdateModuleImp::CallbackRefreshUpdateProgress";
    std::wstring payload;
    {
        std::lock_guard<std::mutex> guard(cacheLock_);
        // A zero timestamp means only the seeded record or a zero-stamped one is cached. The text
        // is restamped with the current time, but lastProgressTimestamp_ stays zero, so every
        // refresh restamps it until a report with a nonzero timestamp replaces it.
        if (lastProgressTimestamp_ == 0) {
            JSONParser json;
            if (!json.parse(progressText_)) {
                TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction,
                     L"Error: parsing message for Refresh Update Progress");
                return MODULE_STATUS_UNSUCCESSFUL;
            }
            json.setUint64(L"timestamp", millisecondsSinceEpoch());
            progressText_ = json.toString();
        }
        // Copied under the lock so that publishing can happen after the lock is released.
        payload = progressText_;
    }
    return publishText(UpdateTopics::kUpdateProgress, payload, kFunction);
}

ModuleStatus UpdateModuleImp::onPropertyUpdateResults(const std::wstring& name) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::UpdateModuleImp::onPropertyUpdateResults";
    TLOG(ETWLogging::LOG_NORMAL, kLogFile, kFunction, L"Processing property: %s", name.c_str());
    std::wstring value;
    // A missing settings client and a read that fails within kResultsTimeoutMs both count as
    // failure; when called from start, this makes start seed the default record.
    if (!settingsManager_ || !settingsManager_->getProperty(name, value, kResultsTimeoutMs)) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error: failed to retrieve property '%s' value.",
             name.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    JSONParser json;
    if (!json.parse(value)) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error: parsing property '%s' value.",
             name.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    std::uint64_t timestamp = 0;
    if (!json.getUint64(L"timestamp", timestamp)) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error getting the right value for %s",
             L"timestamp");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Only the timestamp and a fixed no_action status are kept; the property's other fields are
    // not carried into the cache.
    JSONParser record;
    record.setUint64(L"timestamp", timestamp);
    record.setString(L"status", L"no_action");
    std::lock_guard<std::mutex> guard(cacheLock_);
    // Unlike a progress report, an equal timestamp also wins here. For example, a running report
    // cached at 1000 is replaced by results stamped 1000, so a refresh then publishes status
    // no_action.
    if (timestamp >= lastProgressTimestamp_) {
        lastProgressTimestamp_ = timestamp;
        progressText_ = record.toString();
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus UpdateModuleImp::publishText(const wchar_t* topic, const std::wstring& payload,
                                          const wchar_t* function) {
    // Builds the message with this module as sender; a failed publish is logged under the caller's
    // function name, and its status is returned unchanged.
    const std::shared_ptr<Message> message = createMessage(topic, moduleName(), payload);
    const ModuleStatus status = publish(message);
    if (status != MODULE_STATUS_SUCCESS) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, function, L"Failed publishing (%s): %lu", topic,
             static_cast<unsigned long>(status));
    }
    return status;
}

}  // namespace Tarsel
