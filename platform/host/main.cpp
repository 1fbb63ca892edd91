// anvil-host: the demo and test host. Loads Switchyard.dll and UpdateModule.dll from its
// own folder, drives the module through its life cycle, prints what is published on the
// update topics and runs a scenario or one publish. Exit code: 0 success, 1 a failed
// scenario command, 2 a setup error, 3 a crash, 4 a module that would not unload.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Bus.h"
#include "Handles.h"
#include "Journal.h"
#include "ModuleLibrary.h"
#include "ModuleManager.h"
#include "Options.h"
#include "Scenario.h"
#include "ScenarioRunner.h"
#include "Setup.h"

namespace {

using namespace anvil;

// Exit code 3 comes only from onCrash and 4 only from a module that will not stop, both through
// TerminateProcess.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitSetup = 2;
constexpr int kExitCrash = 3;
constexpr int kExitStuck = 4;

// Both limits are 30 seconds and go to ModuleManager::start and stop respectively.
constexpr std::chrono::milliseconds kLoadTimeout{30000};
constexpr std::chrono::milliseconds kStopTimeout{30000};
// Regular expressions: the watch covers every topic under Core.Update., the request pattern only
// the six named request topics; the backslashes escape the dots.
constexpr wchar_t kWatchPattern[] = L"Core\\.Update\\..*";
constexpr wchar_t kRequestPattern[] =
    L"Core\\.Update\\.(RefreshState|ChangeState|Personalize|RunUpdate|UpdateProgress|RefreshUpdateProgress)";
// A scenario is a short text file.
constexpr LONGLONG kMaxScenarioSize = 1024 * 1024;

// Prints the exception code and ends the process at once with exit code 3; TerminateProcess on the
// current process does not return, so the return value is never used.
LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
    std::fprintf(stderr, "anvil-host: crashed with exception 0x%08lx\n",
                 static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), kExitCrash);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Skips argv[0], the program itself; if the command line cannot be split the list is empty and
// parseOptions judges that.
std::vector<std::wstring> commandLineArguments() {
    std::vector<std::wstring> args;
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (argv == nullptr) {
        return args;
    }
    for (int i = 1; i < count; ++i) {
        args.emplace_back(argv[i]);
    }
    ::LocalFree(argv);
    return args;
}

// Reads the whole file and decodes it as UTF-8; an empty file is accepted and gives empty text,
// because ReadFile is skipped for zero bytes.
bool readTextFile(const std::wstring& path, std::wstring& text, std::wstring& failure) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        file.release();
        failure = L"cannot open " + path + L" (error " + std::to_wstring(::GetLastError()) + L")";
        return false;
    }
    LARGE_INTEGER size = {};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxScenarioSize) {
        failure = path + L" is too large for a scenario";
        return false;
    }
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!bytes.empty() &&
        (!::ReadFile(file.get(), &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr) ||
         read != bytes.size())) {
        failure = L"cannot read " + path + L" (error " + std::to_wstring(::GetLastError()) + L")";
        return false;
    }
    text = fromUtf8(bytes);
    return true;
}

// Directories count as absent, so a folder named UpdateAgent.dll is not registered.
bool fileExists(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Prints every message on the update topics.
Tarsel::ModuleStatus onWatchedMessage(void* context, const Tarsel::MessageHeader*, const wchar_t* name,
                                      const wchar_t* sender, const wchar_t* payload) noexcept {
    // The context is the journal passed to BusSubscription in runHost; a null sender or payload is
    // printed as empty text.
    auto* journal = static_cast<Journal*>(context);
    if (journal == nullptr || name == nullptr) {
        return Tarsel::MODULE_STATUS_INVALID_PARAMETER;
    }
    journal->message(name, sender == nullptr ? L"" : sender, payload == nullptr ? L"" : payload);
    return Tarsel::MODULE_STATUS_SUCCESS;
}

int runHost(const Options& options) {
    Journal journal;
    const std::wstring folder = executableFolder();

    // The scenario is read and parsed before any machine change, so a bad script ends with code 2
    // without touching the ROOT store or registering anything.
    std::vector<Command> commands;
    if (options.mode == Options::Mode::Scenario) {
        std::wstring script;
        std::wstring failure;
        if (!readTextFile(options.scenarioFile, script, failure) ||
            !parseScenario(script, commands, failure)) {
            journal.error(L"anvil-host: " + options.scenarioFile + L": " + failure);
            return kExitSetup;
        }
    }

    if (!options.trustRoot.empty()) {
        std::wstring failure;
        if (!addTrustedRoot(options.trustRoot, failure)) {
            journal.error(L"anvil-host: " + failure);
            return kExitSetup;
        }
        journal.host(L"trusted root " + options.trustRoot + L" (demo and test setup only)");
    }

    // The agent is optional: without it the host still runs and only requests that need the agent
    // fail.
    const std::wstring agentPath = folder + L"\\UpdateAgent.dll";
    if (fileExists(agentPath)) {
        const HRESULT hr = registerServer(agentPath);
        if (FAILED(hr)) {
            journal.error(L"anvil-host: registering " + agentPath + L" failed: " + hresultText(hr));
            return kExitSetup;
        }
        journal.host(L"registered UpdateAgent.dll");
    } else {
        journal.host(L"UpdateAgent.dll not found beside the host; requests that need the agent will fail");
    }

    const BusLibrary bus(folder + L"\\Switchyard.dll");
    if (!bus.ok()) {
        journal.error(L"anvil-host: " + bus.failure());
        return kExitSetup;
    }
    journal.host(L"loaded Switchyard.dll " + fromUtf8(bus.version()));

    // Two connections keep roles apart: watcher only listens to the update topics, client only
    // sends the host's own messages.
    const BusConnection watcher(*bus.functions());
    const BusConnection client(*bus.functions());
    if (!watcher.ok() || !client.ok()) {
        journal.error(L"anvil-host: the bus gave no connection: " +
                      describeStatus(watcher.ok() ? client.status() : watcher.status()));
        return kExitSetup;
    }
    // The final true makes the watch a regular-expression filter rather than an exact topic name.
    const BusSubscription watch(watcher, &journal, &onWatchedMessage, kWatchPattern, true);
    if (!watch.ok()) {
        journal.error(L"anvil-host: cannot watch the update topics");
        return kExitSetup;
    }

    ModuleConfig config;
    config.label = L"Update bridge";
    config.properties = {{L"Host", L"anvil-host"}, {L"LoadMode", L"OnDemand"}, {L"ModuleFolder", folder}};
    config.requestPattern = kRequestPattern;
    const std::wstring modulePath = folder + L"\\" + config.file;
    // The loader is handed to the manager, which decides when to call it; modulePath is captured
    // by value so the lambda owns its own copy.
    ModuleManager manager(*bus.functions(), journal, config, [modulePath](std::wstring& failure) {
        return ModuleLibrary::load(modulePath, failure);
    });

    int result = kExitOk;
    if (!manager.start(kLoadTimeout)) {
        journal.error(L"anvil-host: the module did not load");
        result = kExitSetup;
    } else if (options.mode == Options::Mode::Publish) {
        const std::wstring sender = options.sender.empty() ? kDefaultSender : options.sender;
        if (!publishMessage(journal, client, options.topic, sender, options.payload)) {
            result = kExitFailed;
        } else if (!settle(journal, manager, kSettleQuiet, kSettleLimit)) {
            journal.error(L"anvil-host: the host did not settle in time");
            result = kExitFailed;
        }
    } else {
        ScenarioRunner runner(journal, client, manager, agentPath);
        result = runner.run(commands) ? kExitOk : kExitFailed;
        // After a scenario, settle's outcome is ignored; the exit code comes from the run alone.
        settle(journal, manager, kSettleQuiet, kSettleLimit);
    }

    // A module that will not stop ends the process with code 4; stdout is flushed first because
    // TerminateProcess skips normal C runtime shutdown.
    if (!manager.stop(kStopTimeout)) {
        std::fflush(stdout);
        ::TerminateProcess(::GetCurrentProcess(), kExitStuck);
    }
    if (result == kExitOk) {
        journal.note(L"anvil-host: done");
    }
    return result;
}

}  // namespace

// Critical-error and fault dialogs are turned off so a crash reaches onCrash without waiting on a
// message box.
int main() {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    ::SetUnhandledExceptionFilter(&onCrash);
    try {
        Options options;
        std::wstring error;
        // An options error prints the reason and usage, then exits with 2, the same code as setup
        // failures.
        if (!parseOptions(commandLineArguments(), options, error)) {
            std::fprintf(stderr, "anvil-host: %s\n%s\n", toUtf8(error).c_str(), toUtf8(kUsage).c_str());
            return kExitSetup;
        }
        return runHost(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "anvil-host: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "anvil-host: unexpected failure\n");
    }
    // Reached only when an exception escapes runHost, which also ends with code 2.
    return kExitSetup;
}
