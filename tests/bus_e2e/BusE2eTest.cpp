/*
 * Loads the update module library and the bus library side by side and checks that the module
 * table works with a bus connection the host opened itself. SetUp fetches each library's factory,
 * asks the bus factory for the table that matches the module's version number, and opens one
 * connection that TearDown releases. The tests pass that connection and table to the module. They
 * check its null-handle refusals and a full create, initialize, uninitialize and destroy cycle,
 * and confirm that a second connection hears what the first one publishes.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

#include "bus/MessageBusApi.h"
#include "message/MessageHeader.h"
#include "module/ModuleApi.h"

using Tarsel::ModuleStatus;

namespace {

constexpr ModuleStatus kSuccess = 0;
constexpr ModuleStatus kNotImplemented = 0x80000004;
constexpr ModuleStatus kInvalidParameter = 0x80000008;

// Owns one loaded library for the fixture's lifetime. Copying is deleted so that FreeLibrary runs
// at most once per LoadLibraryW. A failed load leaves module_ null, and SetUp asserts on that
// before any lookup.
class Library {
  public:
    explicit Library(const wchar_t* name) : module_(LoadLibraryW(name)) {}
    ~Library() {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // Casts the export to the requested function type. A missing name gives a null pointer, which
    // SetUp checks before anything is called.
    template <class Fn>
    Fn get(const char* name) const {
        return reinterpret_cast<Fn>(GetProcAddress(module_, name));
    }
    HMODULE module() const { return module_; }

  private:
    HMODULE module_;
};

// Unload callback handed to the module's initializers. It accepts every request and acts on none,
// so an unload the module asks for cannot disturb the test.
ModuleStatus acceptUnload(void*, const wchar_t*, std::uint32_t) {
    return kSuccess;
}

class BusE2eTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(nullptr, updateModule.module());
        ASSERT_NE(nullptr, switchyard.module());
        auto moduleCreate = updateModule.get<ModuleCreateObjectFn>("CreateObject");
        auto moduleVersion = updateModule.get<ModuleGetVersionNumFn>("GetVersionNum");
        auto busCreate = switchyard.get<BusCreateObjectFn>("CreateObject");
        ASSERT_TRUE(moduleCreate && moduleVersion && busCreate);
        module = moduleCreate();
        // The host asks the bus for the version the module binds with.
        bus = busCreate(moduleVersion());
        ASSERT_NE(nullptr, module);
        ASSERT_NE(nullptr, bus);
        ASSERT_EQ(kSuccess, bus->Create(&busHandle));
    }
    void TearDown() override {
        if (busHandle != nullptr) {
            EXPECT_EQ(kSuccess, bus->Release(busHandle));
        }
    }

    Library updateModule{L"UpdateModule.dll"};
    Library switchyard{L"Switchyard.dll"};
    const ModuleFunctions* module = nullptr;
    const MessageBusFunctions* bus = nullptr;
    MessageBusHandle busHandle = nullptr;
};

}  // namespace

TEST_F(BusE2eTest, ModuleFunctionsRefuseMissingHandlesWithTheHostsBus) {
    Tarsel::MessageHeader header;
    std::memset(&header, 0, sizeof(header));
    // Zeroed, then given version 2, so the header is well formed and the DirectMessage call below
    // has its null handle as the only bad argument.
    header.version = 2;
    // The bus handle and table are real here, so the null module handle is the only invalid input
    // and must still be refused.
    EXPECT_EQ(kInvalidParameter, module->InitializeModuleV2(nullptr, L"UpdateModule", L"Update", 0, nullptr,
                                                            nullptr, nullptr, &acceptUnload, busHandle, bus));
    EXPECT_EQ(kInvalidParameter, module->InitializeModule(nullptr, L"UpdateModule", L"Update", 0, nullptr,
                                                          nullptr, nullptr, &acceptUnload));
    EXPECT_EQ(kInvalidParameter,
              module->DirectMessage(nullptr, &header, L"Core.Update.RefreshState", L"", L"{}"));
    EXPECT_EQ(kInvalidParameter, module->StartModule(nullptr));
    EXPECT_EQ(kInvalidParameter, module->UninitializeModule(nullptr));
    EXPECT_EQ(kInvalidParameter, module->DestroyModule(nullptr));
    EXPECT_EQ(kInvalidParameter, module->NewModule(nullptr, L"UpdateModule"));
}

TEST_F(BusE2eTest, ModuleLifeCycleOverTheHostsBus) {
    // Preset to a non-null marker so the not-implemented branch can tell that NewModule left the
    // handle alone rather than writing null into it.
    ModuleHandle handle = reinterpret_cast<ModuleHandle>(0x1234);
    const ModuleStatus created = module->NewModule(&handle, L"UpdateModule");
    if (created == kNotImplemented) {
        // A build without the update module: nothing is created and the handle stays unwritten.
        EXPECT_EQ(reinterpret_cast<ModuleHandle>(0x1234), handle);
        return;
    }
    ASSERT_EQ(kSuccess, created);
    // The host's own bus: the module builds its client over the handle and table.
    EXPECT_EQ(kSuccess, module->InitializeModuleV2(handle, L"UpdateModule", L"Update", 0, nullptr, nullptr,
                                                   nullptr, &acceptUnload, busHandle, bus));
    EXPECT_EQ(kSuccess, module->UninitializeModule(handle));
    EXPECT_EQ(kSuccess, module->DestroyModule(handle));
}

TEST_F(BusE2eTest, HostConnectionCarriesMessagesBetweenConnections) {
    // What a module's client relies on: a second connection hears the host's publish.
    MessageBusHandle other = nullptr;
    ASSERT_EQ(kSuccess, bus->Create(&other));
    // The count may be changed on another thread while this thread reads it in the wait loop,
    // hence a volatile LONG updated with InterlockedIncrement.
    struct Inbox {
        volatile LONG count = 0;
    } inbox;
    // The lambda captures nothing, so it converts to the plain SubscriptionCallback pointer; the
    // Inbox address reaches it as the context argument.
    const SubscriptionCallback onMessage = [](void* context, const Tarsel::MessageHeader*, const wchar_t*,
                                              const wchar_t*, const wchar_t*) -> ModuleStatus {
        InterlockedIncrement(&static_cast<Inbox*>(context)->count);
        return 0;
    };
    // A zero return counts as a failed subscription.
    ASSERT_NE(0u, bus->Subscribe(other, &inbox, onMessage, L"Core.Update.State"));
    Tarsel::MessageHeader header;
    std::memset(&header, 0, sizeof(header));
    header.version = 2;
    ASSERT_EQ(kSuccess, bus->Publish(busHandle, &header, L"Core.Update.State", L"Host", L"{}"));
    // Polls up to 500 times at 10 ms, about 5 s in all, and stops as soon as the first delivery is
    // counted.
    for (int i = 0; i < 500 && inbox.count == 0; ++i) {
        Sleep(10);
    }
    // Expects exactly one delivery, not at least one: a duplicate that arrives before this check
    // also fails.
    EXPECT_EQ(1, inbox.count);
    EXPECT_EQ(kSuccess, bus->Release(other));
}
