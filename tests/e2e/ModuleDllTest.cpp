/*
 * Checks the update module library from outside, through its exported functions only. The fixture
 * loads the library for each test and stops the test in SetUp if the library or an export is
 * missing. The tests compare the table and version exports with the file's version resource and
 * pass null handles to every entry. They also run one create, start, stop and destroy on a real
 * instance, and load and unload the library several times.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/ModuleDll.h"
#include "module/ModuleStatus.h"

namespace {

using namespace Tarsel;

class ModuleDllTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dll.loaded()) << "UpdateModule.dll or one of its exports is missing";
    }
    e2e::ModuleDll dll{L"UpdateModule.dll"};
};

TEST_F(ModuleDllTest, ExportsTheTableAndTheVersion) {
    const ModuleFunctions* table = dll.createObject();
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(table, dll.createObject()) << "the same table on every call";
    // After releaseObject, the next createObject must still return the same table address.
    dll.releaseObject();
    EXPECT_EQ(table, dll.createObject());

    const void* entries[] = {reinterpret_cast<const void*>(table->NewModule),
                             reinterpret_cast<const void*>(table->DestroyModule),
                             reinterpret_cast<const void*>(table->InitializeModule),
                             reinterpret_cast<const void*>(table->StartModule),
                             reinterpret_cast<const void*>(table->StopModule),
                             reinterpret_cast<const void*>(table->UninitializeModule),
                             reinterpret_cast<const void*>(table->DirectMessage),
                             reinterpret_cast<const void*>(table->InitializeModuleV2)};
    // Eight entries that form a set of size 8 means no two slots hold the same function; a count
    // of 0 for nullptr means no slot is empty.
    std::set<const void*> distinct(std::begin(entries), std::end(entries));
    EXPECT_EQ(8u, distinct.size());
    EXPECT_EQ(0u, distinct.count(nullptr));

    EXPECT_EQ(2001000u, dll.getVersionNum());
    EXPECT_STREQ("2.1.0", dll.getVersionStr());
}

TEST_F(ModuleDllTest, CarriesTheVersionResource) {
    wchar_t path[MAX_PATH] = {};
    ASSERT_NE(0u, GetModuleFileNameW(dll.handle(), path, MAX_PATH));
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_NE(0u, size);
    std::vector<unsigned char> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, data.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    // L"\\" names the root block, whose value is the fixed VS_FIXEDFILEINFO record.
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
    EXPECT_EQ(MAKELONG(1, 2), fixed->dwFileVersionMS);
    EXPECT_EQ(0u, fixed->dwFileVersionLS);
    EXPECT_EQ(MAKELONG(1, 2), fixed->dwProductVersionMS);
    EXPECT_EQ(0u, fixed->dwProductVersionLS);
    wchar_t* text = nullptr;
    UINT textLength = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                               reinterpret_cast<void**>(&text), &textLength));
    EXPECT_STREQ(L"2.1.0.0", text);
}

TEST_F(ModuleDllTest, RefusesInvalidHandlesWithoutCrashing) {
    const ModuleFunctions* t = dll.createObject();
    // NewModule must refuse a null output pointer even when the name is valid; every other entry
    // is called with a null handle.
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, t->NewModule(nullptr, L"UpdateModule"));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, t->DestroyModule(nullptr));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER,
              t->InitializeModule(nullptr, L"m", L"l", 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, t->StartModule(nullptr));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, t->StopModule(nullptr));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, t->UninitializeModule(nullptr));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, t->DirectMessage(nullptr, nullptr, L"n", L"s", L"p"));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, t->InitializeModuleV2(nullptr, L"m", L"l", 0, nullptr, nullptr,
                                                                     nullptr, nullptr, nullptr, nullptr));
}

TEST_F(ModuleDllTest, CreatesAndDestroysTheUpdateModule) {
    const ModuleFunctions* t = dll.createObject();
    ModuleHandle handle = nullptr;
    ASSERT_EQ(MODULE_STATUS_SUCCESS, t->NewModule(&handle, L"UpdateModule"));
    ASSERT_NE(nullptr, handle);
    // Without a settings client the module cannot follow the update results.
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, t->StartModule(handle));
    // StopModule still succeeds after the refused start, and DestroyModule then accepts the
    // handle.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, t->StopModule(handle));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, t->DestroyModule(handle));
}

// Each pass builds and drops its own ModuleDll, so FreeLibrary runs at the end of every iteration
// before the next LoadLibraryW, and the version export is read after each fresh load.
TEST(ModuleDllLoad, LoadsAndUnloadsRepeatedly) {
    for (int i = 0; i < 3; ++i) {
        e2e::ModuleDll dll(L"UpdateModule.dll");
        ASSERT_TRUE(dll.loaded());
        EXPECT_EQ(2001000u, dll.getVersionNum());
    }
}

}  // namespace
