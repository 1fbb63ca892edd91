#pragma once
// The host's side of the bus library (Switchyard.dll): the library bound through its
// CreateObject export, connections that are released when their owner goes, and
// subscriptions that are cancelled when their owner goes. A released connection or a
// cancelled subscription calls back no more (the bus library guarantees it on return).

#include <cstdint>
#include <memory>
#include <string>

#include "Handles.h"
#include "bus/MessageBusApi.h"
#include "message/MessageHeader.h"
#include "module/ModuleStatus.h"

namespace anvil {

// The version number the host asks the bus library for.
constexpr std::uint32_t kBusVersion = 2001000;

class BusLibrary {
  public:
    // Loads the library from the given path and binds its table. Check ok() afterwards;
    // failure() tells why it is not usable.
    explicit BusLibrary(const std::wstring& path);
    BusLibrary(const BusLibrary&) = delete;
    BusLibrary& operator=(const BusLibrary&) = delete;

    bool ok() const noexcept { return functions_ != nullptr; }
    const std::wstring& failure() const noexcept { return failure_; }
    const MessageBusFunctions* functions() const noexcept { return functions_; }
    const std::string& version() const noexcept { return version_; }

  private:
    UniqueLibrary library_;
    const MessageBusFunctions* functions_ = nullptr;
    std::string version_;
    std::wstring failure_;
};

class BusConnection {
  public:
    // Creates a connection; check ok() and status().
    explicit BusConnection(const MessageBusFunctions& functions);
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    bool ok() const noexcept { return handle_ != nullptr; }
    Tarsel::ModuleStatus status() const noexcept { return status_; }
    MessageBusHandle handle() const noexcept { return handle_; }
    const MessageBusFunctions& functions() const noexcept { return functions_; }

    // Publishes a new (non-reply) message with a fresh version 2 header.
    Tarsel::ModuleStatus publish(const std::wstring& name, const std::wstring& sender,
                                 const std::wstring& payload) const;

  private:
    const MessageBusFunctions& functions_;
    MessageBusHandle handle_ = nullptr;
    Tarsel::ModuleStatus status_ = Tarsel::MODULE_STATUS_SUCCESS;
};

class BusSubscription {
  public:
    // Subscribes to a name, or with filter to a whole-name regular expression. The
    // callback must not throw (it is called from the bus library's threads).
    BusSubscription(const BusConnection& connection, void* context, SubscriptionCallback callback,
                    const std::wstring& nameOrPattern, bool filter);
    ~BusSubscription();
    BusSubscription(const BusSubscription&) = delete;
    BusSubscription& operator=(const BusSubscription&) = delete;

    bool ok() const noexcept { return id_ != 0; }

  private:
    const BusConnection& connection_;
    std::uint32_t id_ = 0;
};

// A fresh header for a new message with these text lengths (UTF-16 code units).
Tarsel::MessageHeader newMessageHeader(std::size_t nameLength, std::size_t senderLength,
                                       std::size_t payloadLength) noexcept;

// A copy of a header received from the bus, as it came: 108 bytes of a version 2 header,
// the first 100 bytes of any other (the rest zero). A null header gives a fresh one.
Tarsel::MessageHeader copyReceivedHeader(const Tarsel::MessageHeader* header, std::size_t nameLength,
                                         std::size_t senderLength, std::size_t payloadLength) noexcept;

}  // namespace anvil
