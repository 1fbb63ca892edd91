/*
 * Implements the fixture and helpers for the agent tests. ServerDll loads the server library and
 * binds its COM and test exports by name. AgentTest::SetUp joins the multithreaded apartment and
 * derives a per-test registry root under HKEY_CURRENT_USER. It hands that root to the server
 * through an environment variable, then loads, resets and registers the server; TearDown undoes
 * these steps in reverse. The other helpers read and write the root directly, covering control
 * values, numbered request records and stored properties, with readRegString doing every string
 * read.
 */
#include "AgentTestSupport.h"

#include <cwchar>

namespace agenttest {

namespace {

// Parent of every per-test root; TearDown tries to delete this key after each test.
constexpr wchar_t kTestRootParent[] = L"Software\\Vantrel\\UpdateAgentStandInTest";

// Looks up each export by name and casts it to the member's function-pointer type; a missing
// export leaves it null, which loaded() reports.
template <class Fn>
void bindExport(HMODULE module, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

std::wstring binFolder() {
    wchar_t path[MAX_PATH * 2] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    std::wstring folder(path, length);
    // Keeps the trailing backslash so a file name can be appended; with no backslash, npos + 1
    // wraps to 0 and the result is empty.
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

ServerDll::ServerDll(const std::wstring& path) : module_(LoadLibraryW(path.c_str())) {
    // On a failed load no export is bound, and loaded() is false because module_ is null.
    if (module_ == nullptr) {
        return;
    }
    bindExport(module_, "DllGetClassObject", getClassObject);
    bindExport(module_, "DllCanUnloadNow", canUnloadNow);
    bindExport(module_, "DllRegisterServer", registerServer);
    bindExport(module_, "DllUnregisterServer", unregisterServer);
    bindExport(module_, "AgentLiveObjects", liveObjects);
    bindExport(module_, "AgentResetStore", resetStore);
}

ServerDll::~ServerDll() {
    if (module_ != nullptr) {
        FreeLibrary(module_);
    }
}

// True only when the library and all six exports are present.
bool ServerDll::loaded() const {
    return module_ != nullptr && getClassObject && canUnloadNow && registerServer && unregisterServer &&
           liveObjects && resetStore;
}

void AgentTest::SetUp() {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    comInitialised_ = true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Suite and test name make the root unique per test; the narrow name is widened char by char,
    // which suits ASCII test names.
    root_ = std::wstring(kTestRootParent) + L"\\" + std::wstring(name.begin(), name.end());
    // Set before the server is loaded, registered or asked for objects.
    ASSERT_TRUE(SetEnvironmentVariableW(L"VL_UPDATE_AGENT_STANDIN_ROOT", root_.c_str()));
    server_ = std::make_unique<ServerDll>(serverPath());
    ASSERT_TRUE(server_->loaded()) << "UpdateAgent.dll or one of its exports is missing";
    // Reset before registering, so each test starts with an empty store under its root.
    ASSERT_TRUE(SUCCEEDED(server_->resetStore()));
    ASSERT_EQ(server_->registerServer(), S_OK);
}

void AgentTest::TearDown() {
    if (server_ != nullptr) {
        // Reset and unregister only if the exports were bound; server_.reset() then frees the
        // library.
        if (server_->loaded()) {
            EXPECT_TRUE(SUCCEEDED(server_->resetStore()));
            EXPECT_TRUE(SUCCEEDED(server_->unregisterServer()));
        }
        server_.reset();
    }
    RegDeleteKeyW(HKEY_CURRENT_USER, kTestRootParent);
    SetEnvironmentVariableW(L"VL_UPDATE_AGENT_STANDIN_ROOT", nullptr);
    // Balances SetUp's CoInitializeEx only if it succeeded, since a failed assertion can stop
    // SetUp early.
    if (comInitialised_) {
        CoUninitialize();
    }
}

void AgentTest::setControl(const std::wstring& name, DWORD value) const {
    HKEY key = nullptr;
    // Control values are DWORDs under root\Control; the key is created if absent.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (root_ + L"\\Control").c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(
        RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
        ERROR_SUCCESS);
    RegCloseKey(key);
}

bool AgentTest::controlExists(const std::wstring& name) const {
    return RegGetValueW(HKEY_CURRENT_USER, (root_ + L"\\Control").c_str(), name.c_str(), RRF_RT_ANY, nullptr,
                        nullptr, nullptr) == ERROR_SUCCESS;
}

std::vector<Record> AgentTest::records() const {
    std::vector<Record> list;
    const std::wstring base = root_ + L"\\Record";
    // Records are numbered from 1 without gaps when nothing removes them.
    for (unsigned number = 1;; ++number) {
        wchar_t name[16];
        // Eight-digit zero-padded names, such as 00000001 for the first record.
        std::swprintf(name, 16, L"%08u", number);
        const std::wstring path = base + L"\\" + name;
        Record record;
        // A record without Method ends the scan, so a gap stops the list there.
        if (!readRegString(HKEY_CURRENT_USER, path, L"Method", record.method)) {
            break;
        }
        readRegString(HKEY_CURRENT_USER, path, L"Package", record.package);
        // hasAppIdList is false when the value is absent, which tells that apart from an empty
        // list.
        record.hasAppIdList = readRegString(HKEY_CURRENT_USER, path, L"AppIdList", record.appIdList);
        DWORD bytes = sizeof(record.result);
        // A missing Result leaves record.result at its initial value.
        RegGetValueW(HKEY_CURRENT_USER, path.c_str(), L"Result", RRF_RT_REG_DWORD, nullptr, &record.result,
                     &bytes);
        list.push_back(record);
    }
    return list;
}

bool AgentTest::storedProperty(const std::wstring& package, const std::wstring& name,
                               std::wstring& value) const {
    return readRegString(HKEY_CURRENT_USER, root_ + L"\\Properties\\" + package, name.c_str(), value);
}

ComRef<IVlUpdateAgent> AgentTest::createAgent() const {
    ComRef<IVlUpdateAgent> agent;
    const HRESULT result =
        CoCreateInstance(CLSID_VlUpdateAgent, nullptr, CLSCTX_ALL, IID_IVlUpdateAgent, agent.put());
    EXPECT_EQ(result, S_OK);
    return agent;
}

bool readRegString(HKEY parent, const std::wstring& path, const wchar_t* name, std::wstring& value) {
    DWORD bytes = 0;
    if (RegGetValueW(parent, path.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
        return false;
    }
    // The first call only sizes the value in bytes; the second fills a buffer one character larger
    // and reports the bytes actually written.
    std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(parent, path.c_str(), name, RRF_RT_REG_SZ, nullptr, &buffer[0], &bytes) !=
        ERROR_SUCCESS) {
        return false;
    }
    // Trimming to the returned byte count and then dropping one trailing null keeps any embedded
    // nulls in the value.
    buffer.resize(bytes / sizeof(wchar_t));
    if (!buffer.empty() && buffer.back() == L'\0') {
        buffer.pop_back();
    }
    value = buffer;
    return true;
}

}  // namespace agenttest
