// UpdateAgent.dll as an in-proc COM server: registration, class objects, object creation,
// live-object counting and scripted creation failures.

#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include <string>

#include "AgentTestSupport.h"

namespace agenttest {
namespace {

// The class registration key under HKEY_CLASSES_ROOT, and its InprocServer32 subkey, whose default
// value names the server file and whose ThreadingModel value the first test reads.
const std::wstring kClassKey = L"CLSID\\{DA32C9C5-1147-402A-A127-E0E169E9E9B4}";
const std::wstring kServerKey = kClassKey + L"\\InprocServer32";

// Compares ordinally with case ignored (the TRUE argument), so a registered path that differs from
// serverPath() only in letter case still counts as the same file; separators and short names are
// not normalised.
bool sameFile(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Runs a command line and returns its exit code, or a negative number when it did not finish.
long runProcess(std::wstring commandLine) {
    // The command line is taken by value because CreateProcessW may write into its buffer, so
    // &commandLine[0] points at a private, writable copy. The result is -1 when the process could
    // not start, -2 when it outran the wait and was killed, and otherwise its exit code.
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return -1;
    }
    // The thread handle is never used, so closing it at once leaves only the process handle to
    // close at the end.
    CloseHandle(process.hThread);
    long code = -2;
    // The wait is bounded at 60000 ms so a hung regsvr32 cannot stall the run. On timeout the
    // process is terminated and the result stays at -2.
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
        DWORD exitCode = 0;
        GetExitCodeProcess(process.hProcess, &exitCode);
        code = static_cast<long>(exitCode);
    } else {
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hProcess);
    return code;
}

using Registration = AgentTest;

// Relies on AgentTest::SetUp having registered the loaded file. A second registerServer must still
// return S_OK. Unregistering must remove the whole class key, so that CoCreateInstance reports
// REGDB_E_CLASSNOTREG, and a repeat unregister must also return S_OK.
TEST_F(Registration, NamesThisFileAsBothThreadedInprocServerAndUnregistersCleanly) {
    std::wstring path;
    ASSERT_TRUE(readRegString(HKEY_CLASSES_ROOT, kServerKey, nullptr, path));
    EXPECT_TRUE(sameFile(path, serverPath())) << "registered path differs from the loaded server";
    std::wstring threading;
    ASSERT_TRUE(readRegString(HKEY_CLASSES_ROOT, kServerKey, L"ThreadingModel", threading));
    EXPECT_EQ(threading, L"Both");

    // Registering twice is harmless.
    EXPECT_EQ(server_->registerServer(), S_OK);

    EXPECT_EQ(server_->unregisterServer(), S_OK);
    HKEY key = nullptr;
    // ERROR_FILE_NOT_FOUND on the class key shows that the key itself is gone, not just its
    // InprocServer32 subkey.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, kClassKey.c_str(), 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    ComRef<IVlUpdateAgent> agent;
    EXPECT_EQ(CoCreateInstance(CLSID_VlUpdateAgent, nullptr, CLSCTX_ALL, IID_IVlUpdateAgent, agent.put()),
              REGDB_E_CLASSNOTREG);
    // Nothing left to remove is still success.
    EXPECT_EQ(server_->unregisterServer(), S_OK);
}

// Writes another file's path into the same InprocServer32 key. unregisterServer must then answer
// S_FALSE and leave that path in place, which shows it removes only a registration that names its
// own file.
TEST_F(Registration, UnregisteringLeavesAnotherServersRegistrationAlone) {
    const std::wstring other = L"C:\\Program Files\\Vantrel\\Agent\\RealAgent.dll";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, kServerKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // The byte count includes the terminating null, as REG_SZ data expects: (size + 1) wide
    // characters.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                   static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);

    EXPECT_EQ(server_->unregisterServer(), S_FALSE);
    std::wstring path;
    EXPECT_TRUE(readRegString(HKEY_CLASSES_ROOT, kServerKey, nullptr, path));
    EXPECT_EQ(path, other);

    // Back to this server's own registration, which TearDown removes.
    EXPECT_EQ(server_->registerServer(), S_OK);
}

// Unregisters first so that regsvr32 alone produces the registration. /s suppresses its message
// boxes, and the path is quoted in case it contains spaces. An exit code of 0 plus a working
// createAgent shows the self-registration export ran. After /u the InprocServer32 value must be
// unreadable.
TEST_F(Registration, Regsvr32RegistersAndUnregistersTheServer) {
    ASSERT_EQ(server_->unregisterServer(), S_OK);
    const std::wstring quoted = L"\"" + serverPath() + L"\"";

    ASSERT_EQ(runProcess(L"regsvr32.exe /s " + quoted), 0);
    std::wstring path;
    ASSERT_TRUE(readRegString(HKEY_CLASSES_ROOT, kServerKey, nullptr, path));
    EXPECT_TRUE(sameFile(path, serverPath()));
    // createAgent goes through COM activation, so a non-null agent shows that the entries regsvr32
    // wrote are enough to load the server.
    EXPECT_NE(createAgent().get(), nullptr);

    ASSERT_EQ(runProcess(L"regsvr32.exe /u /s " + quoted), 0);
    EXPECT_FALSE(readRegString(HKEY_CLASSES_ROOT, kServerKey, nullptr, path));
}

// Verifies the embedded signature with no UI. The state action, revocation and retrieval settings
// keep the check to a single offline pass with no state left to close. INVALID_HANDLE_VALUE as the
// window marks a call with no interactive user. A zero result means the signature verified.
TEST(ServerFile, CarriesAnIntactAuthenticodeSignature) {
    const std::wstring path = serverPath();
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    data.dwProvFlags = WTD_HASH_ONLY_FLAG | WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    EXPECT_EQ(WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data), 0);
}

using Activation = AgentTest;

// liveObjects counts agent objects, not references. QueryInterface for IUnknown must return the
// very same pointer and leave the count at 1. A second agent raises it to 2 and keeps canUnloadNow
// at S_FALSE. Only when every agent is released does canUnloadNow give S_OK.
TEST_F(Activation, CoCreateInstanceGivesAnAgentAndTheLiveCountFollowsReferences) {
    ASSERT_EQ(server_->liveObjects(), 0);
    {
        ComRef<IVlUpdateAgent> first = createAgent();
        ASSERT_NE(first.get(), nullptr);
        EXPECT_EQ(server_->liveObjects(), 1);
        // Resolves the module that holds the agent's first method-table entry. Equality with the
        // loaded handle shows the object came from this file and not from some other server
        // registered for the class.
        EXPECT_EQ(moduleOfFirstMethod(first.get()), server_->handle());

        ComRef<IUnknown> identity;
        EXPECT_EQ(first->QueryInterface(IID_IUnknown, identity.put()), S_OK);
        EXPECT_EQ(static_cast<void*>(identity.get()), static_cast<void*>(first.get()));
        ComRef<IUnknown> none;
        // An agent is not a class object: the request fails and COM requires the out pointer to be
        // left null.
        EXPECT_EQ(first->QueryInterface(IID_IClassFactory, none.put()), E_NOINTERFACE);
        EXPECT_EQ(none.get(), nullptr);

        ComRef<IVlUpdateAgent> second = createAgent();
        EXPECT_EQ(server_->liveObjects(), 2);
        EXPECT_EQ(server_->canUnloadNow(), S_FALSE);
        // identity is a reference on first's object, so releasing it changes no count. The drop
        // from 2 to 1 comes from releasing second.
        identity.reset();
        second.reset();
        EXPECT_EQ(server_->liveObjects(), 1);
    }
    EXPECT_EQ(server_->liveObjects(), 0);
    EXPECT_EQ(server_->canUnloadNow(), S_OK);
}

// Every class-object interface a caller may ask for, with how its slot 3 creates an agent.
struct FactoryCase {
    const char* name;
    const IID* iid;
    // true selects the (outer, riid, ppv) form of slot 3, as on IClassFactory; false selects the
    // (riid, ppv) form used by the two IVlAgentClassFactory interfaces.
    bool takesOuter;
};

// For each interface the test gets a class object through COM and checks that it lives in the
// loaded module and pins the server. It then creates an agent through raw slot 3, writes and reads
// back a property through slots 15 and 14, and releases both, after which the server must be
// unloadable again.
TEST_F(Activation, EveryFactoryInterfaceComesFromTheServerAndCreatesAgents) {
    const FactoryCase cases[] = {
        {"IVlAgentClassFactory", &IID_IVlAgentClassFactory, false},
        {"IVlAgentClassFactory2", &IID_IVlAgentClassFactory2, false},
        {"IClassFactory", &IID_IClassFactory, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComRef<IUnknown> factory;
        ASSERT_EQ(CoGetClassObject(CLSID_VlUpdateAgent, CLSCTX_ALL, nullptr, *c.iid, factory.put()), S_OK);
        // The verified creation checks the module that holds this code.
        EXPECT_EQ(moduleOfFirstMethod(factory.get()), server_->handle());
        // A class object is not counted by liveObjects (the count is 1 just after one agent is
        // made), yet holding one still keeps canUnloadNow at S_FALSE.
        EXPECT_EQ(server_->canUnloadNow(), S_FALSE);

        ComRef<IUnknown> agent;
        // callSlot dispatches by position, so the argument list must match the slot's real
        // signature exactly; a mismatch compiles and corrupts the call instead of failing.
        const HRESULT created = c.takesOuter ? callSlot(factory.get(), 3, static_cast<IUnknown*>(nullptr),
                                                        &IID_IVlUpdateAgent, agent.put())
                                             : callSlot(factory.get(), 3, &IID_IVlUpdateAgent, agent.put());
        ASSERT_EQ(created, S_OK);
        EXPECT_EQ(server_->liveObjects(), 1);

        Bstr package(L"default");
        Bstr name(L"autochk");
        Bstr value(L"1");
        // Slot 15 takes (package, name, value) and slot 14 takes (package, name, out BSTR). The
        // read must return the "1" just written by the agent from each factory.
        EXPECT_EQ(callSlot(agent.get(), 15, package.get(), name.get(), value.get()), S_OK);
        Bstr read;
        EXPECT_EQ(callSlot(agent.get(), 14, package.get(), name.get(), read.put()), S_OK);
        EXPECT_EQ(read.text(), L"1");

        // The agent goes first, then the factory. Only with both released does liveObjects read 0
        // and canUnloadNow give S_OK.
        agent.reset();
        factory.reset();
        EXPECT_EQ(server_->liveObjects(), 0);
        EXPECT_EQ(server_->canUnloadNow(), S_OK);
    }
}

TEST_F(Activation, FactoryRefusesAggregationUnknownInterfacesAndOtherClasses) {
    ComRef<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_VlUpdateAgent, CLSCTX_ALL, nullptr, IID_IClassFactory, factory.put()),
              S_OK);

    ComRef<IUnknown> object;
    // Any non-null outer object asks for aggregation.
    EXPECT_EQ(factory->CreateInstance(factory.get(), IID_IUnknown, object.put()), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object.get(), nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, object.put()), E_NOINTERFACE);
    EXPECT_EQ(object.get(), nullptr);
    // A null out pointer gives E_POINTER before any object exists, which the zero live count then
    // confirms.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IVlUpdateAgent, nullptr), E_POINTER);
    EXPECT_EQ(server_->liveObjects(), 0);

    // LockServer(TRUE) keeps the server pinned after the last class-object reference goes, so
    // canUnloadNow stays S_FALSE until the matching LockServer(FALSE).
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory.reset();
    EXPECT_EQ(server_->canUnloadNow(), S_FALSE);
    // LockServer(FALSE) needs a class object again.
    ASSERT_EQ(server_->getClassObject(CLSID_VlUpdateAgent, IID_IClassFactory, factory.put()), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory.reset();
    EXPECT_EQ(server_->canUnloadNow(), S_OK);

    // An unknown CLSID (an interface id passed as a class id) gives CLASS_E_CLASSNOTAVAILABLE.
    // Asking the class object for the agent interface gives E_NOINTERFACE, since class objects
    // expose only factory interfaces.
    EXPECT_EQ(server_->getClassObject(IID_IVlUpdateAgent, IID_IClassFactory, object.put()),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object.get(), nullptr);
    EXPECT_EQ(server_->getClassObject(CLSID_VlUpdateAgent, IID_IVlUpdateAgent, object.put()), E_NOINTERFACE);
    EXPECT_EQ(server_->getClassObject(CLSID_VlUpdateAgent, IID_IClassFactory, nullptr), E_POINTER);
}

// Control values under the test's private root script failures. ClassObject.NextResult fails one
// request and is consumed. ClassObject.Result fails every request while it is set, but a success
// code in it is ignored. CreateInstance.Result fails creation through the factory and through
// CoCreateInstance alike.
TEST_F(Activation, ScriptedClassObjectAndCreationFailures) {
    ComRef<IUnknown> object;

    // Once: the next class-object request fails, the one after it works again.
    setControl(L"ClassObject.NextResult", static_cast<DWORD>(E_ACCESSDENIED));
    EXPECT_EQ(server_->getClassObject(CLSID_VlUpdateAgent, IID_IVlAgentClassFactory, object.put()),
              E_ACCESSDENIED);
    // The value is deleted when consumed, which is what makes it apply to one request only.
    EXPECT_FALSE(controlExists(L"ClassObject.NextResult"));
    EXPECT_EQ(server_->getClassObject(CLSID_VlUpdateAgent, IID_IVlAgentClassFactory, object.put()), S_OK);
    object.reset();

    // Every time, and through COM as well: COM reports a refused class object as its own failure.
    setControl(L"ClassObject.Result", static_cast<DWORD>(E_FAIL));
    // Only FAILED is checked, because COM may report the refused class object with a failure code
    // of its own instead of E_FAIL.
    EXPECT_TRUE(FAILED(
        CoGetClassObject(CLSID_VlUpdateAgent, CLSCTX_ALL, nullptr, IID_IVlAgentClassFactory2, object.put())));
    EXPECT_EQ(object.get(), nullptr);
    EXPECT_EQ(server_->getClassObject(CLSID_VlUpdateAgent, IID_IClassFactory, object.put()), E_FAIL);

    // A success code cannot stand in for a class object: it is ignored.
    setControl(L"ClassObject.Result", static_cast<DWORD>(S_FALSE));
    ComRef<IVlAgentClassFactory> factory;
    // S_FALSE counts as success, so the request goes ahead and yields a real factory with S_OK.
    ASSERT_EQ(server_->getClassObject(CLSID_VlUpdateAgent, IID_IVlAgentClassFactory, factory.put()), S_OK);

    setControl(L"CreateInstance.Result", static_cast<DWORD>(E_OUTOFMEMORY));
    EXPECT_EQ(factory->CreateInstance(IID_IVlUpdateAgent, object.put()), E_OUTOFMEMORY);
    EXPECT_EQ(object.get(), nullptr);
    // CoCreateInstance hits the same scripted creation failure and passes E_OUTOFMEMORY through
    // unchanged. No agent ever exists, so the live count stays at 0.
    EXPECT_EQ(CoCreateInstance(CLSID_VlUpdateAgent, nullptr, CLSCTX_ALL, IID_IVlUpdateAgent, object.put()),
              E_OUTOFMEMORY);
    EXPECT_EQ(server_->liveObjects(), 0);
}

}  // namespace
}  // namespace agenttest
