#include <gtest/gtest.h>

#include <objbase.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "json/JSONParser.h"
#include "message/Message.h"
#include "module/Guard.h"
#include "support/CapturingLog.h"
#include "support/RecordingBus.h"
#include "update/UpdateModuleImp.h"
#include "update/UpdateTestSupport.h"
#include "update/VlUpdateAgentHandle.h"

namespace Tarsel {
namespace {

using ETWLogging::LOG_ERROR;
using ETWLogging::LOG_INFORMATION;
using ETWLogging::LOG_NORMAL;
using ETWLogging::LOG_WARNING;

// The two topics the module publishes on and the Watcher follows.
constexpr wchar_t kState[] = L"Core.Update.State";
constexpr wchar_t kProgress[] = L"Core.Update.UpdateProgress";

// Shared by the test thread and the bus delivery threads, hence atomics; answer is the status the
// host gives back to an unload request.
struct Unloads {
    std::atomic<int> calls{0};
    std::atomic<ModuleStatus> answer{MODULE_STATUS_SUCCESS};
};

// Unload callback given to ModuleManagerShim: it checks the module name, counts the call and
// returns the scripted answer; the third argument is ignored.
ModuleStatus countUnload(void* context, const wchar_t* name, std::uint32_t) {
    auto* unloads = static_cast<Unloads*>(context);
    EXPECT_STREQ(L"UpdateModule", name);
    ++unloads->calls;
    return unloads->answer.load();
}

// Wall-clock milliseconds since the epoch, used to bracket the time the module stamps into a
// refreshed default.
std::uint64_t nowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Payload defaults to empty and sender to "Tester"; progress tests pass "UpdateMsgrBridge"
// explicitly.
std::shared_ptr<Message> message(const std::wstring& name, const std::wstring& payload = L"",
                                 const std::wstring& sender = L"Tester") {
    return createMessage(name, sender, payload);
}

// The update module over the real bus stand-in and the real agent stand-in, with a
// settings manager double.
class UpdateModuleTest : public ::testing::Test {
  protected:
    // The module gets its own bus client, and the Watcher gets another so that it sees the
    // module's publications as any subscriber would. baseInitialize only wires the module to the
    // bus and host; it subscribes nothing until a test calls initialize, which is why the direct
    // callback calls work without it.
    void SetUp() override {
        updatetest::trustTestRoot();
        ASSERT_TRUE(bus.loaded()) << "Switchyard.dll missing";
        moduleBus = bus.client();
        watcher =
            std::make_unique<updatetest::Watcher>(bus.client(), std::vector<std::wstring>{kState, kProgress});
        auto container = std::make_shared<Plinth::IOCContainer>();
        container->registerType<VlUpdateAgentHandle>();
        container->registerInstance<SettingsManager>(settings);
        module = std::make_unique<UpdateModuleImp>(container);
        ASSERT_EQ(MODULE_STATUS_SUCCESS,
                  module->baseInitialize(
                      L"UpdateModule", L"Update", {},
                      std::make_shared<internal::ModuleManagerShim>(&unloads, &countUnload), moduleBus));
    }
    // uninitialize drops the subscriptions before the module is destroyed; the watcher goes after
    // the module so it can still receive anything published during teardown.
    void TearDown() override {
        if (module) {
            module->uninitialize();
        }
        module.reset();
        watcher.reset();
    }

    // Base initialisation of a module of the test's own over the given bus.
    void initializeOver(UpdateModuleImp& target, std::shared_ptr<MessageBus> over) {
        ASSERT_EQ(MODULE_STATUS_SUCCESS,
                  target.baseInitialize(L"UpdateModule", L"", {},
                                        std::make_shared<internal::ModuleManagerShim>(&unloads, &countUnload),
                                        std::move(over)));
    }

    // Publishes as another component would.
    void send(const std::wstring& topic, const std::wstring& payload = L"{}",
              const std::wstring& sender = L"Tester") {
        // A separate client, so the module receives the message as it would from another
        // component.
        auto client = bus.client();
        ASSERT_EQ(MODULE_STATUS_SUCCESS, client->publish(message(topic, payload, sender)));
    }

    testsupport::LogCapture log;
    updatetest::AgentStandIn agent;
    updatetest::Bus bus;
    std::shared_ptr<MessageBusClient> moduleBus;
    std::unique_ptr<updatetest::Watcher> watcher;
    // Shared with the container, so tests edit properties and call notifySet on the same object
    // the module reads.
    std::shared_ptr<updatetest::FakeSettings> settings = std::make_shared<updatetest::FakeSettings>();
    Unloads unloads;
    std::unique_ptr<UpdateModuleImp> module;
};

// With nothing stored the setting is 3, published as on/3 without error; the sender is the
// module's name from baseInitialize.
TEST_F(UpdateModuleTest, RefreshStatePublishesTheSettingFromTheModule) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, module->initialize());
    send(L"Core.Update.RefreshState");
    auto seen = watcher->waitFor(1);
    ASSERT_EQ(1u, seen.size()) << log.dump();
    EXPECT_EQ(kState, seen[0].name);
    EXPECT_EQ(L"UpdateModule", seen[0].sender);
    EXPECT_EQ(L"{\"state\":\"on\",\"option\":3,\"error\":false}", seen[0].payload);
    EXPECT_TRUE(log.has(LOG_NORMAL, L"Tarsel::UpdateModuleImp::CallbackRefreshState",
                        L"Processing: CallbackRefreshState"));
    EXPECT_TRUE(log.has(LOG_NORMAL, L"Tarsel::UpdateModuleImp::PublishUpdateSettingState",
                        L"Publishing: Core.Update.State "));
    EXPECT_TRUE(log.has(LOG_NORMAL, L"Tarsel::UpdateModuleImp::PublishUpdateSettingState",
                        L"Message to publish: '{\"state\":\"on\",\"option\":3,\"error\":false}'"));
}

// Worked mapping from stored value to published state: 0 is off, 1 and 2 are on, and 7 is off with
// error set and an error line. -1 is published as option 4294967295, that is 2^32 - 1, the int32
// read back as an unsigned 32-bit value.
TEST_F(UpdateModuleTest, PublishedStateForEachStoredSetting) {
    struct Case {
        const wchar_t* stored;
        const wchar_t* published;
    };
    const Case cases[] = {
        {L"0", L"{\"state\":\"off\",\"option\":0,\"error\":false}"},
        {L"1", L"{\"state\":\"on\",\"option\":1,\"error\":false}"},
        {L"2", L"{\"state\":\"on\",\"option\":2,\"error\":false}"},
        {L"7", L"{\"state\":\"off\",\"option\":7,\"error\":true}"},
        {L"-1", L"{\"state\":\"off\",\"option\":4294967295,\"error\":true}"},
    };
    for (const Case& c : cases) {
        // Cleared per case so waitFor(1) returns only this case's publication.
        watcher->clear();
        agent.setProperty(L"default", L"autochk", c.stored);
        EXPECT_EQ(MODULE_STATUS_SUCCESS, module->CallbackRefreshState(message(L"Core.Update.RefreshState")));
        const auto seen = watcher->waitFor(1);
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(c.published, seen[0].payload);
    }
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::UpdateModuleImp::PublishUpdateSettingState",
                        L"Update Setting State is an unexpected option 7"));
}

// A change request stores the value whether it comes as a direct call or through the bus, where
// the 300 ms sleep gives delivery time; a bad state returns UNSUCCESSFUL and is logged by the
// callback.
TEST_F(UpdateModuleTest, ChangeStateStoresTheSettingAndPublishesNothing) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, module->initialize());
    EXPECT_EQ(MODULE_STATUS_SUCCESS,
              module->CallbackChangeState(message(L"Core.Update.ChangeState", L"{\"state\":\"off\"}")));
    EXPECT_EQ(L"0", agent.property(L"default", L"autochk").value_or(L""));
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL,
              module->CallbackChangeState(message(L"Core.Update.ChangeState", L"{\"state\":\"maybe\"}")));
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::UpdateModuleImp::CallbackChangeState",
                        L"Error: State change was not possible"));
    send(L"Core.Update.ChangeState", L"{\"state\":\"on\",\"option\":2}");
    Sleep(300);
    EXPECT_EQ(L"2", agent.property(L"default", L"autochk").value_or(L""));
    EXPECT_TRUE(watcher->seen().empty()) << "a change request never publishes the state";
}

// RunUpdate ignores its payload, so "not even json" still starts an update on the "default"
// package. The agent's requests arrive in call order, and liveObjects being 0 at the end shows
// each callback released its agent.
TEST_F(UpdateModuleTest, PersonalizeAndRunUpdateReachTheAgent) {
    EXPECT_EQ(MODULE_STATUS_SUCCESS, module->CallbackPersonalize(message(L"Core.Update.Personalize",
                                                                         L"{\"products\":[\"A\",\"B\"]}")));
    EXPECT_TRUE(
        log.has(LOG_NORMAL, L"Tarsel::UpdateModuleImp::CallbackPersonalize", L"Success calling Personalize"));
    EXPECT_EQ(MODULE_STATUS_SUCCESS,
              module->CallbackRunUpdate(message(L"Core.Update.RunUpdate", L"not even json")));
    EXPECT_TRUE(log.has(LOG_NORMAL, L"Tarsel::UpdateModuleImp::CallbackRunUpdate",
                        L"Successful call of 'Run Update'"));
    const auto requests = agent.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(L"Install", requests[0].method);
    EXPECT_EQ(L"A;B;", requests[0].appIdList);
    EXPECT_EQ(L"StartUpdate", requests[1].method);
    EXPECT_EQ(L"default", requests[1].package);

    agent.script(L"Install", S_FALSE);
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL,
              module->CallbackPersonalize(message(L"Core.Update.Personalize", L"{\"products\":[\"A\"]}")));
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::UpdateModuleImp::CallbackPersonalize", L"Error personalizing"));
    agent.script(L"StartUpdate", E_FAIL);
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, module->CallbackRunUpdate(message(L"Core.Update.RunUpdate")));
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::UpdateModuleImp::CallbackRunUpdate", L"Error Starting Update"));
    EXPECT_EQ(0, agent.liveObjects());
}

// A failure to get the class object surfaces through the same creation error as a failed
// CreateInstance.
TEST_F(UpdateModuleTest, AnAgentThatCannotBeMadeFailsTheRequest) {
    agent.script(L"ClassObject", E_FAIL);
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, module->CallbackRunUpdate(message(L"Core.Update.RunUpdate")));
    EXPECT_TRUE(log.mentions(L"Failed to create IID_IVlUpdateAgent instance"));
}

// The container has no VlUpdateAgentHandle registration, so the module cannot obtain its agent
// client and fails with its own error line.
TEST_F(UpdateModuleTest, AMissingAgentRegistrationFailsTheRequest) {
    auto container = std::make_shared<Plinth::IOCContainer>();  // no agent client registered
    UpdateModuleImp bare(container);
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, bare.CallbackRunUpdate(message(L"Core.Update.RunUpdate")));
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::UpdateModuleImp::CallbackRunUpdate",
                        L"Error: Unable to create VlUpdateAgent interface"));
}

// The unparsable "x2" throws out of CallbackRefreshState, and guarded turns the throw into
// MODULE_STATUS_UNKNOWN_EXCEPTION. The thread left COM anyway, so CoInitializeEx returns S_OK as a
// first entry, and the agent object was released.
TEST_F(UpdateModuleTest, AMalformedStoredSettingEndsTheRequestWithoutLeftovers) {
    agent.setProperty(L"default", L"autochk", L"x2");
    const ModuleStatus status =
        guarded([&] { return module->CallbackRefreshState(message(L"Core.Update.RefreshState")); });
    EXPECT_EQ(MODULE_STATUS_UNKNOWN_EXCEPTION, status);
    EXPECT_EQ(0, agent.liveObjects()) << "the agent object was released";
    // The thread left its apartment: entering one now is a first entry.
    EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    CoUninitialize();

    // Through the bus the request ends as well, and the module keeps serving.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, module->initialize());
    // Delivered through the bus, the throwing request publishes nothing within 500 ms, and once
    // the stored value is readable the next request publishes normally.
    send(L"Core.Update.RefreshState");
    Sleep(500);
    EXPECT_TRUE(watcher->seen().empty());
    agent.setProperty(L"default", L"autochk", L"1");
    send(L"Core.Update.RefreshState");
    const auto seen = watcher->waitFor(1);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(L"{\"state\":\"on\",\"option\":1,\"error\":false}", seen[0].payload);
    EXPECT_EQ(0, agent.liveObjects());
}

// The test enters a single-threaded apartment first, so the module's own COM init gets
// RPC_E_CHANGED_MODE, logs a warning and still calls the agent. It does not leave the test's
// apartment: re-entry returns S_FALSE, and the two CoUninitialize calls balance the test's two
// entries.
TEST_F(UpdateModuleTest, AThreadInAnotherApartmentKeepsIt) {
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, module->CallbackRunUpdate(message(L"Core.Update.RunUpdate")));
    EXPECT_TRUE(log.has(LOG_WARNING, L"Tarsel::UpdateModuleImp::CallbackRunUpdate",
                        L"COM init returned RPC_E_CHANGED_MODE"));
    EXPECT_EQ(1u, agent.requests().size()) << "the agent was called anyway";
    // Still in the apartment this test entered: a second entry only adds a reference.
    EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    CoUninitialize();
    CoUninitialize();
}

// A null container is enough here because subscribing needs no agent; the RecordingBus shows the
// six topics subscribed in this order, each confirmed by a log line.
TEST_F(UpdateModuleTest, InitializeSubscribesTheSixTopicsInOrder) {
    auto recording = std::make_shared<testsupport::RecordingBus>();
    UpdateModuleImp bare(nullptr);
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              bare.baseInitialize(L"UpdateModule", L"", {},
                                  std::make_shared<internal::ModuleManagerShim>(&unloads, &countUnload),
                                  recording));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, bare.initialize());
    const wchar_t* order[] = {L"Core.Update.RefreshState",   L"Core.Update.ChangeState",
                              L"Core.Update.Personalize",    L"Core.Update.RunUpdate",
                              L"Core.Update.UpdateProgress", L"Core.Update.RefreshUpdateProgress"};
    ASSERT_EQ(6u, recording->calls.size());
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ("subscribe", recording->calls[i].operation);
        EXPECT_EQ(order[i], recording->calls[i].first);
        EXPECT_TRUE(log.has(LOG_NORMAL, L"Tarsel::UpdateModuleImp::initialize",
                            std::wstring(L"Subscribed to '") + order[i] + L"' successfully"));
    }
}

// failAtCall is zero-based, so the third subscribe (Personalize) fails. initialize stops there and
// returns the bus status, logged in hex, so only three calls are recorded.
TEST_F(UpdateModuleTest, ARefusedSubscriptionStopsInitialisation) {
    auto recording = std::make_shared<testsupport::RecordingBus>();
    recording->failAtCall = 2;
    recording->result = MODULE_STATUS_NOT_FOUND;
    UpdateModuleImp bare(nullptr);
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              bare.baseInitialize(L"UpdateModule", L"", {},
                                  std::make_shared<internal::ModuleManagerShim>(&unloads, &countUnload),
                                  recording));
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, bare.initialize());
    EXPECT_EQ(3u, recording->calls.size()) << "the last three are never attempted";
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::UpdateModuleImp::initialize",
                        L"Subscription to 'Core.Update.Personalize' failed. Status: 0x8000000A"));
}

// Unsubscribing visits the topics in an order different from subscribing. A failure at the first
// call (ChangeState) does not stop the rest: all six are attempted, and the result is
// UNSUCCESSFUL, not the bus status.
TEST_F(UpdateModuleTest, UninitializeAttemptsAllSixInItsOrder) {
    auto recording = std::make_shared<testsupport::RecordingBus>();
    recording->failAtCall = 0;
    recording->result = MODULE_STATUS_NOT_FOUND;
    UpdateModuleImp bare(nullptr);
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              bare.baseInitialize(L"UpdateModule", L"", {},
                                  std::make_shared<internal::ModuleManagerShim>(&unloads, &countUnload),
                                  recording));
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, bare.uninitialize());
    const wchar_t* order[] = {
        L"Core.Update.ChangeState", L"Core.Update.RefreshState", L"Core.Update.RefreshUpdateProgress",
        L"Core.Update.Personalize", L"Core.Update.RunUpdate",    L"Core.Update.UpdateProgress"};
    ASSERT_EQ(6u, recording->calls.size());
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ("unsubscribe", recording->calls[i].operation);
        EXPECT_EQ(order[i], recording->calls[i].first);
    }
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::UpdateModuleImp::uninitialize",
                        L"Unsubscription to 'Core.Update.ChangeState' failed. Status: 0x8000000A"));
    EXPECT_TRUE(log.has(LOG_NORMAL, L"Tarsel::UpdateModuleImp::uninitialize",
                        L"Unsubscribed to 'Core.Update.UpdateProgress' successfully"));
}

// After a request delivered through the bus, HandleUnload asks the host once (polled for up to 2
// s) and logs status 0.
TEST_F(UpdateModuleTest, EachRequestAsksToUnloadUnlessAnUpdateRuns) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, module->initialize());
    send(L"Core.Update.RunUpdate");
    for (int i = 0; i < 100 && unloads.calls.load() < 1; ++i) {
        Sleep(20);
    }
    EXPECT_EQ(1, unloads.calls.load());
    EXPECT_TRUE(
        log.has(LOG_INFORMATION, L"Tarsel::UpdateModuleImp::HandleUnload", L"Unloading module status: 0"));

    // A running update keeps the module loaded: the progress report and the next request.
    EXPECT_EQ(MODULE_STATUS_SUCCESS,
              module->HandleUnload(module->CallbackUpdateProgress(
                  message(kProgress, L"{\"timestamp\":5,\"status\":\"running\"}", L"UpdateMsgrBridge"))));
    EXPECT_TRUE(module->keepLoaded());
    EXPECT_EQ(MODULE_STATUS_SUCCESS,
              module->HandleUnload(module->CallbackRunUpdate(message(L"Core.Update.RunUpdate"))));
    EXPECT_EQ(1, unloads.calls.load());

    // A finished update lets the next request unload it.
    module->CallbackUpdateProgress(
        message(kProgress, L"{\"timestamp\":6,\"status\":\"done\"}", L"UpdateMsgrBridge"));
    EXPECT_FALSE(module->keepLoaded());
    EXPECT_EQ(MODULE_STATUS_SUCCESS,
              module->HandleUnload(module->CallbackRunUpdate(message(L"Core.Update.RunUpdate"))));
    EXPECT_EQ(2, unloads.calls.load());

    // A host that refuses: its status replaces the request's.
    unloads.answer = MODULE_STATUS_INVALID_STATE;
    // When the host refuses, its status replaces the request's status and is logged by name.
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, module->HandleUnload(MODULE_STATUS_SUCCESS));
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::UpdateModuleImp::HandleUnload",
                        L"Unloading module error: MODULE_STATUS_INVALID_STATE"));
}

// The sender must match "UpdateMsgrBridge" exactly: different case, an empty name or an extra
// suffix are all ignored with SUCCESS, leaving keepLoaded and the timestamp untouched, and the
// sender is named in the log.
TEST_F(UpdateModuleTest, ProgressReportsFromOtherSendersAreNotProcessed) {
    for (const wchar_t* sender : {L"updatemsgrbridge", L"", L"UpdateMsgrBridge2"}) {
        log.clear();
        EXPECT_EQ(MODULE_STATUS_SUCCESS, module->CallbackUpdateProgress(message(
                                             kProgress, L"{\"timestamp\":9,\"status\":\"done\"}", sender)));
        EXPECT_TRUE(module->keepLoaded());
        EXPECT_EQ(0u, module->lastProgressTimestamp());
    }
    EXPECT_TRUE(log.has(
        LOG_INFORMATION, L"Tarsel::UpdateModuleImp::CallbackUpdateProgress",
        L"Upgrade progress message received from UpdateMsgrBridge2. This message will not be processed."));
}

// start() seeds the cache first. A report replaces the cached text only when its timestamp is
// newer, and then verbatim, whitespace included. Every accepted report's status still sets
// keepLoaded: "running" and "started" keep the module loaded, while "done" or a missing status let
// it unload.
TEST_F(UpdateModuleTest, TheProgressCacheMovesForwardOnly) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, module->start());
    const auto report = [&](const std::wstring& payload) {
        return module->CallbackUpdateProgress(message(kProgress, payload, L"UpdateMsgrBridge"));
    };
    EXPECT_EQ(MODULE_STATUS_SUCCESS, report(L"{\"timestamp\":10,\"status\":\"running\",\"percent\":1}"));
    EXPECT_EQ(L"{\"timestamp\":10,\"status\":\"running\",\"percent\":1}", module->progressText());
    // Equal: the text stays, the status still decides.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, report(L"{\"timestamp\":10,\"status\":\"done\"}"));
    EXPECT_EQ(L"{\"timestamp\":10,\"status\":\"running\",\"percent\":1}", module->progressText());
    EXPECT_FALSE(module->keepLoaded());
    // Older: unchanged.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, report(L"{\"timestamp\":3,\"status\":\"started\"}"));
    EXPECT_EQ(10u, module->lastProgressTimestamp());
    EXPECT_TRUE(module->keepLoaded());
    // Newer: kept exactly as received.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, report(L"{ \"timestamp\" : 11 }"));
    EXPECT_EQ(L"{ \"timestamp\" : 11 }", module->progressText());
    EXPECT_FALSE(module->keepLoaded()) << "no status lets it unload";

    // The stored results replace the cache when newer or equal.
    settings->properties[L"Core.Update.UpdateResults"] = L"{\"timestamp\":11,\"code\":0}";
    EXPECT_EQ(MODULE_STATUS_SUCCESS, module->onPropertyUpdateResults(L"Core.Update.UpdateResults"));
    EXPECT_EQ(L"{\"timestamp\":11,\"status\":\"no_action\"}", module->progressText());
    settings->properties[L"Core.Update.UpdateResults"] = L"{\"timestamp\":4}";
    EXPECT_EQ(MODULE_STATUS_SUCCESS, module->onPropertyUpdateResults(L"Core.Update.UpdateResults"));
    EXPECT_EQ(11u, module->lastProgressTimestamp());
}

// Each case first sends a "done" report at timestamp 1 so keepLoaded is clear. A timestamp that is
// negative, fractional or a string is refused with INVALID_PARAMETER, and unparsable JSON with
// UNSUCCESSFUL; after each refusal keepLoaded is set again.
TEST_F(UpdateModuleTest, BadProgressReportsAreRefused) {
    struct Case {
        const wchar_t* payload;
        ModuleStatus status;
        const wchar_t* line;
    };
    const Case cases[] = {
        {L"{\"timestamp\":-1}", MODULE_STATUS_INVALID_PARAMETER,
         L"Error getting the right value for timestamp"},
        {L"{\"timestamp\":1.5}", MODULE_STATUS_INVALID_PARAMETER,
         L"Error getting the right value for timestamp"},
        {L"{\"timestamp\":\"7\"}", MODULE_STATUS_INVALID_PARAMETER,
         L"Error getting the right value for timestamp"},
        {L"{\"timestamp\":", MODULE_STATUS_UNSUCCESSFUL, L"Error: parsing message for Update Progress"},
    };
    for (const Case& c : cases) {
        log.clear();
        module->CallbackUpdateProgress(
            message(kProgress, L"{\"timestamp\":1,\"status\":\"done\"}", L"UpdateMsgrBridge"));
        EXPECT_EQ(c.status,
                  module->CallbackUpdateProgress(message(kProgress, c.payload, L"UpdateMsgrBridge")));
        EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::UpdateModuleImp::CallbackUpdateProgress", c.line));
        EXPECT_TRUE(module->keepLoaded()) << "a refused report leaves the module loaded";
    }
}

// start subscribes to exactly one settings name. With nothing stored it logs the missing property
// and falls back to a no_action default at timestamp 0.
TEST_F(UpdateModuleTest, StartWithoutStoredResultsSetsTheDefault) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, module->start());
    ASSERT_EQ(1u, settings->subscribedNames.size());
    EXPECT_EQ(L"Core.Update.UpdateResults", settings->subscribedNames[0]);
    EXPECT_EQ(L"{\"timestamp\":0,\"status\":\"no_action\"}", module->progressText());
    EXPECT_EQ(0u, module->lastProgressTimestamp());
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::UpdateModuleImp::onPropertyUpdateResults",
                        L"Error: failed to retrieve property 'Core.Update.UpdateResults' value."));
    EXPECT_TRUE(
        log.has(LOG_NORMAL, L"Tarsel::UpdateModuleImp::start",
                L"It was not possible to get the initial Update Results. Setting initial default value"));

    // Refresh stamps the default with the current time, each time anew.
    const std::uint64_t before = nowMs();
    EXPECT_EQ(MODULE_STATUS_SUCCESS,
              module->CallbackRefreshUpdateProgress(message(L"Core.Update.RefreshUpdateProgress")));
    auto seen = watcher->waitFor(1);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(kProgress, seen[0].name);
    EXPECT_EQ(L"UpdateModule", seen[0].sender);
    JSONParser published;
    ASSERT_TRUE(published.parse(seen[0].payload));
    std::uint64_t stamp = 0;
    ASSERT_TRUE(published.getUint64(L"timestamp", stamp));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, nowMs());
    EXPECT_EQ(0u, seen[0].payload.find(L"{\"status\":\"no_action\",\"timestamp\":"))
        << testsupport::narrow(seen[0].payload);
    EXPECT_EQ(0u, module->lastProgressTimestamp());

    // Waits so the second refresh lands in a later millisecond and its stamp must differ.
    Sleep(20);
    EXPECT_EQ(MODULE_STATUS_SUCCESS,
              module->CallbackRefreshUpdateProgress(message(L"Core.Update.RefreshUpdateProgress")));
    seen = watcher->waitFor(2);
    ASSERT_EQ(2u, seen.size());
    EXPECT_NE(seen[0].payload, seen[1].payload) << "a second refresh stamps a new time";
}

// Stored results are read at start, and notifySet feeds later changes through
// onPropertyUpdateResults without any unload request. A refresh then publishes the cached text as
// it stands, timestamp 50, not a fresh time.
TEST_F(UpdateModuleTest, StartReadsTheStoredResultsAndFollowsThem) {
    settings->properties[L"Core.Update.UpdateResults"] = L"{\"timestamp\":42,\"errors\":[]}";
    ASSERT_EQ(MODULE_STATUS_SUCCESS, module->start());
    EXPECT_EQ(42u, module->lastProgressTimestamp());
    EXPECT_EQ(L"{\"timestamp\":42,\"status\":\"no_action\"}", module->progressText());

    settings->properties[L"Core.Update.UpdateResults"] = L"{\"timestamp\":50}";
    settings->notifySet(L"Core.Update.UpdateResults");
    EXPECT_EQ(50u, module->lastProgressTimestamp());
    EXPECT_EQ(0, unloads.calls.load()) << "settings notifications do not unload the module";

    EXPECT_EQ(MODULE_STATUS_SUCCESS,
              module->CallbackRefreshUpdateProgress(message(L"Core.Update.RefreshUpdateProgress")));
    const auto seen = watcher->waitFor(1);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(L"{\"timestamp\":50,\"status\":\"no_action\"}", seen[0].payload);
}

// A settings manager that refuses the subscription fails start; with no container there is no
// settings manager to subscribe to, and start fails with a different error line.
TEST_F(UpdateModuleTest, StartFailures) {
    settings->acceptSubscription = false;
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, module->start());
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::UpdateModuleImp::start", L"Error susbscribing for setting."));

    UpdateModuleImp withoutSettings(nullptr);
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, withoutSettings.start());
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::UpdateModuleImp::start", L"Error getting the settings Mgr"));
}

// Truncated JSON gives UNSUCCESSFUL. Valid JSON without "timestamp" gives INVALID_PARAMETER after
// the "Processing property" line.
TEST_F(UpdateModuleTest, UnreadableResultsAreReported) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, module->start());
    settings->properties[L"Core.Update.UpdateResults"] = L"{\"timestamp\":";
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, module->onPropertyUpdateResults(L"Core.Update.UpdateResults"));
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::UpdateModuleImp::onPropertyUpdateResults",
                        L"Error: parsing property 'Core.Update.UpdateResults' value."));
    settings->properties[L"Core.Update.UpdateResults"] = L"{\"time\":1}";
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, module->onPropertyUpdateResults(L"Core.Update.UpdateResults"));
    EXPECT_TRUE(log.has(LOG_NORMAL, L"Tarsel::UpdateModuleImp::onPropertyUpdateResults",
                        L"Processing property: Core.Update.UpdateResults"));
}

// Before start there is no cached progress, so a refresh fails, and the 200 ms wait shows nothing
// was published.
TEST_F(UpdateModuleTest, RefreshBeforeStartHasNothingToPublish) {
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL,
              module->CallbackRefreshUpdateProgress(message(L"Core.Update.RefreshUpdateProgress")));
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::UpdateModuleImp::CallbackRefreshUpdateProgress",
                        L"Error: parsing message for Refresh Update Progress"));
    Sleep(200);
    EXPECT_TRUE(watcher->seen().empty());
}

// Eight threads each publish six rounds of a progress report, RefreshState, RunUpdate and
// RefreshUpdateProgress. 8 × 6 = 48 of each refresh request makes 96 publications from the module,
// waited for up to 120 s, and 48 agent requests.
TEST_F(UpdateModuleTest, ConcurrentRequestsAndReportsThroughTheBus) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, module->initialize());
    ASSERT_EQ(MODULE_STATUS_SUCCESS, module->start());
    agent.setProperty(L"default", L"autochk", L"2");
    constexpr int kThreads = 8;
    constexpr int kRounds = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto client = bus.client();
            for (int i = 0; i < kRounds; ++i) {
                // Gives each thread and round a distinct stamp: t * 6 + i runs from 0 to 47, so
                // stamps span 1000 to 1047.
                const std::uint64_t stamp = 1000 + static_cast<std::uint64_t>(t * kRounds + i);
                // Rounds 0 and 3 report "running" and the rest "done", mixing both statuses across
                // threads.
                const wchar_t* status = (i % 3 == 0) ? L"running" : L"done";
                client->publish(
                    message(kProgress,
                            L"{\"timestamp\":" + std::to_wstring(stamp) + L",\"status\":\"" + status + L"\"}",
                            L"UpdateMsgrBridge"));
                client->publish(message(L"Core.Update.RefreshState"));
                client->publish(message(L"Core.Update.RunUpdate"));
                client->publish(message(L"Core.Update.RefreshUpdateProgress"));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Every RefreshState and RefreshUpdateProgress request publishes once.
    const std::size_t expected = 2u * kThreads * kRounds;
    const auto seen = watcher->waitForFrom(L"UpdateModule", expected, 120000);
    EXPECT_EQ(expected, seen.size());
    std::size_t states = 0;
    for (const auto& s : seen) {
        if (s.name == kState) {
            ++states;
            EXPECT_EQ(L"{\"state\":\"on\",\"option\":2,\"error\":false}", s.payload);
        }
    }
    EXPECT_EQ(expected / 2, states);
    for (int i = 0; i < 200 && agent.requests().size() < static_cast<std::size_t>(kThreads * kRounds); ++i) {
        Sleep(50);
    }
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kRounds), agent.requests().size())
        << "every RunUpdate reached the agent";

    // The newest report won, whatever the order of arrival.
    const std::uint64_t newest = 1000 + kThreads * kRounds - 1;
    EXPECT_EQ(newest, module->lastProgressTimestamp());
    JSONParser cached;
    ASSERT_TRUE(cached.parse(module->progressText()));
    std::uint64_t stamp = 0;
    ASSERT_TRUE(cached.getUint64(L"timestamp", stamp));
    EXPECT_EQ(newest, stamp);
    // A final report settles the flag.
    send(kProgress, L"{\"timestamp\":5000,\"status\":\"done\"}", L"UpdateMsgrBridge");
    for (int i = 0; i < 100 && module->lastProgressTimestamp() != 5000; ++i) {
        Sleep(20);
    }
    EXPECT_FALSE(module->keepLoaded());
    for (int i = 0; i < 100 && agent.liveObjects() != 0; ++i) {
        Sleep(20);
    }
    EXPECT_EQ(0, agent.liveObjects()) << "every agent object was released";
}

}  // namespace
}  // namespace Tarsel
