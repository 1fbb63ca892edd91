/*
 * Holds a module's name, label, properties and host links, and implements the MessageBus interface
 * by forwarding each call to the bus supplied at base initialisation. baseInitialize must succeed
 * before the bus operations do anything; until then each returns MODULE_STATUS_INVALID_STATE.
 * baseInitialize also registers that bus in the module's service container under the unnamed
 * registration, so anything resolved from the container can reach it. directMessage goes past the
 * interface to the concrete bus client's local delivery, and unload asks the host through the
 * module manager shim.
 */
#include "module/BaseModule.h"

#include "Logging/LogManager.h"
#include "bus/MessageBusClient.h"

namespace Tarsel {

namespace {
constexpr const wchar_t kLogFile[] = L"module\\BaseModule";
}

// An empty container is made when null is passed, so container_ is never null and baseInitialize
// can register into it without a check.
BaseModule::BaseModule(std::shared_ptr<Plinth::IOCContainer> container)
    : container_(container ? std::move(container) : std::make_shared<Plinth::IOCContainer>()) {}

ModuleStatus BaseModule::baseInitialize(const std::wstring& moduleName, const std::wstring& moduleLabel,
                                        ModuleProperties properties,
                                        std::shared_ptr<internal::ModuleManagerShim> moduleManager,
                                        std::shared_ptr<MessageBus> messageBus) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::BaseModule::baseInitialize";
    // Name, label and properties are stored before the parameter checks, so they are kept even
    // when initialisation then fails.
    moduleName_ = moduleName;
    moduleLabel_ = moduleLabel;
    moduleProperties_ = std::move(properties);
    if (!moduleManager) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction,
             L"Invalid module manager object passed to base initialize.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // The manager is stored before the bus check. A null bus therefore leaves the manager set but
    // messageBus_ empty, and forwarded calls keep reporting INVALID_STATE.
    moduleManager_ = std::move(moduleManager);
    if (!messageBus) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction,
             L"Invalid message bus object passed to base initialize.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    messageBus_ = std::move(messageBus);
    // store() unregisters the same name first, so a repeated baseInitialize replaces the earlier
    // unnamed MessageBus registration with the newest bus.
    container_->registerInstance<MessageBus>(messageBus_);
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus BaseModule::directMessage(const std::shared_ptr<Message>& message) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::BaseModule::directMessage";
    // Local delivery needs the bus client's subscription table; without a client there is
    // nothing to deliver to.
    auto* client = dynamic_cast<MessageBusClient*>(messageBus_.get());
    // The cast gives null both when no bus is stored yet and when the stored bus is another
    // MessageBus implementation.
    if (client == nullptr) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction,
             L"Failed to process direct message. Invalid message bus client.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // The client runs the matching handlers. A non-success status is logged with its name and
    // numeric value and returned unchanged.
    const ModuleStatus status = client->deliverLocally(message);
    if (status != MODULE_STATUS_SUCCESS) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction,
             L"Failed to process direct message. Module: %ls. Module Status: %ls(%lu)", moduleName_.c_str(),
             moduleStatusName(status), static_cast<unsigned long>(status));
        return status;
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus BaseModule::unload() {
    static constexpr const wchar_t kFunction[] = L"Tarsel::BaseModule::unload";
    if (!moduleManager_) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Failed to unload module due to nullptr");
        return MODULE_STATUS_SUCCESS;
    }
    // The shim calls the host's unload callback with this module's name, and the host's status is
    // passed back.
    const ModuleStatus status = moduleManager_->unloadModule(moduleName_);
    if (status != MODULE_STATUS_SUCCESS) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Failed to unload module. Error code: %lu.",
             status);
        return status;
    }
    return MODULE_STATUS_SUCCESS;
}

// Every bus operation goes through here. The call runs only when a bus is stored, and its status
// is returned unchanged. The lambdas capture by reference, which is enough because call runs
// before forward returns.
template <class Call>
ModuleStatus BaseModule::forward(Call&& call) {
    // Checked on every call rather than once, because messageBus_ stays empty until a
    // baseInitialize gets past its bus check.
    if (!messageBus_) {
        return MODULE_STATUS_INVALID_STATE;
    }
    return call(*messageBus_);
}

ModuleStatus BaseModule::publish(const std::shared_ptr<Message>& message) {
    return forward([&](MessageBus& bus) { return bus.publish(message); });
}

ModuleStatus BaseModule::publish2(const std::shared_ptr<Message>& message) {
    return forward([&](MessageBus& bus) { return bus.publish2(message); });
}

ModuleStatus BaseModule::request(const std::shared_ptr<Message>& message, ReplyHandler handler,
                                 const std::uint64_t& timeoutMs) {
    // The handler is moved into the bus call. The reply-out overloads instead let the bus fill the
    // caller's reply pointer.
    return forward([&](MessageBus& bus) { return bus.request(message, std::move(handler), timeoutMs); });
}

ModuleStatus BaseModule::request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                 const std::uint64_t& timeoutMs) {
    return forward([&](MessageBus& bus) { return bus.request(message, reply, timeoutMs); });
}

ModuleStatus BaseModule::request2(const std::shared_ptr<Message>& message, ReplyHandler handler,
                                  const std::uint64_t& timeoutMs) {
    return forward([&](MessageBus& bus) { return bus.request2(message, std::move(handler), timeoutMs); });
}

ModuleStatus BaseModule::request2(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                  const std::uint64_t& timeoutMs) {
    return forward([&](MessageBus& bus) { return bus.request2(message, reply, timeoutMs); });
}

ModuleStatus BaseModule::subscribe(const std::wstring& name, const std::wstring& alias,
                                   MessageHandler handler) {
    return forward([&](MessageBus& bus) { return bus.subscribe(name, alias, std::move(handler)); });
}

ModuleStatus BaseModule::subscribe(const std::wstring& name, MessageHandler handler) {
    return forward([&](MessageBus& bus) { return bus.subscribe(name, std::move(handler)); });
}

ModuleStatus BaseModule::subscribeSession(const std::wstring& name, const std::wstring& alias,
                                          MessageHandler handler) {
    return forward([&](MessageBus& bus) { return bus.subscribeSession(name, alias, std::move(handler)); });
}

ModuleStatus BaseModule::subscribeSession(const std::wstring& name, MessageHandler handler) {
    return forward([&](MessageBus& bus) { return bus.subscribeSession(name, std::move(handler)); });
}

ModuleStatus BaseModule::subscribeFilter(const std::wstring& namePattern, const std::wstring& alias,
                                         MessageHandler handler) {
    return forward(
        [&](MessageBus& bus) { return bus.subscribeFilter(namePattern, alias, std::move(handler)); });
}

ModuleStatus BaseModule::subscribeFilter(const std::wstring& namePattern, MessageHandler handler) {
    return forward([&](MessageBus& bus) { return bus.subscribeFilter(namePattern, std::move(handler)); });
}

ModuleStatus BaseModule::subscribeFilterSession(const std::wstring& namePattern, const std::wstring& alias,
                                                MessageHandler handler) {
    return forward(
        [&](MessageBus& bus) { return bus.subscribeFilterSession(namePattern, alias, std::move(handler)); });
}

ModuleStatus BaseModule::subscribeFilterSession(const std::wstring& namePattern, MessageHandler handler) {
    return forward(
        [&](MessageBus& bus) { return bus.subscribeFilterSession(namePattern, std::move(handler)); });
}

// The alias is passed to the bus as is; this class keeps no record of subscriptions.
ModuleStatus BaseModule::unsubscribe(const std::wstring& alias) {
    return forward([&](MessageBus& bus) { return bus.unsubscribe(alias); });
}

}  // namespace Tarsel
