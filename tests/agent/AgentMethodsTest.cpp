// The agent object's methods: the four slots the update module relies on, the property store
// and its persistence, the request record, the control channel, argument checks, the other
// slots and concurrent use.

#include <windows.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AgentTestSupport.h"

namespace agenttest {
namespace {

// Slots of IVlUpdateAgent that callers rely on by number.
constexpr std::size_t kStartUpdate = 7;
constexpr std::size_t kInstall = 11;
constexpr std::size_t kGetProperty = 14;
constexpr std::size_t kSetProperty = 15;

using AgentMethods = AgentTest;

// Runs get-missing, set, get, install and start through callSlot, then cross-checks against the
// declared GetProperty and the registry store.
TEST_F(AgentMethods, ReliedOnSlotsWorkThroughTheRawMethodTable) {
    ComRef<IVlUpdateAgent> agent = createAgent();
    ASSERT_NE(agent.get(), nullptr);
    Bstr package(L"default");
    Bstr name(L"autochk");

    Bstr missing;
    // A missing property answers S_FALSE and leaves the out string null rather than empty.
    EXPECT_EQ(callSlot(agent.get(), kGetProperty, package.get(), name.get(), missing.put()), S_FALSE);
    EXPECT_EQ(missing.get(), nullptr);

    Bstr value(L"2");
    EXPECT_EQ(callSlot(agent.get(), kSetProperty, package.get(), name.get(), value.get()), S_OK);
    std::wstring stored;
    // Reads the store directly, so the write must have reached it and not just the object's own
    // state.
    ASSERT_TRUE(storedProperty(L"default", L"autochk", stored));
    EXPECT_EQ(stored, L"2");

    Bstr read;
    EXPECT_EQ(callSlot(agent.get(), kGetProperty, package.get(), name.get(), read.put()), S_OK);
    EXPECT_EQ(read.text(), L"2");
    // The declared method and the slot are the same entry.
    Bstr viaMethod;
    EXPECT_EQ(agent->GetProperty(package.get(), name.get(), viaMethod.put()), S_OK);
    EXPECT_EQ(viaMethod.text(), L"2");

    Bstr apps(L"A;B;");
    EXPECT_EQ(callSlot(agent.get(), kInstall, package.get(), apps.get()), S_OK);
    EXPECT_EQ(callSlot(agent.get(), kStartUpdate, package.get()), S_OK);

    // Only Install and StartUpdate leave records; the property calls add none, so exactly two
    // entries exist.
    const auto log = records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, L"Install");
    EXPECT_EQ(log[0].package, L"default");
    // Install records an app id list; StartUpdate has none, which hasAppIdList tells apart from an
    // empty list.
    EXPECT_TRUE(log[0].hasAppIdList);
    EXPECT_EQ(log[0].appIdList, L"A;B;");
    EXPECT_EQ(log[0].result, 0u);
    EXPECT_EQ(log[1].method, L"StartUpdate");
    EXPECT_EQ(log[1].package, L"default");
    EXPECT_FALSE(log[1].hasAppIdList);
}

TEST_F(AgentMethods, PropertiesPersistAcrossObjectsAndKeepTheirExactText) {
    // Texts a naive store would damage: empty, embedded and trailing nulls, long values.
    const std::wstring values[] = {
        L"",           std::wstring(L"a\0b", 3), std::wstring(L"x\0", 2), std::wstring(5000, L'v'),
        L"  spaced  ", L"\u00e9\u4e2d"};
    // One object writes each value and is released, and a fresh object reads it, so the text must
    // come back from the store.
    for (std::size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
        SCOPED_TRACE(i);
        Bstr package(L"default");
        Bstr name(L"p" + std::to_wstring(i));
        Bstr value(values[i]);
        {
            ComRef<IVlUpdateAgent> writer = createAgent();
            ASSERT_EQ(writer->SetProperty(package.get(), name.get(), value.get()), S_OK);
        }
        ComRef<IVlUpdateAgent> reader = createAgent();
        Bstr read;
        ASSERT_EQ(reader->GetProperty(package.get(), name.get(), read.put()), S_OK);
        // Even the empty value comes back as a non-null string, unlike a missing property.
        ASSERT_NE(read.get(), nullptr);
        EXPECT_EQ(read.text(), values[i]);
    }

    // Packages are separate; a second write replaces the first; a null value stores an empty text.
    ComRef<IVlUpdateAgent> agent = createAgent();
    Bstr first(L"first");
    Bstr second(L"second");
    Bstr name(L"autochk");
    Bstr one(L"1");
    Bstr zero(L"0");
    // Two writes to one name in package first: the second replaces the first, and package second
    // stays without it.
    ASSERT_EQ(agent->SetProperty(first.get(), name.get(), one.get()), S_OK);
    ASSERT_EQ(agent->SetProperty(first.get(), name.get(), zero.get()), S_OK);
    Bstr read;
    EXPECT_EQ(agent->GetProperty(second.get(), name.get(), read.put()), S_FALSE);
    EXPECT_EQ(read.get(), nullptr);
    EXPECT_EQ(agent->GetProperty(first.get(), name.get(), read.put()), S_OK);
    EXPECT_EQ(read.text(), L"0");
    // A null value creates the property with empty text, so the next read returns S_OK with ""
    // instead of S_FALSE.
    EXPECT_EQ(agent->SetProperty(second.get(), name.get(), nullptr), S_OK);
    EXPECT_EQ(agent->GetProperty(second.get(), name.get(), read.put()), S_OK);
    EXPECT_EQ(read.text(), L"");
}

TEST_F(AgentMethods, PropertiesSurviveAReloadOfTheServer) {
    // A private copy of the server, so nothing else in this process keeps it loaded.
    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring copy =
        std::wstring(temp) + L"UpdateAgentReload" + std::to_wstring(GetCurrentProcessId()) + L".dll";
    ASSERT_TRUE(CopyFileW(serverPath().c_str(), copy.c_str(), FALSE));

    // Loads the copy, takes the factory straight from its export, runs work on a new object, and
    // checks DllCanUnloadNow before the ServerDll destructor frees the library.
    auto useCopy = [&](const std::function<void(IVlUpdateAgent*)>& work) {
        ServerDll dll(copy);
        ASSERT_TRUE(dll.loaded());
        {
            ComRef<IVlAgentClassFactory> factory;
            ASSERT_EQ(dll.getClassObject(CLSID_VlUpdateAgent, IID_IVlAgentClassFactory, factory.put()), S_OK);
            ComRef<IVlUpdateAgent> agent;
            ASSERT_EQ(factory->CreateInstance(IID_IVlUpdateAgent, agent.put()), S_OK);
            // The inner scope releases factory and agent first, so canUnloadNow is checked with no
            // object alive.
            work(agent.get());
        }
        EXPECT_EQ(dll.canUnloadNow(), S_OK);
    };

    Bstr package(L"default");
    Bstr name(L"autochk");
    Bstr value(L"3");
    useCopy([&](IVlUpdateAgent* agent) {
        EXPECT_EQ(agent->SetProperty(package.get(), name.get(), value.get()), S_OK);
    });
    // Confirms the copy really unloaded, so the second read cannot be served from memory left by
    // the first.
    EXPECT_EQ(GetModuleHandleW(copy.c_str()), nullptr) << "the copy is still loaded";
    useCopy([&](IVlUpdateAgent* agent) {
        Bstr read;
        EXPECT_EQ(agent->GetProperty(package.get(), name.get(), read.put()), S_OK);
        EXPECT_EQ(read.text(), L"3");
    });
    EXPECT_TRUE(DeleteFileW(copy.c_str()));
}

// One scripted behaviour: the control value set before the calls, the call, and the results of
// two calls in a row.
struct ScriptCase {
    // Name of the control value written before the calls.
    const wchar_t* control;
    // Value written under that name, stored as a DWORD.
    HRESULT code;
    std::function<HRESULT(IVlUpdateAgent*)> call;
    HRESULT firstResult;
    HRESULT secondResult;
};

TEST_F(AgentMethods, ControlChannelScriptsTheResultsOfLaterCalls) {
    Bstr package(L"default");
    Bstr name(L"autochk");
    Bstr apps(L"A;");
    Bstr value(L"1");
    auto install = [&](IVlUpdateAgent* a) { return a->Install(package.get(), apps.get()); };
    auto start = [&](IVlUpdateAgent* a) { return a->StartUpdate(package.get()); };
    auto set = [&](IVlUpdateAgent* a) { return a->SetProperty(package.get(), name.get(), value.get()); };
    auto get = [&](IVlUpdateAgent* a) {
        Bstr read;
        const HRESULT result = a->GetProperty(package.get(), name.get(), read.put());
        // Only a real read hands out a value.
        EXPECT_EQ(read.get() != nullptr, result == S_OK && read.text() == L"1");
        return result;
    };
    // A .Result control applies to both calls, while .NextResult applies only to the first, after
    // which the real outcome returns. The raw 0x80070005 and 0x80004005 are expected back as
    // E_ACCESSDENIED and E_FAIL.
    const ScriptCase cases[] = {
        {L"Install.Result", S_FALSE, install, S_FALSE, S_FALSE},
        {L"Install.NextResult", E_FAIL, install, E_FAIL, S_OK},
        {L"StartUpdate.Result", static_cast<HRESULT>(0x80070005), start, E_ACCESSDENIED, E_ACCESSDENIED},
        {L"StartUpdate.NextResult", S_FALSE, start, S_FALSE, S_OK},
        {L"SetProperty.NextResult", E_FAIL, set, E_FAIL, S_OK},
        {L"GetProperty.Result", S_FALSE, get, S_FALSE, S_FALSE},
        {L"GetProperty.NextResult", static_cast<HRESULT>(0x80004005), get, E_FAIL, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.control, c.control + wcslen(c.control)));
        // The loop relies on this reset to clear controls from earlier rows; a lasting
        // Install.Result would spoil the Install.NextResult row.
        ASSERT_TRUE(SUCCEEDED(server_->resetStore()));
        ComRef<IVlUpdateAgent> agent = createAgent();
        // A stored value, so that a scripted "missing" is not the real state.
        ASSERT_EQ(agent->SetProperty(package.get(), name.get(), value.get()), S_OK);
        setControl(c.control, static_cast<DWORD>(c.code));
        EXPECT_EQ(c.call(agent.get()), c.firstResult);
        EXPECT_EQ(c.call(agent.get()), c.secondResult);
    }
}

TEST_F(AgentMethods, ScriptedCallsDoNoWorkButAreRecorded) {
    ComRef<IVlUpdateAgent> agent = createAgent();
    Bstr package(L"default");
    Bstr name(L"autochk");
    Bstr value(L"2");
    Bstr apps(L"A;B;");

    // A scripted failure also skips the write, so nothing reaches the store.
    setControl(L"SetProperty.NextResult", static_cast<DWORD>(E_FAIL));
    EXPECT_EQ(agent->SetProperty(package.get(), name.get(), value.get()), E_FAIL);
    std::wstring stored;
    EXPECT_FALSE(storedProperty(L"default", L"autochk", stored));

    setControl(L"Install.NextResult", static_cast<DWORD>(S_FALSE));
    EXPECT_EQ(agent->Install(package.get(), apps.get()), S_FALSE);
    setControl(L"StartUpdate.NextResult", static_cast<DWORD>(E_ABORT));
    EXPECT_EQ(agent->StartUpdate(package.get()), E_ABORT);
    const auto log = records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, L"Install");
    EXPECT_EQ(log[0].appIdList, L"A;B;");
    // A scripted S_FALSE is recorded as result 1, the numeric value of S_FALSE, while E_ABORT is
    // recorded as its own code.
    EXPECT_EQ(log[0].result, 1u);
    EXPECT_EQ(log[1].method, L"StartUpdate");
    EXPECT_EQ(log[1].result, static_cast<DWORD>(E_ABORT));

    // A scripted S_OK on a read hands out no value: the null string callers must cope with.
    setControl(L"GetProperty.NextResult", S_OK);
    Bstr read;
    EXPECT_EQ(agent->GetProperty(package.get(), name.get(), read.put()), S_OK);
    EXPECT_EQ(read.get(), nullptr);
}

TEST_F(AgentMethods, BadArgumentsAreRefusedWithoutSideEffects) {
    ComRef<IVlUpdateAgent> agent = createAgent();
    Bstr good(L"default");
    Bstr name(L"autochk");
    Bstr value(L"1");
    Bstr apps(L"A;");
    // Package names that would not name one key of the store.
    std::vector<std::wstring> badPackages = {L"", L"a\\b", L"..\\Control", std::wstring(L"a\0b", 3),
                                             std::wstring(256, L'p')};
    // Each bad package is refused with E_INVALIDARG by all four methods, and GetProperty leaves
    // its out string null.
    for (const auto& text : badPackages) {
        SCOPED_TRACE(testing::Message() << "package of " << text.size() << " characters");
        Bstr package(text);
        Bstr read;
        EXPECT_EQ(agent->SetProperty(package.get(), name.get(), value.get()), E_INVALIDARG);
        EXPECT_EQ(agent->GetProperty(package.get(), name.get(), read.put()), E_INVALIDARG);
        EXPECT_EQ(read.get(), nullptr);
        EXPECT_EQ(agent->Install(package.get(), apps.get()), E_INVALIDARG);
        EXPECT_EQ(agent->StartUpdate(package.get()), E_INVALIDARG);
    }
    // Null required strings give E_INVALIDARG, whereas a null out pointer gives E_POINTER.
    EXPECT_EQ(agent->StartUpdate(nullptr), E_INVALIDARG);
    EXPECT_EQ(agent->SetProperty(good.get(), nullptr, value.get()), E_INVALIDARG);
    Bstr nulName(std::wstring(L"a\0b", 3));
    // A property name with an embedded null is refused too.
    EXPECT_EQ(agent->SetProperty(good.get(), nulName.get(), value.get()), E_INVALIDARG);
    EXPECT_EQ(agent->Install(good.get(), nullptr), E_INVALIDARG);
    EXPECT_EQ(agent->GetProperty(good.get(), name.get(), nullptr), E_POINTER);
    EXPECT_EQ(agent->GetVersion(nullptr), E_POINTER);

    // No record was written and the Properties key was never created, so refusal happens before
    // the store is touched.
    EXPECT_TRUE(records().empty());
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (root_ + L"\\Properties").c_str(), 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(AgentMethods, OtherSlotsAnswerFromTheStore) {
    ComRef<IVlUpdateAgent> agent = createAgent();
    Bstr main(L"default");
    Bstr extra(L"extra");
    Bstr a(L"a");
    Bstr b(L"b");
    Bstr one(L"1");
    ASSERT_EQ(agent->SetProperty(main.get(), a.get(), one.get()), S_OK);
    ASSERT_EQ(agent->SetProperty(main.get(), b.get(), one.get()), S_OK);
    ASSERT_EQ(agent->SetProperty(extra.get(), a.get(), one.get()), S_OK);

    Bstr version;
    // Slot 3 hands out a version string, expected as "1.0.0".
    EXPECT_EQ(callSlot(agent.get(), 3, version.put()), S_OK);
    EXPECT_EQ(version.text(), L"1.0.0");

    VARIANT_BOOL flag = VARIANT_TRUE;
    // Slots 4 to 6 each take a package: 4 clears the flag, 5 answers S_FALSE, and 6 answers
    // E_NOTIMPL while still setting the flag false.
    EXPECT_EQ(callSlot(agent.get(), 4, main.get(), &flag), S_OK);
    EXPECT_EQ(flag, VARIANT_FALSE) << "the stand-in never runs an update";
    EXPECT_EQ(callSlot(agent.get(), 5, main.get()), S_FALSE) << "nothing to cancel";
    flag = VARIANT_TRUE;
    EXPECT_EQ(callSlot(agent.get(), 6, main.get(), &flag), E_NOTIMPL);
    EXPECT_EQ(flag, VARIANT_FALSE);

    // Turns a list in which every item ends with ';' into a set, so order does not matter; a final
    // item without ';' leaves start short of the size and fails the check.
    auto asSet = [](const std::wstring& list) {
        std::set<std::wstring> items;
        std::size_t start = 0;
        for (std::size_t end = list.find(L';'); end != std::wstring::npos; end = list.find(L';', start)) {
            items.insert(list.substr(start, end - start));
            start = end + 1;
        }
        EXPECT_EQ(start, list.size()) << "every item ends with ';'";
        return items;
    };
    Bstr packages;
    // Slot 8 lists packages and slot 12 lists the names in one package, both in that
    // ';'-terminated form.
    EXPECT_EQ(callSlot(agent.get(), 8, packages.put()), S_OK);
    EXPECT_EQ(asSet(packages.text()), (std::set<std::wstring>{L"default", L"extra"}));
    Bstr names;
    EXPECT_EQ(callSlot(agent.get(), 12, main.get(), names.put()), S_OK);
    EXPECT_EQ(asSet(names.text()), (std::set<std::wstring>{L"a", L"b"}));

    // Slots 9 and 13 remove one name and a whole package; a second removal finds nothing and
    // answers S_FALSE.
    EXPECT_EQ(callSlot(agent.get(), 9, main.get(), a.get()), S_OK);
    EXPECT_EQ(callSlot(agent.get(), 9, main.get(), a.get()), S_FALSE);
    EXPECT_EQ(callSlot(agent.get(), 13, extra.get()), S_OK);
    EXPECT_EQ(callSlot(agent.get(), 13, extra.get()), S_FALSE);
    EXPECT_EQ(callSlot(agent.get(), 8, packages.put()), S_OK);
    EXPECT_EQ(asSet(packages.text()), (std::set<std::wstring>{L"default"}));
    EXPECT_EQ(callSlot(agent.get(), 12, extra.get(), names.put()), S_OK);
    // Listing names in the removed package still succeeds, with empty text.
    EXPECT_EQ(names.text(), L"");

    Bstr apps(L"X;");
    // Slot 10 with an app list is recorded as Uninstall, after the CancelUpdate record left by
    // slot 5.
    EXPECT_EQ(callSlot(agent.get(), 10, main.get(), apps.get()), S_OK);
    const auto log = records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, L"CancelUpdate");
    // Result 1 matches the S_FALSE that slot 5 answered.
    EXPECT_EQ(log[0].result, 1u);
    EXPECT_EQ(log[1].method, L"Uninstall");
    EXPECT_EQ(log[1].appIdList, L"X;");
}

TEST_F(AgentMethods, ConcurrentCallersShareOneObjectSafely) {
    ComRef<IVlUpdateAgent> agent = createAgent();
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    std::vector<HRESULT> results(kThreads, E_UNEXPECTED);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread joins the multithreaded apartment itself and leaves it only if joining
            // succeeded.
            const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            // Bursts of AddRef and Release from eight threads; a lost or doubled count would show
            // in liveObjects below.
            for (int r = 0; r < kRounds; ++r) {
                agent->AddRef();
                agent->Release();
            }
            Bstr package(L"default");
            Bstr name(L"thread" + std::to_wstring(t));
            Bstr value(std::to_wstring(t));
            Bstr apps(L"T" + std::to_wstring(t) + L";");
            // Each thread uses its own property name and app list, so every stored value and
            // record can be traced to it.
            HRESULT result = agent->SetProperty(package.get(), name.get(), value.get());
            if (result == S_OK) {
                result = agent->Install(package.get(), apps.get());
            }
            results[t] = result;
            if (SUCCEEDED(init)) {
                CoUninitialize();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Only the test's own reference remains, so exactly one object must be live.
    EXPECT_EQ(server_->liveObjects(), 1) << "reference count lost or gained under contention";

    std::set<std::wstring> installed;
    for (const auto& record : records()) {
        installed.insert(record.appIdList);
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], S_OK) << "thread " << t;
        std::wstring stored;
        EXPECT_TRUE(storedProperty(L"default", L"thread" + std::to_wstring(t), stored));
        EXPECT_EQ(stored, std::to_wstring(t));
        EXPECT_EQ(installed.count(L"T" + std::to_wstring(t) + L";"), 1u) << "record of thread " << t;
    }
    // Exactly one record per thread, with none lost or duplicated.
    EXPECT_EQ(records().size(), static_cast<std::size_t>(kThreads));
    agent.reset();
    // Dropping the last reference must destroy the object.
    EXPECT_EQ(server_->liveObjects(), 0);
}

}  // namespace
}  // namespace agenttest
