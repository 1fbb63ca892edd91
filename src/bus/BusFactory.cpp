/*
 * Both factories return the client as a MessageBus. The host form wraps the host's handle and
 * function table in a shim and lets the client make its own ProcessAPI.
 */
#include "bus/BusFactory.h"

#include "bus/MessageBusClient.h"
#include "bus/MessageBusShimImpl.h"

namespace Tarsel {

std::shared_ptr<MessageBus> makeBusClientOverHost(MessageBusHandle busHandle,
                                                  const MessageBusFunctions* busFunctions) {
    auto shim = std::make_shared<MessageBusShimImpl>(busHandle, busFunctions);
    return std::make_shared<MessageBusClient>(std::move(shim), nullptr);
}

std::shared_ptr<MessageBus> makeBusClientWithOwnLibrary() {
    return std::make_shared<MessageBusClient>();
}

}  // namespace Tarsel
