// The module manager against the real bus stand-in and a module table that records what
// the host does with it: unloads never run inside the module's callback, requests that
// arrive while the module is away are handed over and not lost, and failures leave the
// host usable.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bus.h"
#include "Journal.h"
#include "ModuleLibrary.h"
#include "ModuleManager.h"

namespace {

using namespace std::chrono_literals;
using Tarsel::ModuleStatus;

constexpr wchar_t kName[] = L"FakeModule";
constexpr wchar_t kTopic[] = L"Test.Request";

// The recording module. One per test; the table's functions reach it through g_fake.
struct FakeModule {
    // Guards calls, which can be recorded from threads other than the test thread while the test
    // takes snapshots.
    std::mutex lock;
    std::vector<std::wstring> calls;
    ModuleStatus initializeResult = Tarsel::MODULE_STATUS_SUCCESS;
    // When true, each handled request asks the manager to unload the module.
    bool unloadAfterRequest = true;
    // handled() overwrites this with the value the unload callback returned; the tests expect 0.
    ModuleStatus lastUnloadResult = 0xFFFFFFFF;
    bool destroyedInsideCallback = false;

    // fakeInitializeV2 fills the fields below. handled() uses them to reach the manager, and
    // fakeUninitialize uses them to reach the bus.
    void* managerContext = nullptr;
    UnloadModuleFn unloadFn = nullptr;
    MessageBusHandle bus = nullptr;
    const MessageBusFunctions* functions = nullptr;
    std::uint32_t subscription = 0;

    void record(const std::wstring& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    std::vector<std::wstring> snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    // Counts the calls whose text starts with prefix; for example, the prefix NewModule matches
    // "NewModule FakeModule".
    std::size_t count(const std::wstring& prefix) {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::wstring& c) {
            return c.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    // Asks for the unload as the update module does after a request, and notes whether
    // the module was destroyed before the callback returned.
    void handled() {
        if (!unloadAfterRequest) {
            return;
        }
        // asked marks where the record stood before the unload request. Only a DestroyModule
        // recorded after that point, before unloadFn returned, counts as destroyed inside the
        // callback.
        std::size_t asked = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            asked = calls.size();
            calls.push_back(L"unload asked");
        }
        // Called without holding lock, so table functions that the manager calls in the meantime
        // can record under the same mutex without deadlock.
        const ModuleStatus status = unloadFn(managerContext, kName, 0);
        std::lock_guard<std::mutex> guard(lock);
        lastUnloadResult = status;
        if (std::find(calls.begin() + static_cast<std::ptrdiff_t>(asked), calls.end(), L"DestroyModule") !=
            calls.end()) {
            destroyedInsideCallback = true;
        }
    }
};

// SetUp sets this and TearDown clears it. Every table function dereferences it, so none may run
// outside a test.
FakeModule* g_fake = nullptr;

// Subscription callback installed by fakeInitializeV2. A request that reaches the loaded module
// over the bus is recorded as "Bus <payload>" and then handled.
ModuleStatus onBusMessage(void*, const Tarsel::MessageHeader*, const wchar_t*, const wchar_t*,
                          const wchar_t* payload) {
    g_fake->record(std::wstring(L"Bus ") + payload);
    g_fake->handled();
    return 0;
}

// Returns the FakeModule itself as the handle, so every instance the manager creates is the same
// recorder.
ModuleStatus fakeNew(ModuleHandle* handle, const wchar_t* name) {
    g_fake->record(std::wstring(L"NewModule ") + name);
    *handle = g_fake;
    return 0;
}
ModuleStatus fakeDestroy(ModuleHandle) {
    g_fake->record(L"DestroyModule");
    return 0;
}
// Returns NOT_SUPPORTED and records nothing; the expected call lists show the manager using
// InitializeModuleV2 instead.
ModuleStatus fakeInitialize(ModuleHandle, const wchar_t*, const wchar_t*, std::uint32_t,
                            const wchar_t* const*, const wchar_t* const*, void*, UnloadModuleFn) {
    return Tarsel::MODULE_STATUS_NOT_SUPPORTED;
}
ModuleStatus fakeStart(ModuleHandle) {
    g_fake->record(L"StartModule");
    return 0;
}
ModuleStatus fakeStop(ModuleHandle) {
    g_fake->record(L"StopModule");
    return 0;
}
ModuleStatus fakeUninitialize(ModuleHandle) {
    // Returns only when no delivery to the subscription runs any more.
    if (g_fake->subscription != 0) {
        g_fake->functions->Unsubscribe(g_fake->bus, g_fake->subscription);
        g_fake->subscription = 0;
    }
    g_fake->record(L"UninitializeModule");
    return 0;
}
// Records the name, sender and payload. It appends " bad-header" unless the header carries
// kMessageHeaderVersion, so a request handed over with a wrong header breaks the expected list.
ModuleStatus fakeDirect(ModuleHandle, const Tarsel::MessageHeader* header, const wchar_t* name,
                        const wchar_t* sender, const wchar_t* payload) {
    g_fake->record(
        std::wstring(L"DirectMessage ") + name + L" " + sender + L" " + payload +
        (header != nullptr && header->version == Tarsel::kMessageHeaderVersion ? L"" : L" bad-header"));
    g_fake->handled();
    return 0;
}
// Records the name, the label and each property as name=value, keeps the unload callback and the
// bus, and subscribes to kTopic. It returns initializeResult only after subscribing, so a failed
// initialization still leaves a subscription for fakeUninitialize to remove.
ModuleStatus fakeInitializeV2(ModuleHandle, const wchar_t* name, const wchar_t* label, std::uint32_t count,
                              const wchar_t* const* names, const wchar_t* const* values, void* context,
                              UnloadModuleFn unloadFn, MessageBusHandle bus,
                              const MessageBusFunctions* functions) {
    std::wstring call = std::wstring(L"InitializeModuleV2 ") + name + L" " + label;
    for (std::uint32_t i = 0; i < count; ++i) {
        call += std::wstring(L" ") + names[i] + L"=" + values[i];
    }
    g_fake->record(call);
    g_fake->managerContext = context;
    g_fake->unloadFn = unloadFn;
    g_fake->bus = bus;
    g_fake->functions = functions;
    g_fake->subscription = functions->Subscribe(bus, nullptr, &onBusMessage, kTopic);
    return g_fake->initializeResult;
}

// Aggregate initialization fills the table's fields in declaration order, so each function must
// sit at its field's position.
const ModuleFunctions kFakeTable = {&fakeNew,  &fakeDestroy,      &fakeInitialize, &fakeStart,
                                    &fakeStop, &fakeUninitialize, &fakeDirect,     &fakeInitializeV2};

// Polls every 10 ms until predicate holds or limit has passed. The predicate is checked before
// each deadline test, so a condition that turns true just in time is still seen.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class ModuleManagerTest : public ::testing::Test {
  protected:
    // g_fake is set first because table functions can run as soon as a manager exists. The bus
    // library comes from the executable's folder. client_ is a separate connection through which
    // tests publish as an outside client.
    void SetUp() override {
        g_fake = &fake_;
        bus_ = std::make_unique<anvil::BusLibrary>(anvil::executableFolder() + L"\\Switchyard.dll");
        ASSERT_TRUE(bus_->ok()) << bus_->failure().c_str();
        client_ = std::make_unique<anvil::BusConnection>(*bus_->functions());
        ASSERT_TRUE(client_->ok());
    }
    // The manager is stopped and destroyed before the client and g_fake go, so no table function
    // runs after g_fake is cleared.
    void TearDown() override {
        if (manager_) {
            EXPECT_TRUE(manager_->stop(30s));
            manager_.reset();
        }
        client_.reset();
        g_fake = nullptr;
    }

    // With loaderWorks false, the loader reports "no such module" and returns null. Otherwise it
    // returns a library with no real DLL behind it, the fake table and version "1.2.3", which the
    // journal logs as "loaded fake.dll 1.2.3". The single property appears as Mode=Test in the
    // recorded initialization.
    void makeManager(bool loaderWorks = true) {
        anvil::ModuleConfig config;
        config.file = L"fake.dll";
        config.name = kName;
        config.label = L"Fake";
        config.properties = {{L"Mode", L"Test"}};
        config.requestPattern = L"Test\\.Request";
        manager_ = std::make_unique<anvil::ModuleManager>(
            *bus_->functions(), journal_, config,
            [loaderWorks](std::wstring& failure) -> std::unique_ptr<anvil::ModuleLibrary> {
                if (!loaderWorks) {
                    failure = L"no such module";
                    return nullptr;
                }
                return std::make_unique<anvil::ModuleLibrary>(anvil::UniqueLibrary(), kFakeTable, "1.2.3",
                                                              nullptr);
            });
    }

    // Publishes a request and waits until the module has been unloaded after it.
    void requestAndWaitForUnload(const std::wstring& payload) {
        // Taken before publishing, so the wait ends only when a new DestroyModule appears,
        // whichever path served the request.
        const std::size_t destroyed = fake_.count(L"DestroyModule");
        ASSERT_EQ(client_->publish(kTopic, L"client", payload), 0u);
        ASSERT_TRUE(eventually([&] { return fake_.count(L"DestroyModule") > destroyed; }));
        ASSERT_TRUE(manager_->waitIdle(10s));
    }

    // fake_ is declared first and manager_ last, so even without the resets in TearDown, the
    // manager would be destroyed before the recorder, journal and bus it refers to.
    FakeModule fake_;
    anvil::Journal journal_;
    std::unique_ptr<anvil::BusLibrary> bus_;
    std::unique_ptr<anvil::BusConnection> client_;
    std::unique_ptr<anvil::ModuleManager> manager_;
};

TEST_F(ModuleManagerTest, UnloadsOnRequestAfterTheCallbackAndReloadsOnDemandHandingTheRequestOver) {
    makeManager();
    // start loads the module at once, so the first request is served through the module's own
    // subscription.
    ASSERT_TRUE(manager_->start(10s));
    EXPECT_TRUE(manager_->loaded());

    // Served from the bus while loaded; the unload asked from the bus thread runs later.
    requestAndWaitForUnload(L"first");
    // Served by DirectMessage after an on-demand load; the unload asked inside it runs
    // only after DirectMessage has returned.
    requestAndWaitForUnload(L"second");
    EXPECT_FALSE(manager_->loaded());

    // The first cycle has "Bus first" and no DirectMessage. The second has only DirectMessage and
    // no "Bus second", so the request handed over after the on-demand load is delivered once. In
    // both cycles, StopModule follows "unload asked".
    const std::vector<std::wstring> expected = {
        L"NewModule FakeModule", L"InitializeModuleV2 FakeModule Fake Mode=Test",
        L"StartModule",          L"Bus first",
        L"unload asked",         L"StopModule",
        L"UninitializeModule",   L"DestroyModule",
        L"NewModule FakeModule", L"InitializeModuleV2 FakeModule Fake Mode=Test",
        L"StartModule",          L"DirectMessage Test.Request client second",
        L"unload asked",         L"StopModule",
        L"UninitializeModule",   L"DestroyModule",
    };
    EXPECT_EQ(fake_.snapshot(), expected);
    // The unload callback accepted the request. destroyedInsideCallback stays false, so
    // DestroyModule never ran before unloadFn returned.
    EXPECT_EQ(fake_.lastUnloadResult, 0u);
    EXPECT_FALSE(fake_.destroyedInsideCallback);
    EXPECT_NE(journal_.find(0, anvil::kHostTopic, L"loaded fake.dll 1.2.3"), anvil::Journal::npos);
    EXPECT_NE(journal_.find(0, anvil::kHostTopic, L"loading on demand for Test.Request"),
              anvil::Journal::npos);
    EXPECT_NE(journal_.find(0, anvil::kHostTopic, L"StartModule: MODULE_STATUS_SUCCESS (0x00000000)"),
              anvil::Journal::npos);
}

TEST_F(ModuleManagerTest, NoRequestOfABurstIsLostWhileTheModuleComesAndGoes) {
    makeManager();
    ASSERT_TRUE(manager_->start(10s));
    // The warm-up leaves the module unloaded, so the burst begins with an on-demand load.
    requestAndWaitForUnload(L"warm-up");

    // Each request unloads the module again, so the burst races loads and unloads.
    constexpr int kBurst = 25;
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_EQ(client_->publish(kTopic, L"client", L"m" + std::to_wstring(i)), 0u);
    }
    // True if any recorded call ends in " m<i>". The leading space keeps " m1" from matching a
    // call ending in "m11". Both "Bus" and DirectMessage records count.
    const auto seen = [&](int i) {
        const std::wstring payload = L" m" + std::to_wstring(i);
        for (const std::wstring& call : fake_.snapshot()) {
            if (call.size() >= payload.size() &&
                call.compare(call.size() - payload.size(), payload.size(), payload) == 0) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < kBurst; ++i) {
        // Each request gets its own wait, each with the full default limit.
        EXPECT_TRUE(eventually([&] { return seen(i); })) << "request m" << i << " lost";
    }
    EXPECT_TRUE(manager_->waitIdle(15s));
    // Every load was undone.
    EXPECT_TRUE(eventually([&] { return fake_.count(L"NewModule") == fake_.count(L"DestroyModule"); }));
}

TEST_F(ModuleManagerTest, RefusesUnloadRequestsThatDoNotNameItsModule) {
    makeManager();
    ASSERT_TRUE(manager_->start(10s));

    // Called directly, the static callback refuses another module's name with NOT_FOUND and a null
    // name or context as invalid. None of these calls may start an unload.
    EXPECT_EQ(anvil::ModuleManager::onUnload(manager_.get(), L"OtherModule", 0),
              Tarsel::MODULE_STATUS_NOT_FOUND);
    EXPECT_EQ(anvil::ModuleManager::onUnload(manager_.get(), nullptr, 0),
              Tarsel::MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(anvil::ModuleManager::onUnload(nullptr, kName, 0), Tarsel::MODULE_STATUS_INVALID_PARAMETER);
    ASSERT_TRUE(manager_->waitIdle(5s));
    EXPECT_TRUE(manager_->loaded());
    EXPECT_EQ(fake_.count(L"StopModule"), 0u);

    // Asked twice before the manager gets to it: unloaded once.
    EXPECT_EQ(anvil::ModuleManager::onUnload(manager_.get(), kName, 0), 0u);
    EXPECT_EQ(anvil::ModuleManager::onUnload(manager_.get(), kName, 0), 0u);
    ASSERT_TRUE(eventually([&] { return !manager_->loaded(); }));
    ASSERT_TRUE(manager_->waitIdle(5s));
    EXPECT_EQ(fake_.count(L"DestroyModule"), 1u);
}

TEST_F(ModuleManagerTest, TheModulesOwnPublicationsDoNotWakeIt) {
    makeManager();
    ASSERT_TRUE(manager_->start(10s));
    requestAndWaitForUnload(L"first");

    // The sender is the module's own name, so no on-demand load follows. After 500 ms, NewModule
    // still counts only the initial load.
    ASSERT_EQ(client_->publish(kTopic, kName, L"echo of its own"), 0u);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(manager_->waitIdle(5s));
    EXPECT_EQ(fake_.count(L"NewModule"), 1u);
    EXPECT_FALSE(manager_->loaded());
}

TEST_F(ModuleManagerTest, AModuleThatCannotLoadFailsStartAndDropsRequestsWithoutHanging) {
    makeManager(false);
    // start fails and the journal gives the reason. A later request is logged as dropped instead
    // of loading the module, and the fake is never called.
    EXPECT_FALSE(manager_->start(10s));
    EXPECT_NE(journal_.find(0, anvil::kHostTopic, L"cannot load the module: no such module"),
              anvil::Journal::npos);

    ASSERT_EQ(client_->publish(kTopic, L"client", L"x"), 0u);
    EXPECT_NE(journal_.waitFor(0, anvil::kHostTopic, L"request Test.Request dropped", 10s),
              anvil::Journal::npos);
    EXPECT_TRUE(fake_.snapshot().empty());
}

TEST_F(ModuleManagerTest, AFailedInitializationIsUndoneAndTheModuleIsNotServing) {
    // InitializeModuleV2 reports failure after it has subscribed. The expected list shows no
    // StartModule, and the manager undoes the load with UninitializeModule and DestroyModule.
    fake_.initializeResult = Tarsel::MODULE_STATUS_UNSUCCESSFUL;
    makeManager();
    EXPECT_FALSE(manager_->start(10s));
    EXPECT_FALSE(manager_->loaded());
    const std::vector<std::wstring> expected = {
        L"NewModule FakeModule",
        L"InitializeModuleV2 FakeModule Fake Mode=Test",
        L"UninitializeModule",
        L"DestroyModule",
    };
    EXPECT_EQ(fake_.snapshot(), expected);
    EXPECT_NE(
        journal_.find(0, anvil::kHostTopic, L"InitializeModuleV2: MODULE_STATUS_UNSUCCESSFUL (0x80000002)"),
        anvil::Journal::npos);
}

// mark() is the number of entries so far: 2 after two entries, so a search from it finds nothing
// yet. find returns the index of the first match, which is 1 here, the message entry.
TEST(HostJournal, FindsFromAMarkAndBoundsEveryWait) {
    anvil::Journal journal;
    journal.host(L"module loaded");
    journal.message(L"Core.Update.State", L"UpdateModule", L"{\"state\":\"on\"}");
    const std::size_t mark = journal.mark();
    EXPECT_EQ(mark, 2u);
    EXPECT_EQ(journal.find(0, L"Core.Update.State", L"\"on\""), 1u);
    EXPECT_EQ(journal.find(mark, L"Core.Update.State", L""), anvil::Journal::npos);
    // Topic must match exactly; the text is a substring of the payload only.
    EXPECT_EQ(journal.find(0, L"Core.Update", L""), anvil::Journal::npos);
    EXPECT_EQ(journal.find(0, L"Core.Update.State", L"UpdateModule"), anvil::Journal::npos);

    const auto started = std::chrono::steady_clock::now();
    // With nothing to find, waitFor must take the full 200 ms and then return npos.
    EXPECT_EQ(journal.waitFor(mark, anvil::kHostTopic, L"never", 200ms), anvil::Journal::npos);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

    // The entry added after 100 ms is the third one, at index 2, which waitFor returns long before
    // its 10 s limit.
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        journal.host(L"module unloaded");
    });
    EXPECT_EQ(journal.waitFor(mark, anvil::kHostTopic, L"unloaded", 10s), 2u);
    later.join();
    EXPECT_TRUE(journal.waitQuiet(50ms, 5s));
}

}  // namespace
