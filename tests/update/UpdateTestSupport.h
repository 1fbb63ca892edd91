#pragma once
// Fixtures of the update module tests: the real agent stand-in with a private store, a
// settings manager double, the real bus stand-in with a peer that watches what the module
// publishes.

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/MessageBusApi.h"
#include "bus/MessageBusClient.h"
#include "settings/SettingsManager.h"

namespace updatetest {

// Adds the build's test root certificate (bin/trust-root.cer) to the machine ROOT store
// once per process, as an installed platform has its root.
void trustTestRoot();

// UpdateAgent.dll, registered, with a store of its own for the life of the object.
class AgentStandIn {
  public:
    struct Request {
        std::wstring method;
        std::wstring package;
        std::wstring appIdList;
        HRESULT result;
    };

    AgentStandIn();
    ~AgentStandIn();
    AgentStandIn(const AgentStandIn&) = delete;
    AgentStandIn& operator=(const AgentStandIn&) = delete;

    void setProperty(const std::wstring& package, const std::wstring& name, const std::wstring& value) const;
    std::optional<std::wstring> property(const std::wstring& package, const std::wstring& name) const;
    // "<method>.Result" (every call) or "<method>.NextResult" (one call).
    void script(const std::wstring& method, HRESULT result, bool everyCall = true) const;
    std::vector<Request> requests() const;
    long liveObjects() const;

  private:
    std::wstring root_;
    HMODULE module_ = nullptr;
};

// A settings manager that answers from a map and remembers the set subscription.
class FakeSettings final : public Tarsel::SettingsManager {
  public:
    std::mutex lock;
    std::map<std::wstring, std::wstring> properties;
    bool acceptSubscription = true;
    std::vector<std::wstring> subscribedNames;
    NameCallback onSet;
    int gets = 0;

    // Calls the set notification as the settings client would.
    void notifySet(const std::wstring& name);

    bool getProperty(const std::wstring& name, std::wstring& value, const std::uint64_t& timeoutMs) override;
    bool subscribePropertySet(NameCallback callback, const std::wstring& name) override;

    bool setProperty(const std::wstring&, double, const std::uint64_t&) override { return false; }
    bool setProperty(const std::wstring&, unsigned int, const std::uint64_t&) override { return false; }
    bool setProperty(const std::wstring&, std::uint64_t, const std::uint64_t&) override { return false; }
    bool setProperty(const std::wstring&, unsigned long, const std::uint64_t&) override { return false; }
    bool setProperty(const std::wstring&, std::int64_t, const std::uint64_t&) override { return false; }
    bool setProperty(const std::wstring&, std::int32_t, const std::uint64_t&) override { return false; }
    bool setProperty(const std::wstring&, bool, const std::uint64_t&) override { return false; }
    bool setProperty(const std::wstring&, const wchar_t*, const std::uint64_t&) override { return false; }
    bool setProperty(const std::wstring&, const std::wstring&, const std::uint64_t&) override {
        return false;
    }
    ResultMap setProperties(const PropertyMap&, const std::uint64_t&) override { return {}; }
    bool setVolatileProperty(const std::wstring&, double, const std::uint64_t&) override { return false; }
    bool setVolatileProperty(const std::wstring&, unsigned int, const std::uint64_t&) override {
        return false;
    }
    bool setVolatileProperty(const std::wstring&, std::uint64_t, const std::uint64_t&) override {
        return false;
    }
    bool setVolatileProperty(const std::wstring&, unsigned long, const std::uint64_t&) override {
        return false;
    }
    bool setVolatileProperty(const std::wstring&, std::int64_t, const std::uint64_t&) override {
        return false;
    }
    bool setVolatileProperty(const std::wstring&, std::int32_t, const std::uint64_t&) override {
        return false;
    }
    bool setVolatileProperty(const std::wstring&, bool, const std::uint64_t&) override { return false; }
    bool setVolatileProperty(const std::wstring&, const wchar_t*, const std::uint64_t&) override {
        return false;
    }
    bool setVolatileProperty(const std::wstring&, const std::wstring&, const std::uint64_t&) override {
        return false;
    }
    ResultMap setVolatileProperties(const PropertyMap&, const std::uint64_t&) override { return {}; }
    bool getProperty(const std::wstring&, double&, const std::uint64_t&) override { return false; }
    bool getProperty(const std::wstring&, unsigned int&, const std::uint64_t&) override { return false; }
    bool getProperty(const std::wstring&, std::uint64_t&, const std::uint64_t&) override { return false; }
    bool getProperty(const std::wstring&, unsigned long&, const std::uint64_t&) override { return false; }
    bool getProperty(const std::wstring&, std::int64_t&, const std::uint64_t&) override { return false; }
    bool getProperty(const std::wstring&, std::int32_t&, const std::uint64_t&) override { return false; }
    bool getProperty(const std::wstring&, bool&, const std::uint64_t&) override { return false; }
    ResultMap getProperties(const NameList&, PropertyMap&, const std::uint64_t&) override { return {}; }
    bool getPropertiesByPrefix(const NameList&, PropertyMap&, const std::uint64_t&) override { return false; }
    bool getPropertiesByPrefix(const std::wstring&, PropertyMap&, const std::uint64_t&) override {
        return false;
    }
    bool removeProperty(const std::wstring&, const std::uint64_t&) override { return false; }
    ResultMap removeProperties(const NameList&, const std::uint64_t&) override { return {}; }
    ResultMap removePropertiesByPrefix(const NameList&, const std::uint64_t&) override { return {}; }
    bool removePropertiesByPrefix(const std::wstring&, const std::uint64_t&) override { return false; }
    bool subscribePropertySet(NameCallback) override { return false; }
    bool subscribeNotifySet(NameValueCallback, const std::wstring&) override { return false; }
    bool unsubscribeNotifySet(const std::wstring&) override { return false; }
    bool subscribeNotifyDelete(NameCallback, const std::wstring&) override { return false; }
    bool unsubscribeNotifyDelete(const std::wstring&) override { return false; }
    bool subscribePropertyRemoved(NameCallback, const std::wstring&) override { return false; }
    bool subscribePropertyRemoved(NameCallback) override { return false; }
};

// Switchyard.dll with one connection per client made from it.
class Bus {
  public:
    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    bool loaded() const { return functions_ != nullptr; }
    const MessageBusFunctions* functions() const { return functions_; }
    // A bus client over a new connection of its own. The connection is borrowed, as a
    // host's is: it is released when the Bus goes, so clients must go first.
    std::shared_ptr<Tarsel::MessageBusClient> client();

  private:
    HMODULE module_ = nullptr;
    std::mutex lock_;
    std::vector<MessageBusHandle> handles_;
    const MessageBusFunctions* functions_ = nullptr;
};

// Collects what is published on the topics it watches.
class Watcher {
  public:
    struct Seen {
        std::wstring name;
        std::wstring sender;
        std::wstring payload;
    };

    Watcher(std::shared_ptr<Tarsel::MessageBusClient> client, const std::vector<std::wstring>& topics);
    ~Watcher();

    // Waits (bounded) until at least count messages arrived; returns what arrived.
    std::vector<Seen> waitFor(std::size_t count, DWORD timeoutMs = 5000);
    // The same, counting only messages from one sender.
    std::vector<Seen> waitForFrom(const std::wstring& sender, std::size_t count, DWORD timeoutMs);
    std::vector<Seen> seen();
    void clear();

  private:
    std::shared_ptr<Tarsel::MessageBusClient> client_;
    std::vector<std::wstring> topics_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Seen> seen_;
};

}  // namespace updatetest
