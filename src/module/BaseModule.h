#pragma once
// What every module gets from the host: its name and properties, a handle back to the
// module manager, a message bus and a service container. The MessageBus side forwards
// each operation unchanged to the bus stored at base initialisation.

#include <memory>
#include <string>
#include <unordered_map>

#include "bus/MessageBus.h"
#include "module/IOCContainer.h"
#include "module/Module.h"
#include "module/ModuleManagerShim.h"

namespace Tarsel {

using ModuleProperties = std::unordered_map<std::wstring, std::wstring>;

class BaseModule : public Module, public MessageBus {
  public:
    // A null container is replaced by an empty one of the module's own.
    explicit BaseModule(std::shared_ptr<Plinth::IOCContainer> container);
    ~BaseModule() override = default;

    ModuleStatus initialize() override { return MODULE_STATUS_SUCCESS; }
    ModuleStatus start() override { return MODULE_STATUS_SUCCESS; }
    ModuleStatus stop() override { return MODULE_STATUS_SUCCESS; }
    ModuleStatus uninitialize() override { return MODULE_STATUS_SUCCESS; }

    virtual ModuleStatus baseInitialize(const std::wstring& moduleName, const std::wstring& moduleLabel,
                                        ModuleProperties properties,
                                        std::shared_ptr<internal::ModuleManagerShim> moduleManager,
                                        std::shared_ptr<MessageBus> messageBus);

    // Runs this module's handlers for a message the host sends directly.
    ModuleStatus directMessage(const std::shared_ptr<Message>& message);

    // Asks the host to unload this module.
    ModuleStatus unload();

    // MessageBus, forwarded to the stored bus (MODULE_STATUS_INVALID_STATE before one is stored).
    ModuleStatus publish(const std::shared_ptr<Message>& message) override;
    ModuleStatus publish2(const std::shared_ptr<Message>& message) override;
    ModuleStatus request(const std::shared_ptr<Message>& message, ReplyHandler handler,
                         const std::uint64_t& timeoutMs) override;
    ModuleStatus request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                         const std::uint64_t& timeoutMs) override;
    ModuleStatus request2(const std::shared_ptr<Message>& message, ReplyHandler handler,
                          const std::uint64_t& timeoutMs) override;
    ModuleStatus request2(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                          const std::uint64_t& timeoutMs) override;
    ModuleStatus subscribe(const std::wstring& name, const std::wstring& alias,
                           MessageHandler handler) override;
    ModuleStatus subscribe(const std::wstring& name, MessageHandler handler) override;
    ModuleStatus subscribeSession(const std::wstring& name, const std::wstring& alias,
                                  MessageHandler handler) override;
    ModuleStatus subscribeSession(const std::wstring& name, MessageHandler handler) override;
    ModuleStatus subscribeFilter(const std::wstring& namePattern, const std::wstring& alias,
                                 MessageHandler handler) override;
    ModuleStatus subscribeFilter(const std::wstring& namePattern, MessageHandler handler) override;
    ModuleStatus subscribeFilterSession(const std::wstring& namePattern, const std::wstring& alias,
                                        MessageHandler handler) override;
    ModuleStatus subscribeFilterSession(const std::wstring& namePattern, MessageHandler handler) override;
    ModuleStatus unsubscribe(const std::wstring& alias) override;

    const std::wstring& moduleName() const noexcept { return moduleName_; }
    const std::wstring& moduleLabel() const noexcept { return moduleLabel_; }
    const ModuleProperties& moduleProperties() const noexcept { return moduleProperties_; }
    const std::shared_ptr<internal::ModuleManagerShim>& moduleManager() const noexcept {
        return moduleManager_;
    }
    const std::shared_ptr<MessageBus>& messageBus() const noexcept { return messageBus_; }
    const std::shared_ptr<Plinth::IOCContainer>& container() const noexcept { return container_; }

  private:
    template <class Call>
    ModuleStatus forward(Call&& call);

    // Declaration order is the reverse of destruction order: the container goes first,
    // then the bus, the module manager shim, the properties and the texts.
    std::wstring moduleName_;
    std::wstring moduleLabel_;
    ModuleProperties moduleProperties_;
    std::shared_ptr<internal::ModuleManagerShim> moduleManager_;
    std::shared_ptr<MessageBus> messageBus_;
    std::shared_ptr<Plinth::IOCContainer> container_;
};

}  // namespace Tarsel
