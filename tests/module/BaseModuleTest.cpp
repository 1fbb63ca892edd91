/*
 * These tests cover BaseModule: its container, what baseInitialize stores and registers, unloading
 * through the ModuleManagerShim callback, forwarding of bus operations, and directMessage refusing
 * to run without a bus client. The fixture builds the module without a container and supplies a
 * RecordingBus that logs every call. It also supplies an UnloadRecord, which recordUnload fills in
 * through the context pointer handed to the shim. Log output is checked with LogCapture.
 */
#include <gtest/gtest.h>

#include "message/Message.h"
#include "module/BaseModule.h"
#include "support/CapturingLog.h"
#include "support/RecordingBus.h"

namespace Tarsel {
namespace {

using ETWLogging::LOG_ERROR;
using testsupport::LogCapture;
using testsupport::RecordingBus;

// Each field holds what the last unload callback received. reserved starts at 99, so a forwarded 0
// can be seen. answer is the status the callback returns.
struct UnloadRecord {
    int calls = 0;
    void* context = nullptr;
    std::wstring name;
    std::uint32_t reserved = 99;
    ModuleStatus answer = MODULE_STATUS_SUCCESS;
};

// The shim calls this with the context it was built with, which here is the fixture's
// UnloadRecord.
ModuleStatus recordUnload(void* context, const wchar_t* name, std::uint32_t reserved) {
    auto* record = static_cast<UnloadRecord*>(context);
    ++record->calls;
    record->context = context;
    record->name = name;
    record->reserved = reserved;
    return record->answer;
}

class BaseModuleTest : public ::testing::Test {
  protected:
    // Every initialisation uses the name "UpdateModule", the label "Update" and one property a=1,
    // so the tests can check what was stored.
    ModuleStatus initialize(std::shared_ptr<internal::ModuleManagerShim> manager,
                            std::shared_ptr<MessageBus> messageBus) {
        return module.baseInitialize(L"UpdateModule", L"Update", {{L"a", L"1"}}, std::move(manager),
                                     std::move(messageBus));
    }
    // Each call makes a new shim whose context is &unload and whose callback is recordUnload.
    std::shared_ptr<internal::ModuleManagerShim> shim() {
        return std::make_shared<internal::ModuleManagerShim>(&unload, &recordUnload);
    }

    LogCapture log;
    UnloadRecord unload;
    // Built with a null container, so the module makes a container of its own.
    BaseModule module{nullptr};
    std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
};

TEST_F(BaseModuleTest, MakesItsOwnContainerWhenGivenNone) {
    ASSERT_NE(nullptr, module.container());
    auto container = std::make_shared<Plinth::IOCContainer>();
    BaseModule withContainer(container);
    EXPECT_EQ(container, withContainer.container());
}

// After success, the bus is kept by the module and is also registered in the container under the
// name "Unnamed registration", which is what resolve<MessageBus>() returns.
TEST_F(BaseModuleTest, StoresEverythingAndRegistersTheBus) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, initialize(shim(), bus));
    EXPECT_EQ(L"UpdateModule", module.moduleName());
    EXPECT_EQ(L"Update", module.moduleLabel());
    EXPECT_EQ(L"1", module.moduleProperties().at(L"a"));
    EXPECT_EQ(bus, module.messageBus());
    EXPECT_TRUE(module.container()->isRegistered<MessageBus>(L"Unnamed registration"));
    EXPECT_EQ(bus, module.container()->resolve<MessageBus>());

    // A second initialisation replaces the registration.
    auto second = std::make_shared<RecordingBus>();
    ASSERT_EQ(MODULE_STATUS_SUCCESS, initialize(shim(), second));
    EXPECT_EQ(second, module.container()->resolve<MessageBus>());
    // A use count of 1 means only this test still holds the first bus. Both the module's field and
    // the container's entry were replaced.
    EXPECT_EQ(1, bus.use_count()) << "neither the module nor the container holds the first bus";
}

// A null module manager is refused. The name is still stored, but the manager and the bus stay
// null and nothing is registered.
TEST_F(BaseModuleTest, RefusesAMissingModuleManager) {
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, initialize(nullptr, bus));
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::BaseModule::baseInitialize",
                        L"Invalid module manager object passed to base initialize."));
    EXPECT_EQ(L"UpdateModule", module.moduleName()) << "texts are stored before the checks";
    EXPECT_EQ(nullptr, module.moduleManager());
    EXPECT_EQ(nullptr, module.messageBus());
    EXPECT_FALSE(module.container()->isRegistered<MessageBus>());
}

// The manager is stored before the bus is checked, so a null bus leaves the manager set and the
// bus null.
TEST_F(BaseModuleTest, RefusesAMissingBusButKeepsTheModuleManager) {
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, initialize(shim(), nullptr));
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::BaseModule::baseInitialize",
                        L"Invalid message bus object passed to base initialize."));
    EXPECT_NE(nullptr, module.moduleManager());
    EXPECT_EQ(nullptr, module.messageBus());
}

// With no manager, unload logs an error but still returns SUCCESS.
TEST_F(BaseModuleTest, UnloadWithoutModuleManagerIsLoggedAndReportedAsSuccess) {
    EXPECT_EQ(MODULE_STATUS_SUCCESS, module.unload());
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::BaseModule::unload", L"Failed to unload module due to nullptr"));
}

// The host callback gets the shim's context, the stored module name and a reserved value of 0. A
// successful unload writes no log line.
TEST_F(BaseModuleTest, UnloadCallsTheHostWithTheModuleName) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, initialize(shim(), bus));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, module.unload());
    EXPECT_EQ(1, unload.calls);
    EXPECT_EQ(&unload, unload.context);
    EXPECT_EQ(L"UpdateModule", unload.name);
    EXPECT_EQ(0u, unload.reserved);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// The host's failing status is passed back unchanged and logged as an unsigned decimal number.
TEST_F(BaseModuleTest, UnloadRefusedByTheHostReturnsAndLogsItsStatus) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, initialize(shim(), bus));
    unload.answer = MODULE_STATUS_UNSUCCESSFUL;
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, module.unload());
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::BaseModule::unload",
                        L"Failed to unload module. Error code: 2147483650."));
}

// A shim without a callback makes unload return INVALID_STATE instead of calling through a null
// pointer.
TEST_F(BaseModuleTest, ModuleManagerWithoutCallbackRefusesInsteadOfCrashing) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              initialize(std::make_shared<internal::ModuleManagerShim>(nullptr, nullptr), bus));
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, module.unload());
}

// The RecordingBus answers every call with TIMEOUT, so each forwarded call must return the bus's
// result unchanged.
TEST_F(BaseModuleTest, BusOperationsAreForwardedUnchanged) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, initialize(shim(), bus));
    bus->result = MODULE_STATUS_TIMEOUT;
    const auto message = createMessage(L"n", L"s", L"p");
    std::shared_ptr<Reply> reply;
    const MessageHandler handler = [](std::shared_ptr<Message>) { return MODULE_STATUS_SUCCESS; };
    const std::uint64_t timeout = 1234;

    // A braced list evaluates its elements in order, left to right, so bus->calls[i] lines up with
    // results[i] and with expected[i].
    const ModuleStatus results[] = {
        module.publish(message),
        module.publish2(message),
        module.request(message, ReplyHandler(), timeout),
        module.request(message, reply, timeout),
        module.request2(message, ReplyHandler(), timeout),
        module.request2(message, reply, timeout),
        module.subscribe(L"name", L"alias", handler),
        module.subscribe(L"name", handler),
        module.subscribeSession(L"name", L"alias", handler),
        module.subscribeSession(L"name", handler),
        module.subscribeFilter(L"pat.*", L"alias", handler),
        module.subscribeFilter(L"pat.*", handler),
        module.subscribeFilterSession(L"pat.*", L"alias", handler),
        module.subscribeFilterSession(L"pat.*", handler),
        module.unsubscribe(L"alias"),
    };
    for (const ModuleStatus result : results) {
        EXPECT_EQ(MODULE_STATUS_TIMEOUT, result);
    }
    // The operations that send a message record an empty first text. The subscribe forms record
    // the name or pattern, and unsubscribe records the alias.
    const std::vector<std::pair<std::string, std::wstring>> expected = {
        {"publish", L""},
        {"publish2", L""},
        {"request(handler)", L""},
        {"request(reply)", L""},
        {"request2(handler)", L""},
        {"request2(reply)", L""},
        {"subscribe", L"name"},
        {"subscribe", L"name"},
        {"subscribeSession", L"name"},
        {"subscribeSession", L"name"},
        {"subscribeFilter", L"pat.*"},
        {"subscribeFilter", L"pat.*"},
        {"subscribeFilterSession", L"pat.*"},
        {"subscribeFilterSession", L"pat.*"},
        {"unsubscribe", L"alias"},
    };
    ASSERT_EQ(expected.size(), bus->calls.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, bus->calls[i].operation) << i;
        EXPECT_EQ(expected[i].second, bus->calls[i].first) << i;
    }
    // The first six calls are the publish and request forms, each carrying the same message
    // pointer. Calls 2 to 5 are the request forms, which also carry the timeout.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(message.get(), bus->calls[i].message) << i;
    }
    for (std::size_t i = 2; i < 6; ++i) {
        EXPECT_EQ(1234u, bus->calls[i].timeoutMs) << i;
    }
    EXPECT_EQ(L"alias", bus->calls[6].second);
    EXPECT_EQ(L"", bus->calls[7].second) << "the short form is forwarded as the short form";
}

// Before initialisation there is no bus, so forwarding returns INVALID_STATE.
TEST_F(BaseModuleTest, BusOperationsBeforeInitialisationReportInvalidState) {
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, module.publish(createMessage(L"n", L"", L"")));
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, module.unsubscribe(L"x"));
}

// directMessage needs a bus client. A RecordingBus is not one, so the call is refused even after
// initialisation and never reaches the bus.
TEST_F(BaseModuleTest, DirectMessageWithoutABusClientIsAnInvalidState) {
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, module.directMessage(createMessage(L"n", L"", L"")));
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::BaseModule::directMessage",
                        L"Failed to process direct message. Invalid message bus client."));
    // A bus that is not the bus client cannot deliver locally either.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, initialize(shim(), bus));
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, module.directMessage(createMessage(L"n", L"", L"")));
    EXPECT_TRUE(bus->calls.empty());
}

}  // namespace
}  // namespace Tarsel
