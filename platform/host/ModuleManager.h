#pragma once
// The host's module manager for one on-demand module. All module functions run on the
// manager's own thread, one at a time:
// - start() loads the module (NewModule, InitializeModuleV2 with a bus connection of its
//   own, StartModule);
// - the module's unload callback only queues the request (it may come from a bus thread
//   or from inside DirectMessage); the manager thread then runs StopModule,
//   UninitializeModule, DestroyModule, releases the module's connection and frees the
//   library;
// - while the module is not serving its topics, a subscription of the host's own (the
//   watch) catches requests for them; the manager loads the module again and hands each
//   request over with DirectMessage, so none is lost. While it is loaded the module gets
//   them from the bus itself and the watch is gone. A module's own publications never
//   wake it.
// Hand-offs between the watch and the module: the watch is subscribed before the module
// unsubscribes its topics, and dropped only after a marker message published once the
// module has subscribed has come through the watch connection (the bus starts deliveries
// in publish order), so every request published before that point has reached the watch.
// A request published in the moment between the two subscriptions may reach the module
// twice; the host prefers that to losing it.
// Every wait is bounded; nothing thrown crosses a callback.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Bus.h"
#include "Journal.h"
#include "ModuleLibrary.h"

namespace anvil {

struct ModuleConfig {
    std::wstring file = L"UpdateModule.dll";  // shown in the load line
    std::wstring name = L"UpdateModule";
    std::wstring label = L"Update";
    std::vector<std::pair<std::wstring, std::wstring>> properties;
    // Whole-name regular expression of the module's request topics.
    std::wstring requestPattern;
};

// Loads the module library; null and a reason on failure.
using ModuleLoader = std::function<std::unique_ptr<ModuleLibrary>(std::wstring& failure)>;

class ModuleManager {
  public:
    ModuleManager(const MessageBusFunctions& bus, Journal& journal, ModuleConfig config, ModuleLoader loader);
    ~ModuleManager();
    ModuleManager(const ModuleManager&) = delete;
    ModuleManager& operator=(const ModuleManager&) = delete;

    // Starts the manager thread and the on-demand watch, and loads the module. False when
    // the watch could not be set up or the module did not load within the timeout.
    bool start(std::chrono::milliseconds timeout);
    // Unloads the module if loaded and ends the thread. False when that did not finish in
    // time (a module function that never returns); the thread is then left running.
    bool stop(std::chrono::milliseconds timeout);

    bool loaded() const;
    // True once no job is queued or running, within the timeout.
    bool waitIdle(std::chrono::milliseconds timeout) const;

    // The callbacks given to the module and to the bus; public for tests that act as them.
    static Tarsel::ModuleStatus onUnload(void* context, const wchar_t* moduleName,
                                         std::uint32_t reserved) noexcept;
    static Tarsel::ModuleStatus onRequest(void* context, const Tarsel::MessageHeader* header,
                                          const wchar_t* name, const wchar_t* sender,
                                          const wchar_t* payload) noexcept;

  private:
    enum class State { Unloaded, Loading, Loaded, Unloading };
    enum class JobKind { Load, Unload, HandOver, Shutdown };

    struct Job {
        JobKind kind = JobKind::Load;
        Tarsel::MessageHeader header{};
        std::wstring name;
        std::wstring sender;
        std::wstring payload;
    };

    struct LoadedModule {
        std::unique_ptr<ModuleLibrary> library;
        std::unique_ptr<BusConnection> connection;
        ModuleHandle handle = nullptr;
    };

    void post(Job job);
    void run() noexcept;
    void execute(const Job& job);
    bool load();
    void unload();
    void handOver(const Job& job);
    void report(const wchar_t* function, Tarsel::ModuleStatus status);
    bool watch();
    void dropWatch();

    const MessageBusFunctions& bus_;
    Journal& journal_;
    const ModuleConfig config_;
    const ModuleLoader loader_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool finished_ = false;
    bool accepting_ = false;  // requests are handed over only between start and stop
    State state_ = State::Unloaded;
    bool unloadQueued_ = false;
    std::size_t loads_ = 0;  // load attempts finished, for start()

    LoadedModule module_;  // touched only by the manager thread
    std::unique_ptr<BusConnection> watchConnection_;
    std::unique_ptr<BusSubscription> watch_;  // changed only on the manager thread once started
    std::uint64_t markers_ = 0;
    std::thread thread_;
};

// "MODULE_STATUS_SUCCESS (0x00000000)"
std::wstring describeStatus(Tarsel::ModuleStatus status);

}  // namespace anvil
