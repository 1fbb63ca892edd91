// anvil-host.exe run as a person runs it, with the real module, bus and agent stand-ins:
// the scenario in the source tree passes, one publish from the command line works, and a
// failed check, a bad script or a missing library gives a clear message and a non-zero
// exit code instead of a hang. Each run gets its own agent store.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Allows three minutes per host run. After that, runHost kills the process and records a failure,
// so the test does not hang.
constexpr DWORD kRunTimeoutMs = 180000;
// exitCode keeps this value when the process could not start or was killed at the timeout, so a
// test that expects 0, 1 or 2 cannot pass by accident.
constexpr DWORD kTimedOut = 0xFFFFFFFF;

// Returns the folder of the running test executable. GetModuleFileNameW(nullptr) gives the full
// path, and everything after the last slash is cut, so C:\out\tests.exe becomes C:\out.
std::wstring binFolder() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L"\\/"));
}

// Copies each char into one wchar_t, which leaves ASCII text unchanged.
std::wstring widen(const char* text) {
    return std::wstring(text, text + strlen(text));
}

struct HostRun {
    DWORD exitCode = kTimedOut;
    std::string output;  // stdout and stderr, UTF-8, with \n line ends

    // A plain substring search over the whole combined output.
    bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

// Runs <folder>\anvil-host.exe with the arguments in that folder; bounded.
HostRun runHost(const std::wstring& folder, const std::wstring& arguments) {
    HostRun run;
    // The pipe is made inheritable so the child can write to it; the read end is then made
    // non-inheritable so that only this process holds it.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe " << ::GetLastError();
        return run;
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = nullptr;
    const std::wstring exe = folder + L"\\anvil-host.exe";
    // The executable is quoted as the first token so a path with spaces stays one argument.
    // CreateProcessW may modify the command line, hence the mutable buffer.
    std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
    PROCESS_INFORMATION process = {};
    // Inheriting handles (TRUE) makes the pipe the child's stdout and stderr. The child runs in
    // folder, so relative names in the arguments, such as trust-root.cer, resolve there. A null
    // environment passes on this process's variables, including the agent root set in SetUp.
    const BOOL created = ::CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                                          folder.c_str(), &startup, &process);
    ::CloseHandle(writeEnd);
    // The parent's copy of the write end is closed above, before this check. Once the child exits,
    // ReadFile sees end of file and the reader thread ends; if that copy stayed open, join would
    // block forever.
    if (!created) {
        ADD_FAILURE() << "CreateProcess " << ::GetLastError();
        ::CloseHandle(readEnd);
        return run;
    }
    // Drains the pipe while the child runs, so the child never stalls on a full pipe buffer while
    // this thread waits for it to exit.
    std::thread reader([&] {
        char buffer[4096];
        DWORD read = 0;
        while (::ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
            run.output.append(buffer, read);
        }
    });
    // On a timeout the exit code is never read, so exitCode stays kTimedOut; the tests never see
    // the 99 passed to TerminateProcess.
    if (::WaitForSingleObject(process.hProcess, kRunTimeoutMs) == WAIT_OBJECT_0) {
        ::GetExitCodeProcess(process.hProcess, &run.exitCode);
    } else {
        ::TerminateProcess(process.hProcess, 99);
        ADD_FAILURE() << "anvil-host did not finish within " << kRunTimeoutMs << " ms";
    }
    // Joined only after the child has ended, so the output is complete and the reader no longer
    // touches it when the text is cleaned up below.
    reader.join();
    // The console runtime writes text mode: CRLF line ends.
    run.output.erase(std::remove(run.output.begin(), run.output.end(), '\r'), run.output.end());
    ::CloseHandle(readEnd);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return run;
}

class HostRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The suffix joins the process id and a counter shared by all tests, for example 5120_1
        // and then 5120_2. Both the agent's registry root and the scratch folder use it, so no run
        // sees another run's state.
        static std::atomic<unsigned> counter{0};
        const std::wstring suffix =
            std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
        // The agent stand-in in the host process keeps its state under this root.
        agentRoot_ = L"Software\\Vantrel\\AnvilHostTest" + suffix;
        // Set in this process so that every host started by runHost inherits it.
        ASSERT_TRUE(::SetEnvironmentVariableW(L"VL_UPDATE_AGENT_STANDIN_ROOT", agentRoot_.c_str()));
        wchar_t temp[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, temp);
        scratch_ = std::wstring(temp) + L"anvil-host-test-" + suffix;
        // Fails the test if the folder already exists.
        ASSERT_TRUE(::CreateDirectoryW(scratch_.c_str(), nullptr));
    }
    // Undoes SetUp. It clears the variable, removes the registry tree under HKEY_CURRENT_USER, and
    // deletes each tracked file. Only then does it remove the folder, because RemoveDirectoryW
    // removes empty folders only.
    void TearDown() override {
        ::SetEnvironmentVariableW(L"VL_UPDATE_AGENT_STANDIN_ROOT", nullptr);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, agentRoot_.c_str());
        for (const std::wstring& file : files_) {
            ::DeleteFileW(file.c_str());
        }
        ::RemoveDirectoryW(scratch_.c_str());
    }

    std::wstring writeScenario(const std::string& text) {
        // Named from the number of tracked files, so successive calls get new names such as
        // scenario0.txt and scenario1.txt and never overwrite an earlier script. The text is
        // written as raw bytes, line ends included.
        const std::wstring path = scratch_ + L"\\scenario" + std::to_wstring(files_.size()) + L".txt";
        const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        ::CloseHandle(file);
        files_.push_back(path);
        return path;
    }

    // Copies one file from the bin folder into scratch_, so the host can run there without the
    // libraries that normally sit beside it; the copy is tracked for deletion.
    void copyToScratch(const wchar_t* name) {
        const std::wstring target = scratch_ + L"\\" + name;
        // FALSE lets the copy replace an existing file; on failure, the last error is printed.
        ASSERT_TRUE(::CopyFileW((binFolder() + L"\\" + name).c_str(), target.c_str(), FALSE))
            << ::GetLastError();
        files_.push_back(target);
    }

    std::wstring agentRoot_;
    std::wstring scratch_;
    std::vector<std::wstring> files_;
};

// The trailing space separates the option from the argument appended after it.
const wchar_t kTrust[] = L"--trust-root trust-root.cer ";

TEST_F(HostRunTest, TheDemoScenarioPassesThroughEveryTopic) {
    // HOST_SCENARIO_FILE is a narrow string, so it is widened and quoted before it joins the
    // command line.
    const HostRun run =
        runHost(binFolder(), kTrust + std::wstring(L"\"") + widen(HOST_SCENARIO_FILE) + L"\"");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    // Each line is searched for on its own, anywhere in the output, so order is not checked. The
    // StartModule line is matched only up to the status prefix, so any status passes.
    for (const char* line : {
             "[host] loaded UpdateModule.dll 2.1.0",
             "[host] StartModule: MODULE_STATUS_",
             "[bus] Core.Update.State from UpdateModule: {\"state\":\"on\",\"option\":3,\"error\":false}",
             "[bus] Core.Update.State from UpdateModule: {\"state\":\"off\",\"option\":0,\"error\":false}",
             "[bus] Core.Update.State from UpdateModule: {\"state\":\"on\",\"option\":2,\"error\":false}",
             "[host] DirectMessage Core.Update.Personalize: MODULE_STATUS_SUCCESS (0x00000000)",
             "[host] DirectMessage Core.Update.RunUpdate: MODULE_STATUS_SUCCESS (0x00000000)",
             "[bus] Core.Update.UpdateProgress from UpdateModule: {\"timestamp\":5,\"status\":\"running\"}",
             "[host] loading on demand for Core.Update.RefreshState",
             "[host] module unloaded",
             "anvil-host: done",
         }) {
        EXPECT_TRUE(run.has(line)) << "missing: " << line;
    }
    // FAILED anywhere in the output means a check inside the scenario failed, even if every line
    // above was found.
    EXPECT_FALSE(run.has("FAILED")) << run.output;
}

TEST_F(HostRunTest, PublishFromTheCommandLineLoadsServesAndUnloads) {
    const HostRun run = runHost(binFolder(), kTrust + std::wstring(L"publish Core.Update.RefreshState"));
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    // The publish carries an empty payload, so the logged line ends right after the colon and
    // space. This check relies on runHost having removed the CR.
    EXPECT_TRUE(run.has("[bus] Core.Update.RefreshState from anvil-host: \n")) << run.output;
    EXPECT_TRUE(
        run.has("[bus] Core.Update.State from UpdateModule: {\"state\":\"on\",\"option\":3,\"error\":false}"))
        << run.output;
    EXPECT_TRUE(run.has("[host] unload requested")) << run.output;
    EXPECT_TRUE(run.has("[host] module unloaded")) << run.output;
}

TEST_F(HostRunTest, AFailedCheckFailsTheRunNamingItsLine) {
    struct Case {
        const char* script;
        const char* message;
    };
    const Case cases[] = {
        {"timeout 300\npublish Core.Update.RefreshState\nexpect Core.Update.State {\"state\":\"nope\"}\n",
         "FAILED at line 3: expected Core.Update.State containing '{\"state\":\"nope\"}' within 300 ms; not "
         "seen"},
        {"publish Core.Update.RefreshState\nexpect Core.Update.State\nabsent Core.Update.State \"on\"\n",
         "FAILED at line 3: did not expect Core.Update.State containing '\"on\"', but it was seen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const HostRun run =
            runHost(binFolder(), kTrust + std::wstring(L"\"") + writeScenario(c.script) + L"\"");
        // Exit code 1 marks a failed check; the setup and script errors in the tests below give 2.
        EXPECT_EQ(run.exitCode, 1u) << run.output;
        EXPECT_TRUE(run.has(c.message)) << run.output;
        // The host still takes the module down cleanly.
        EXPECT_TRUE(run.has("[host] module unloaded")) << run.output;
    }
}

TEST_F(HostRunTest, ABadScriptIsRefusedBeforeAnythingIsLoaded) {
    const HostRun run =
        runHost(binFolder(), L"\"" + writeScenario("echo hi\r\nwait 10\r\nbogus thing\r\n") + L"\"");
    EXPECT_EQ(run.exitCode, 2u) << run.output;
    EXPECT_TRUE(run.has("line 3: unknown command 'bogus'")) << run.output;
    EXPECT_FALSE(run.has("[host] loaded")) << run.output;

    // publish with no topic is a usage error, also with exit code 2.
    const HostRun usage = runHost(binFolder(), L"publish");
    EXPECT_EQ(usage.exitCode, 2u) << usage.output;
    EXPECT_TRUE(usage.has("usage: anvil-host")) << usage.output;
}

TEST_F(HostRunTest, AMissingBusOrModuleEndsTheRunWithASetupError) {
    // At first scratch_ holds only the host executable, so loading the bus library fails.
    copyToScratch(L"anvil-host.exe");
    const HostRun noBus = runHost(scratch_, L"publish Core.Update.RefreshState");
    EXPECT_EQ(noBus.exitCode, 2u) << noBus.output;
    EXPECT_TRUE(noBus.has("Switchyard.dll (error ")) << noBus.output;

    // With the bus library present and the module still absent, the failure moves on to the module
    // load, again with exit code 2.
    copyToScratch(L"Switchyard.dll");
    const HostRun noModule = runHost(scratch_, L"publish Core.Update.RefreshState");
    EXPECT_EQ(noModule.exitCode, 2u) << noModule.output;
    EXPECT_TRUE(noModule.has("[host] cannot load the module: cannot load")) << noModule.output;
    EXPECT_TRUE(noModule.has("anvil-host: the module did not load")) << noModule.output;
}

}  // namespace
