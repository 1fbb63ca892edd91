#include "bus/BusFactory.h"

#include "module/ModuleException.h"

namespace Tarsel {

std::shared_ptr<MessageBus> makeBusClientOverHost(MessageBusHandle, const MessageBusFunctions*) {
    throw ModuleException("the message bus client is not part of this build");
}

std::shared_ptr<MessageBus> makeBusClientWithOwnLibrary() {
    throw ModuleException("the message bus client is not part of this build");
}

}  // namespace Tarsel
