#pragma once
// How the module functions obtain a bus client: over the host's connection
// (InitializeModuleV2) or over a bus library the client loads itself (InitializeModule).
// Both throw ModuleException when the client cannot be made.

#include <memory>

#include "bus/MessageBusApi.h"

namespace Tarsel {

class MessageBus;

std::shared_ptr<MessageBus> makeBusClientOverHost(MessageBusHandle busHandle,
                                                  const MessageBusFunctions* busFunctions);
std::shared_ptr<MessageBus> makeBusClientWithOwnLibrary();

}  // namespace Tarsel
