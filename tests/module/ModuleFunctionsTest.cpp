/*
 * These tests cover the exported function table that a host gets from CreateObject and uses to
 * create, initialise, run, message and destroy modules through opaque handles. SetUp swaps in a
 * counting module factory with internal::setModuleFactory, and TearDown destroys any module the
 * test made and then puts the previous factory back. The global Counters g records how often each
 * lifecycle step runs and can make the steps throw or the creation fail. The tests check handle
 * and argument checks, the logger group setup, the mapping of any exception to UNKNOWN_EXCEPTION,
 * and how module properties are copied.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Logging/LoggerSetup.h"
#include "module/BaseModule.h"
#include "module/Exports.h"
#include "module/ModuleException.h"
#include "module/ModuleFactory.h"
#include "module/ModuleFunctions.h"
#include "support/CapturingLog.h"

namespace Tarsel {
namespace {

using ETWLogging::LOG_ERROR;
using testsupport::LogCapture;

// These are the kinds of exception that step throws: a plain int, a standard exception, or a
// ModuleException.
enum class Throw { Nothing, Int, Standard, Module };

// A module whose steps count their calls and can be told to throw.
struct Counters {
    int created = 0;
    int destroyed = 0;
    int initialized = 0;
    int started = 0;
    int stopped = 0;
    int uninitialized = 0;
    Throw throwOnStep = Throw::Nothing;
    ModuleStatus createStatus = MODULE_STATUS_SUCCESS;
    bool plainModule = false;  // a Module that is not a BaseModule
};
// The factory takes plain function pointers with no context, so the modules report through this
// global. SetUp resets it before each test.
Counters g;

// The counter goes up before any throw, so a step that throws is still counted.
ModuleStatus step(int& counter) {
    ++counter;
    switch (g.throwOnStep) {
        case Throw::Int:
            throw 42;
        case Throw::Standard:
            throw std::runtime_error("step failed");
        case Throw::Module:
            throw ModuleException("step failed");
        case Throw::Nothing:
            break;
    }
    return MODULE_STATUS_SUCCESS;
}

class CountingModule final : public BaseModule {
  public:
    CountingModule() : BaseModule(nullptr) {}
    ~CountingModule() override { ++g.destroyed; }
    ModuleStatus initialize() override { return step(g.initialized); }
    ModuleStatus start() override { return step(g.started); }
    ModuleStatus stop() override { return step(g.stopped); }
    ModuleStatus uninitialize() override { return step(g.uninitialized); }
};

// Derives from Module but not from BaseModule. initialize returns PARTIAL_SUCCESS on success, so
// the test can see the module's own result come back through the table.
class PlainModule final : public Module {
  public:
    ~PlainModule() override { ++g.destroyed; }
    ModuleStatus initialize() override {
        return step(g.initialized) == 0 ? MODULE_STATUS_PARTIAL_SUCCESS : 1;
    }
    ModuleStatus start() override { return step(g.started); }
    ModuleStatus stop() override { return step(g.stopped); }
    ModuleStatus uninitialize() override { return step(g.uninitialized); }
};

// On failure, it returns before writing *module, which is what lets NewModule leave the caller's
// handle untouched.
ModuleStatus createCounting(Module** module) {
    if (g.createStatus != MODULE_STATUS_SUCCESS) {
        return g.createStatus;
    }
    ++g.created;
    if (g.plainModule) {
        *module = std::make_unique<PlainModule>().release();
    } else {
        *module = std::make_unique<CountingModule>().release();
    }
    return MODULE_STATUS_SUCCESS;
}

// The unique_ptr deletes the module through Module's virtual destructor, which counts the
// destruction in g.destroyed.
void destroyCounting(Module* module) {
    std::unique_ptr<Module> owned(module);
}

class ModuleFunctionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g = Counters();
        // The previous factory is kept so TearDown can restore it, leaving other tests unaffected.
        previous_ = internal::setModuleFactory({&createCounting, &destroyCounting});
    }
    // The module is destroyed while the counting factory is still installed, so destroyCounting
    // handles it.
    void TearDown() override {
        if (handle_ != nullptr) {
            table->DestroyModule(handle_);
        }
        internal::setModuleFactory(previous_);
    }
    // The handle is stored in handle_ so that TearDown frees it even when the test fails partway.
    ModuleHandle newModule(const wchar_t* name = L"UpdateModule") {
        EXPECT_EQ(MODULE_STATUS_SUCCESS, table->NewModule(&handle_, name));
        return handle_;
    }

    // CreateObject returns a table that lives for the whole program, so the fixture never releases
    // it.
    const ModuleFunctions* table = CreateObject();
    ModuleHandle handle_ = nullptr;
    LogCapture log;

  private:
    internal::ModuleFactory previous_{};
};

TEST_F(ModuleFunctionsTest, TableListsTheEightFunctionsInOrder) {
    EXPECT_EQ(table, CreateObject());
    EXPECT_EQ(&NewModule, table->NewModule);
    EXPECT_EQ(&DestroyModule, table->DestroyModule);
    EXPECT_EQ(&InitializeModule, table->InitializeModule);
    EXPECT_EQ(&StartModule, table->StartModule);
    EXPECT_EQ(&StopModule, table->StopModule);
    EXPECT_EQ(&UninitializeModule, table->UninitializeModule);
    EXPECT_EQ(&DirectMessage, table->DirectMessage);
    EXPECT_EQ(&InitializeModuleV2, table->InitializeModuleV2);
    // The number matches the string under the rule major*1000000 + minor*1000 + patch, so 2.1.0
    // gives 2001000.
    EXPECT_EQ(2001000u, GetVersionNum());
    EXPECT_STREQ("2.1.0", GetVersionStr());
    ReleaseObject();
    EXPECT_EQ(table, CreateObject()) << "the table is static";
}

// A null handle address is refused before the factory is called, so no module is created.
TEST_F(ModuleFunctionsTest, NewModuleRefusesANullHandleAddress) {
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, table->NewModule(nullptr, L"UpdateModule"));
    EXPECT_TRUE(log.has(LOG_ERROR, L"NewModule", L"Invalid handle address."));
    EXPECT_EQ(0, g.created);
}

// A null or empty name leaves the logger group that was set earlier. A real name becomes the
// group, with host and ETW app name unset, the current module handle recorded, and the mechanism
// override at 0.
TEST_F(ModuleFunctionsTest, NewModuleStoresTheNameAsLogGroupOnlyWhenGiven) {
    ETWLogging::SetLoggerSetup(nullptr, L"before", nullptr, nullptr, 0);
    for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L""}) {
        ModuleHandle handle = nullptr;
        ASSERT_EQ(MODULE_STATUS_SUCCESS, table->NewModule(&handle, name));
        EXPECT_EQ(L"before", ETWLogging::GetLoggerSetup().group.value());
        EXPECT_EQ(MODULE_STATUS_SUCCESS, table->DestroyModule(handle));
    }
    newModule(L"UpdateModule");
    const ETWLogging::LoggerSetup setup = ETWLogging::GetLoggerSetup();
    EXPECT_EQ(L"UpdateModule", setup.group.value());
    EXPECT_FALSE(setup.host.has_value());
    EXPECT_FALSE(setup.etwAppName.has_value());
    EXPECT_EQ(ETWLogging::CurrentModuleHandle(), setup.module);
    EXPECT_EQ(0u, setup.mechanismOverride);
}

// The handle keeps its earlier value when creation fails, so a caller cannot mistake it for a new
// module.
TEST_F(ModuleFunctionsTest, FailedCreationReturnsItsStatusAndWritesNoHandle) {
    g.createStatus = MODULE_STATUS_NO_MEMORY;
    ModuleHandle handle = reinterpret_cast<ModuleHandle>(0x1234);
    EXPECT_EQ(MODULE_STATUS_NO_MEMORY, table->NewModule(&handle, L"UpdateModule"));
    EXPECT_EQ(reinterpret_cast<ModuleHandle>(0x1234), handle);
}

TEST_F(ModuleFunctionsTest, DestroyModuleDestroysTheModuleOnce) {
    ModuleHandle handle = nullptr;
    ASSERT_EQ(MODULE_STATUS_SUCCESS, table->NewModule(&handle, L"UpdateModule"));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, table->DestroyModule(handle));
    EXPECT_EQ(1, g.created);
    EXPECT_EQ(1, g.destroyed);
}

// Only a null handle is refused. A holder whose module is null is still freed and reported as a
// success.
TEST_F(ModuleFunctionsTest, DestroyModuleChecksOnlyTheHandle) {
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, table->DestroyModule(nullptr));
    EXPECT_TRUE(log.has(LOG_ERROR, L"DestroyModule", L"Invalid handle."));
    // A holder without a module is still freed.
    auto holder = std::make_unique<ModuleHolder>([](Module* m) { destroyCounting(m); }, nullptr);
    EXPECT_EQ(MODULE_STATUS_SUCCESS, table->DestroyModule(holder.release()));
}

// Both a null handle and a holder with no module are refused by every entry point, each logging
// under its own name. No step of any module runs.
TEST_F(ModuleFunctionsTest, EveryFunctionRefusesAnInvalidHandle) {
    ModuleHolder empty([](Module*) {}, nullptr);
    for (ModuleHandle handle : {static_cast<ModuleHandle>(nullptr), static_cast<ModuleHandle>(&empty)}) {
        const wchar_t* names[] = {L"a"};
        const wchar_t* values[] = {L"b"};
        MessageBusHandle busHandle = nullptr;
        struct Case {
            const wchar_t* function;
            ModuleStatus status;
        };
        const Case cases[] = {
            {L"InitializeModule",
             table->InitializeModule(handle, L"m", L"l", 1, names, values, nullptr, nullptr)},
            {L"StartModule", table->StartModule(handle)},
            {L"StopModule", table->StopModule(handle)},
            {L"UninitializeModule", table->UninitializeModule(handle)},
            {L"DirectMessage", table->DirectMessage(handle, nullptr, L"n", L"s", L"p")},
            {L"InitializeModuleV2", table->InitializeModuleV2(handle, L"m", L"l", 1, names, values, nullptr,
                                                              nullptr, busHandle, nullptr)},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, c.status) << testsupport::narrow(c.function);
            EXPECT_TRUE(log.has(LOG_ERROR, c.function, L"Invalid handle."));
        }
        log.clear();
    }
    EXPECT_EQ(0, g.initialized + g.started + g.stopped + g.uninitialized);
}

TEST_F(ModuleFunctionsTest, LifeCycleStepsReachTheModule) {
    ModuleHandle handle = newModule();
    EXPECT_EQ(MODULE_STATUS_SUCCESS, table->StartModule(handle));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, table->StopModule(handle));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, table->UninitializeModule(handle));
    EXPECT_EQ(1, g.started);
    EXPECT_EQ(1, g.stopped);
    EXPECT_EQ(1, g.uninitialized);
}

// All three exception kinds come back as UNKNOWN_EXCEPTION from every lifecycle call, and the
// guard writes nothing to the log.
TEST_F(ModuleFunctionsTest, AnExceptionOfAnyTypeBecomesUnknownException) {
    ModuleHandle handle = newModule();
    for (const Throw kind : {Throw::Int, Throw::Standard, Throw::Module}) {
        g.throwOnStep = kind;
        EXPECT_EQ(MODULE_STATUS_UNKNOWN_EXCEPTION, table->StartModule(handle));
        EXPECT_EQ(MODULE_STATUS_UNKNOWN_EXCEPTION, table->StopModule(handle));
        EXPECT_EQ(MODULE_STATUS_UNKNOWN_EXCEPTION, table->UninitializeModule(handle));
    }
    EXPECT_TRUE(log.lines().empty()) << "the guard logs nothing:\n" << log.dump();
}

// Null bus arguments make building the bus fail, which both the V1 and the V2 initialisation
// report as UNKNOWN_EXCEPTION.
TEST_F(ModuleFunctionsTest, InitialisationWithoutAUsableBusEndsWithUnknownException) {
    ModuleHandle handle = newModule();
    EXPECT_EQ(MODULE_STATUS_UNKNOWN_EXCEPTION,
              table->InitializeModuleV2(handle, L"m", L"l", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr));
    EXPECT_EQ(MODULE_STATUS_UNKNOWN_EXCEPTION,
              table->InitializeModule(handle, L"m", L"l", 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, g.initialized) << "initialize is not called when the bus cannot be made";
}

// A count of 2 with a null second name, or a null names array with a count of 1, is refused as
// invalid properties before the module is initialised.
TEST_F(ModuleFunctionsTest, PropertyArraysThatCannotBeReadAreRefused) {
    ModuleHandle handle = newModule();
    const wchar_t* names[] = {L"a", nullptr};
    const wchar_t* values[] = {L"1", L"2"};
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER,
              table->InitializeModule(handle, L"m", L"l", 2, names, values, nullptr, nullptr));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER,
              table->InitializeModule(handle, L"m", L"l", 1, nullptr, values, nullptr, nullptr));
    EXPECT_TRUE(log.has(LOG_ERROR, L"InitializeModule", L"Invalid module properties."));
    EXPECT_EQ(0, g.initialized);
}

// The module's own PARTIAL_SUCCESS comes back, and DirectMessage returns SUCCESS for a module that
// has no BaseModule part.
TEST_F(ModuleFunctionsTest, AModuleThatIsNotABaseModuleSkipsTheBaseSteps) {
    g.plainModule = true;
    ModuleHandle handle = newModule();
    // No bus is made for it, so the host's bus arguments do not matter.
    EXPECT_EQ(MODULE_STATUS_PARTIAL_SUCCESS,
              table->InitializeModuleV2(handle, L"m", L"l", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr));
    EXPECT_EQ(1, g.initialized);
    EXPECT_EQ(MODULE_STATUS_SUCCESS, table->DirectMessage(handle, nullptr, L"n", L"s", L"p"));
}

// The counting module was never initialised, so it has no bus client. DirectMessage fails as
// INVALID_STATE even with a null sender and payload.
TEST_F(ModuleFunctionsTest, DirectMessageWithoutBusClientIsAnInvalidState) {
    ModuleHandle handle = newModule();
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, table->DirectMessage(handle, nullptr, L"n", nullptr, nullptr));
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::BaseModule::directMessage",
                        L"Failed to process direct message. Invalid message bus client."));
}

// Four pairs give three entries, because the second "a" is dropped and its first value 1 is kept.
// A count of 0 with null arrays succeeds and leaves the map empty.
TEST(ModuleProperties, RepeatedNamesKeepTheFirstValue) {
    const wchar_t* names[] = {L"a", L"b", L"a", L"A"};
    const wchar_t* values[] = {L"1", L"2", L"3", L"4"};
    ModuleProperties properties;
    ASSERT_TRUE(internal::copyModuleProperties(4, names, values, properties));
    EXPECT_EQ(3u, properties.size());
    EXPECT_EQ(L"1", properties.at(L"a"));
    EXPECT_EQ(L"4", properties.at(L"A")) << "names are compared case-sensitively";

    ModuleProperties empty;
    EXPECT_TRUE(internal::copyModuleProperties(0, nullptr, nullptr, empty));
    EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace Tarsel
