// Verified loading and instantiation against real signed and unsigned libraries, with a
// small COM server registered in the prefix's registry for the duration of each test.

#include <gtest/gtest.h>
#include <objbase.h>

#include <string>

#include "TrustTestSupport.h"
#include "dll/TrustCheck.h"

namespace {

using trusttest::fixture;

// {3C0B8E1A-6F52-4C8E-9A57-1D2E3F405162} and {3C0B8E1A-6F52-4C8E-9A57-1D2E3F405163}
const CLSID kSignedServer = {0x3C0B8E1A, 0x6F52, 0x4C8E, {0x9A, 0x57, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x62}};
// These CLSIDs differ only in the last byte; kUnregistered is never registered and also serves
// below as an interface ID no server has.
const CLSID kUnsignedServer = {0x3C0B8E1A, 0x6F52, 0x4C8E, {0x9A, 0x57, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x63}};
const CLSID kUnregistered = {0x3C0B8E1A, 0x6F52, 0x4C8E, {0x9A, 0x57, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x64}};

std::wstring classKey(REFCLSID clsid) {
    // A braced GUID string takes 39 characters, so 64 leaves room.
    wchar_t text[64] = {};
    ::StringFromGUID2(clsid, text, 64);
    return std::wstring(L"Software\\Classes\\CLSID\\") + text;
}

// Registers an in-process server for the life of the object (machine classes: Wine's COM
// does not read per-user class registrations); the key is removed afterwards.
class RegisteredServer {
  public:
    // Writes the server path as the default value of InprocServer32; the byte count includes the
    // terminating NUL.
    RegisteredServer(REFCLSID clsid, const std::wstring& file) : key_(classKey(clsid)) {
        const std::wstring server = key_ + L"\\InprocServer32";
        EXPECT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, server.c_str(), nullptr, REG_SZ, file.c_str(),
                                    static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        // sizeof includes the terminator. "Both" lets the server load in the test's multithreaded
        // apartment.
        const wchar_t model[] = L"Both";
        EXPECT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, server.c_str(), L"ThreadingModel", REG_SZ, model,
                                    sizeof(model)),
                  ERROR_SUCCESS);
    }
    // RegDeleteTreeW removes the whole class key with its InprocServer32 subkey.
    ~RegisteredServer() { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key_.c_str()); }

  private:
    std::wstring key_;
};

// Returns 0 if the fixture is not loaded, -1 if it lacks the counting export, and otherwise the
// number of objects the fixture reports creating.
long createdBy(const wchar_t* file) {
    const HMODULE module = ::GetModuleHandleW(fixture(file).c_str());
    if (module == nullptr) {
        return 0;
    }
    using Count = long(WINAPI*)();
    const auto count = reinterpret_cast<Count>(
        reinterpret_cast<void*>(::GetProcAddress(module, "TestComServerCreatedCount")));
    return count != nullptr ? count() : -1;
}

class VerifiedInstance : public ::testing::Test {
  protected:
    // Each test runs in a fresh multithreaded apartment, ended in TearDown.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { ::CoUninitialize(); }
};

TEST_F(VerifiedInstance, FactoryInATrustedModuleCreatesTheObject) {
    const RegisteredServer server(kSignedServer, fixture(L"comserver-signed.dll"));
    // Read before the call, because the module may already be loaded with a count from an earlier
    // test.
    const long before = createdBy(L"comserver-signed.dll");
    void* object = nullptr;
    ASSERT_EQ(
        Tarsel::createVerifiedInstance(kSignedServer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
        S_OK);
    ASSERT_NE(object, nullptr);
    static_cast<IUnknown*>(object)->Release();
    EXPECT_EQ(createdBy(L"comserver-signed.dll"), before + 1);
}

TEST_F(VerifiedInstance, FactoryInAnUntrustedModuleIsRefusedAndCreatesNothing) {
    const RegisteredServer server(kUnsignedServer, fixture(L"comserver-unsigned.dll"));
    // Preset to a non-null value to prove that the refusal clears it.
    void* object = reinterpret_cast<void*>(0x1);  // must be cleared
    EXPECT_EQ(
        Tarsel::createVerifiedInstance(kUnsignedServer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
        E_ACCESSDENIED);
    EXPECT_EQ(object, nullptr);
    // The module is loaded, so the refusal comes after COM reached the factory's module but before
    // any object is created.
    ASSERT_NE(::GetModuleHandleW(fixture(L"comserver-unsigned.dll").c_str()), nullptr)
        << "the factory was reached";
    EXPECT_EQ(createdBy(L"comserver-unsigned.dll"), 0);
}

TEST_F(VerifiedInstance, ComFailuresPassThrough) {
    void* object = reinterpret_cast<void*>(0x1);
    // An unknown class passes COM's own error through and still clears the output.
    EXPECT_EQ(
        Tarsel::createVerifiedInstance(kUnregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
        REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    // A null output pointer gives E_POINTER, before the class is registered.
    EXPECT_EQ(
        Tarsel::createVerifiedInstance(kSignedServer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
        E_POINTER);

    // The trusted factory's own answer for an interface it does not have.
    const RegisteredServer server(kSignedServer, fixture(L"comserver-signed.dll"));
    const IID unknownInterface = kUnregistered;
    // The factory is trusted, so its E_NOINTERFACE reaches the caller unchanged.
    EXPECT_EQ(Tarsel::createVerifiedInstance(kSignedServer, nullptr, CLSCTX_INPROC_SERVER, unknownInterface,
                                             &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
}

TEST(LoadVerifiedLibrary, LoadsOnlyTrustedFiles) {
    const HMODULE good = Tarsel::loadVerifiedLibrary(fixture(L"good.dll").c_str(), 0);
    ASSERT_NE(good, nullptr);
    EXPECT_NE(::GetProcAddress(good, "TrustSampleAnswer"), nullptr);
    ::FreeLibrary(good);

    for (const wchar_t* file : {L"unsigned.dll", L"tampered.dll", L"wrongname.dll", L"untrusted.dll"}) {
        ::SetLastError(0);
        EXPECT_EQ(Tarsel::loadVerifiedLibrary(fixture(file).c_str(), 0), nullptr);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        // A refused file is never mapped, so no module handle exists for it afterwards.
        EXPECT_EQ(::GetModuleHandleW(fixture(file).c_str()), nullptr) << trusttest::narrowForTest(file);
    }
    ::SetLastError(0);
    EXPECT_EQ(Tarsel::loadVerifiedLibrary(nullptr, 0), nullptr);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(VerifyCodeAddress, ChecksTheModuleThatHoldsTheAddress) {
    const HMODULE good = ::LoadLibraryW(fixture(L"good.dll").c_str());
    ASSERT_NE(good, nullptr);
    const void* goodCode = reinterpret_cast<const void*>(::GetProcAddress(good, "TrustSampleAnswer"));
    // An address inside the signed good.dll passes.
    EXPECT_EQ(Tarsel::verifyCodeAddress(goodCode), 0u);
    ::FreeLibrary(good);

    // The test executable itself is not signed.
    const void* ownCode = reinterpret_cast<const void*>(&classKey);
    EXPECT_EQ(Tarsel::verifyCodeAddress(ownCode), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // Memory outside every image.
    void* heap = ::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(Tarsel::verifyCodeAddress(heap), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ::VirtualFree(heap, 0, MEM_RELEASE);
    // A null address gets the same answer as memory outside every image.
    EXPECT_EQ(Tarsel::verifyCodeAddress(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
