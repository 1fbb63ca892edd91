/*
 * Test fixtures for the update module tests. AgentStandIn loads and registers UpdateAgent.dll and
 * gives each instance a private registry tree under HKEY_CURRENT_USER, whose path is published in
 * an environment variable; tests seed properties there, script HRESULTs per method and read back
 * numbered request records. FakeSettings answers string reads from a map and keeps the one set
 * callback, all under its mutex. Bus loads Switchyard.dll and hands out clients over connections
 * it owns and releases itself, so clients and Watchers must be destroyed before their Bus. Watcher
 * records messages on its topics and lets tests wait, with a timeout, for a count of them.
 */
#include "update/UpdateTestSupport.h"

#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "bus/MessageBusShimImpl.h"
#include "message/Message.h"
#include "support/MachineRoot.h"
#include "wrappers/UniqueHandle.h"

namespace updatetest {

namespace {

// The key at `path` below `parent`, created when `create` is set; empty when it cannot be had.
Plinth::UniqueKey openKey(HKEY parent, const std::wstring& path, bool create) {
    Plinth::UniqueKey key;
    if (create) {
        RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
    } else {
        RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, key.put());
    }
    return key;
}

// One character is held back from the size so a terminator always fits. Building the string and
// then taking c_str() cuts it at the first null, dropping the stored terminator: "abc" comes back
// as 8 bytes, which is four characters including the null, and ends as "abc". Values too large for
// the buffer, missing values and values that are not REG_SZ give nullopt.
std::optional<std::wstring> readString(HKEY key, const wchar_t* name) {
    wchar_t buffer[4096] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    return std::wstring(buffer, size / sizeof(wchar_t)).c_str();
}

std::atomic<int> g_rootCounter{0};

}  // namespace

void trustTestRoot() {
    // A function-local static is initialised once per process, so the certificate is added at most
    // once; a failure is still reported on every later call.
    static const bool done =
        testsupport::addToMachineRoot(testsupport::executableFolder() + L"\\trust-root.cer");
    ASSERT_TRUE(done) << "the test root certificate could not be trusted";
}

// For process 4120 the first instance uses the root "...\4120-1" and the second "...\4120-2".
AgentStandIn::AgentStandIn()
    : root_(L"Software\\Vantrel\\UpdateAgentStandInTests\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++g_rootCounter)) {
    // The variable is set before the DLL is loaded, so it is already in place when the DLL loads
    // and registers.
    SetEnvironmentVariableW(L"VL_UPDATE_AGENT_STANDIN_ROOT", root_.c_str());
    module_ = LoadLibraryW(L"UpdateAgent.dll");
    if (module_ != nullptr) {
        auto reg = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllRegisterServer")));
        EXPECT_TRUE(reg != nullptr && SUCCEEDED(reg())) << "UpdateAgent.dll could not be registered";
    }
    EXPECT_NE(nullptr, module_) << "UpdateAgent.dll missing";
}

AgentStandIn::~AgentStandIn() {
    // Deletes the whole private tree, covering properties, control values and records, so nothing
    // is left for the next instance.
    RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
    SetEnvironmentVariableW(L"VL_UPDATE_AGENT_STANDIN_ROOT", nullptr);
    if (module_ != nullptr) {
        FreeLibrary(module_);
    }
}

void AgentStandIn::setProperty(const std::wstring& package, const std::wstring& name,
                               const std::wstring& value) const {
    const Plinth::UniqueKey key = openKey(HKEY_CURRENT_USER, root_ + L"\\Properties\\" + package, true);
    ASSERT_TRUE(key);
    // The byte count includes the terminating null.
    RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

std::optional<std::wstring> AgentStandIn::property(const std::wstring& package,
                                                   const std::wstring& name) const {
    const Plinth::UniqueKey key = openKey(HKEY_CURRENT_USER, root_ + L"\\Properties\\" + package, false);
    // Gives nullopt when the package key is missing as well as when the value is missing or
    // unreadable.
    return !key ? std::nullopt : readString(key.get(), name.c_str());
}

void AgentStandIn::script(const std::wstring& method, HRESULT result, bool everyCall) const {
    const Plinth::UniqueKey key = openKey(HKEY_CURRENT_USER, root_ + L"\\Control", true);
    ASSERT_TRUE(key);
    // For example, script(L"Install", E_FAIL, false) writes the DWORD of E_FAIL to
    // "Install.NextResult" under Control.
    const std::wstring name = method + (everyCall ? L".Result" : L".NextResult");
    const DWORD value = static_cast<DWORD>(result);
    RegSetValueExW(key.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                   sizeof(value));
}

std::vector<AgentStandIn::Request> AgentStandIn::requests() const {
    std::vector<Request> found;
    // Records are keys named with the number zero-padded to eight digits, starting at "00000001".
    // The loop stops at the first missing number, so a gap hides every later record. A missing
    // Result reads as 0, and missing strings read as empty.
    for (int i = 1;; ++i) {
        wchar_t number[16];
        swprintf(number, 16, L"%08d", i);
        const Plinth::UniqueKey key = openKey(HKEY_CURRENT_USER, root_ + L"\\Record\\" + number, false);
        if (!key) {
            break;
        }
        DWORD result = 0;
        DWORD size = sizeof(result);
        RegQueryValueExW(key.get(), L"Result", nullptr, nullptr, reinterpret_cast<BYTE*>(&result), &size);
        found.push_back({readString(key.get(), L"Method").value_or(L""),
                         readString(key.get(), L"Package").value_or(L""),
                         readString(key.get(), L"AppIdList").value_or(L""), static_cast<HRESULT>(result)});
    }
    return found;
}

long AgentStandIn::liveObjects() const {
    auto live =
        reinterpret_cast<long (*)()>(reinterpret_cast<void*>(GetProcAddress(module_, "AgentLiveObjects")));
    // Gives -1 when the export cannot be found.
    return live != nullptr ? live() : -1;
}

void FakeSettings::notifySet(const std::wstring& name) {
    // The callback is copied under the lock and called outside it, so it can call back into this
    // fake, for example getProperty, without deadlocking on the non-recursive mutex.
    NameCallback callback;
    {
        std::lock_guard<std::mutex> guard(lock);
        callback = onSet;
    }
    if (callback) {
        callback(name);
    }
}

bool FakeSettings::getProperty(const std::wstring& name, std::wstring& value,
                               const std::uint64_t& timeoutMs) {
    std::lock_guard<std::mutex> guard(lock);
    ++gets;
    // Every read is expected to pass 5000 ms; any other value fails the test, but the read is
    // still answered.
    EXPECT_EQ(5000u, timeoutMs);
    const auto found = properties.find(name);
    if (found == properties.end()) {
        return false;
    }
    value = found->second;
    return true;
}

bool FakeSettings::subscribePropertySet(NameCallback callback, const std::wstring& name) {
    std::lock_guard<std::mutex> guard(lock);
    // The name is recorded even when the subscription is refused, and a refusal keeps any earlier
    // callback.
    subscribedNames.push_back(name);
    if (!acceptSubscription) {
        return false;
    }
    onSet = std::move(callback);
    return true;
}

Bus::Bus() : module_(LoadLibraryW(L"Switchyard.dll")) {
    if (module_ != nullptr) {
        auto createObject = reinterpret_cast<BusCreateObjectFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "CreateObject")));
        // functions_ stays null when the DLL or its export is missing, which loaded() reports.
        functions_ = createObject != nullptr ? createObject(2001000) : nullptr;
    }
}

Bus::~Bus() {
    // Handles are only stored after Create succeeded, so functions_ is non-null here whenever
    // there is any handle; they are released before the DLL is unloaded.
    for (MessageBusHandle handle : handles_) {
        functions_->Release(handle);
    }
    if (module_ != nullptr) {
        FreeLibrary(module_);
    }
}

std::shared_ptr<Tarsel::MessageBusClient> Bus::client() {
    MessageBusHandle handle = nullptr;
    // On failure no handle is recorded and nullptr is returned.
    if (functions_ == nullptr || functions_->Create(&handle) != 0) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        handles_.push_back(handle);
    }
    auto shim = std::make_shared<Tarsel::MessageBusShimImpl>(handle, functions_);
    return std::make_shared<Tarsel::MessageBusClient>(shim, nullptr);
}

Watcher::Watcher(std::shared_ptr<Tarsel::MessageBusClient> client, const std::vector<std::wstring>& topics)
    : client_(std::move(client)), topics_(topics) {
    for (const std::wstring& topic : topics_) {
        // The handler captures this, which is why the destructor unsubscribes every topic it
        // subscribed.
        client_->subscribe(topic, [this](std::shared_ptr<Tarsel::Message> message) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                seen_.push_back({message->name(), message->sender(), message->payload()});
            }
            arrived_.notify_all();
            return Tarsel::MODULE_STATUS_SUCCESS;
        });
    }
}

Watcher::~Watcher() {
    for (const std::wstring& topic : topics_) {
        client_->unsubscribe(topic);
    }
}

std::vector<Watcher::Seen> Watcher::waitFor(std::size_t count, DWORD timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate guards against spurious wakeups. On timeout, whatever arrived is still
    // returned, so callers must check the size.
    arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return seen_.size() >= count; });
    return seen_;
}

std::vector<Watcher::Seen> Watcher::waitForFrom(const std::wstring& sender, std::size_t count,
                                                DWORD timeoutMs) {
    // Recomputed on each wake while the lock is held, since seen_ grows concurrently.
    const auto fromSender = [&] {
        std::vector<Seen> found;
        for (const Seen& s : seen_) {
            if (s.sender == sender) {
                found.push_back(s);
            }
        }
        return found;
    };
    std::unique_lock<std::mutex> guard(lock_);
    arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                      [&] { return fromSender().size() >= count; });
    return fromSender();
}

std::vector<Watcher::Seen> Watcher::seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
}

void Watcher::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    // Lets a test count from zero again in a later waitFor.
    seen_.clear();
}

}  // namespace updatetest
