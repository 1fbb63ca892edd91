#pragma once
// The update module: serves the update topics on the bus by driving the platform's update
// agent, publishes the automatic-update state and the update progress, and follows the
// stored update results. After each request it asks the host to unload it, unless an
// update is known to be running.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "module/BaseModule.h"

namespace Tarsel {

class SettingsManager;
class VlUpdateAgentHandle;

class UpdateModuleImp : public BaseModule {
  public:
    explicit UpdateModuleImp(std::shared_ptr<Plinth::IOCContainer> container);
    // Waits for handlers still running on bus threads; later deliveries find no module.
    ~UpdateModuleImp() override;

    ModuleStatus initialize() override;
    ModuleStatus start() override;
    ModuleStatus uninitialize() override;

    // Passes a handled request's status on, asking the host to unload the module first
    // unless it is to stay loaded.
    ModuleStatus HandleUnload(ModuleStatus status);

    // Handlers of the request topics.
    ModuleStatus CallbackRefreshState(const std::shared_ptr<Message>& message);
    ModuleStatus CallbackChangeState(const std::shared_ptr<Message>& message);
    ModuleStatus CallbackPersonalize(const std::shared_ptr<Message>& message);
    ModuleStatus CallbackRunUpdate(const std::shared_ptr<Message>& message);
    ModuleStatus CallbackUpdateProgress(const std::shared_ptr<Message>& message);
    ModuleStatus CallbackRefreshUpdateProgress(const std::shared_ptr<Message>& message);

    // Reads the update results property and moves the progress cache forward.
    ModuleStatus onPropertyUpdateResults(const std::wstring& name);
    ModuleStatus PublishUpdateSettingState(std::uint32_t option);

    // Observers, for diagnostics and tests.
    bool keepLoaded() const noexcept { return keepLoaded_.load(); }
    std::uint64_t lastProgressTimestamp() const;
    std::wstring progressText() const;

  private:
    // What bus handlers and settings callbacks hold instead of the module itself: the bus
    // client and the settings client may outlive this object by a little while they are
    // torn down after it.
    struct Lifetime {
        std::shared_mutex lock;
        UpdateModuleImp* module = nullptr;
    };
    template <class Call>
    static auto guardedBy(std::shared_ptr<Lifetime> lifetime, Call call);

    template <class Step>
    ModuleStatus withAgent(const wchar_t* function, const wchar_t* processing, Step&& step);
    ModuleStatus publishText(const wchar_t* topic, const std::wstring& payload, const wchar_t* function);
    void setKeepLoaded(bool value) noexcept { keepLoaded_.exchange(value); }

    // The progress cache moves forward only; one lock keeps the timestamp and the text
    // consistent while handlers overlap. It is never held across a bus call.
    mutable std::mutex cacheLock_;
    std::uint64_t lastProgressTimestamp_ = 0;
    std::wstring progressText_;

    std::shared_ptr<SettingsManager> settingsManager_;
    std::atomic<bool> keepLoaded_{false};
    std::shared_ptr<Lifetime> lifetime_;
};

}  // namespace Tarsel
