/*
 * Tests how the logging front end creates its single logger and passes messages to an extended
 * back end. ExtendedBackEnd records each write under a mutex, and InitializeEx records the group
 * and whether a host was given. The three tests rely on running in the order written and share
 * g_made and g_backEnd. The first has eight threads make their first logging call at once and
 * expects one back end and one CLogManager. The second checks the setup that creation used, and
 * the third checks filtering and how formatted, long and unfiltered messages arrive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Logging/LogBuilder.h"
#include "Logging/LogManager.h"
#include "Logging/LoggerSetup.h"
#include "Logging/LoggingBase.h"
#include "Logging/WideFormat.h"

namespace ETWLogging {
namespace {

// An extended back end, as the ETW provider is: the front end hands it the format and
// its arguments instead of a finished text.
class ExtendedBackEnd final : public CLoggingBase<CLoggingIf_ex> {
  public:
    // One recorded call; kind names the back-end method that received it.
    struct Write {
        std::string kind;
        LogSeverity severity;
        std::wstring function;
        std::wstring text;
    };
    std::mutex lock;
    std::vector<Write> writes;
    std::wstring group;
    bool hostGiven = true;
    DWORD writeResult = 0;

    DWORD Initialize(const wchar_t*, HMODULE, const wchar_t*, LoggingConfigListenerIf*) override { return 1; }
    DWORD InitializeEx(const wchar_t*, const wchar_t* g, HMODULE, const wchar_t* host,
                       LoggingConfigListenerIf*) override {
        // A null group is stored as "(null)" so a test can tell it apart from any real name.
        group = g ? g : L"(null)";
        hostGiven = host != nullptr;
        return 0;
    }
    DWORD Open() override { return 0; }
    void GetConfigKeyName(std::wstring&) override {}
    void GetGroupName(std::wstring& name) override { name = group; }
    DWORD Close() override { return 0; }
    DWORD WriteText(const wchar_t*, const wchar_t* function, std::uint32_t, LogSeverity severity,
                    const wchar_t* text) override {
        return add({"WriteText", severity, function, text});
    }
    void SetMaxEntries(std::uint32_t) override {}
    std::uint32_t GetMaxEntries() override { return 0; }
    void SetMaxSize(std::uint32_t) override {}
    std::uint32_t GetMaxSize() override { return 0; }
    DWORD WriteTextEx(LogSeverity severity, const wchar_t*, const wchar_t* function, std::uint32_t,
                      const wchar_t* text) override {
        return add({"WriteTextEx", severity, function, text});
    }
    // Formats the text itself, as the front end passes format and arguments; returning writeResult
    // lets a test give the write a failing result.
    DWORD WriteV(LogSeverity severity, const wchar_t*, const wchar_t* function, std::uint32_t,
                 const wchar_t* format, va_list args) override {
        add({"WriteV", severity, function, formatWideV(format, args)});
        return writeResult;
    }
    DWORD WriteF(LogSeverity, const wchar_t*, const wchar_t*, std::uint32_t, const wchar_t*, ...) override {
        return 0;
    }

  private:
    // Takes the lock because the writes may come from several threads; always reports 0.
    DWORD add(Write write) {
        std::lock_guard<std::mutex> guard(lock);
        writes.push_back(std::move(write));
        return 0;
    }
};

// g_made counts maker calls; g_backEnd keeps the back end made, for the later tests to inspect.
std::atomic<int> g_made{0};
ExtendedBackEnd* g_backEnd = nullptr;

// Runs first: nothing in this process has logged yet.
TEST(LoggerCreation, ConcurrentFirstCallsCreateOneLogger) {
    // What the library's entry point stores while it loads.
    SetLoggerSetup(nullptr, L"UpdateModule", nullptr, nullptr, 0);
    LogBackEndMakers makers;
    makers.etwLog = [] {
        ++g_made;
        // Keeping the first caller inside the maker lets the others arrive during creation; a
        // second creation would show as g_made above 1.
        Sleep(50);  // widen the window in which other first callers arrive
        g_backEnd = new ExtendedBackEnd();
        return g_backEnd;
    };
    // Both makers share one lambda, so either creation path is counted.
    makers.fileLog = makers.etwLog;
    SetLogBackEndMakers(makers);

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<CLogManager*> seen(8, nullptr);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            // Threads spin until go is set, so their first calls start as close together as
            // possible.
            while (!go.load()) {
                std::this_thread::yield();
            }
            // The first logging call in the process, which triggers creation of the logger.
            CLogManager::IsEnabled(LOG_ERROR);
            seen[i] = CLogManager::Instance();
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(1, g_made.load());
    for (CLogManager* manager : seen) {
        EXPECT_EQ(seen[0], manager);
    }
    ASSERT_NE(nullptr, g_backEnd);
    EXPECT_EQ(g_backEnd, seen[0]->BackEnd());
}

TEST(LoggerCreation, LoggingBeforeAnyModuleUsesTheLibraryGroupAndNoHost) {
    ASSERT_NE(nullptr, g_backEnd);
    EXPECT_EQ(L"UpdateModule", g_backEnd->group);
    EXPECT_FALSE(g_backEnd->hostGiven);
    // Setup values stored after creation change nothing.
    SetLoggerSetup(nullptr, L"Later", nullptr, nullptr, 1);
    EXPECT_EQ(1, g_made.load());
}

TEST(LoggerCreation, AnExtendedBackEndGetsTheFormatAndFiltersItself) {
    ASSERT_NE(nullptr, g_backEnd);
    // Cleared so that indexes below count only this test's writes.
    g_backEnd->writes.clear();
    g_backEnd->SetSeverity(LOG_INFORMATION);
    // Below the back end's severity, the warning returns 0 and never appears among the three
    // writes checked below.
    EXPECT_EQ(0u, CLogManager::Log(LOG_WARNING, L"f", L"fn", 1, L"dropped"));
    g_backEnd->writeResult = ERROR_INVALID_DATA;
    EXPECT_EQ(0u, CLogManager::Log(LOG_ERROR, L"f", L"fn", 1, L"kept %ls %lu", L"text", 5ul))
        << "the write's own result is not reported";
    const std::wstring longText(5000, L'z');
    CLogManager::Log(LOG_ERROR, L"f", L"fn", 1, L"%ls", longText.c_str());
    // LogText at LOG_NORMAL arrives through WriteTextEx and is recorded despite the severity set
    // above.
    EXPECT_EQ(0u, CLogManager::LogText(L"f", L"bridge", 2, LOG_NORMAL, L"unfiltered"));
    ASSERT_EQ(3u, g_backEnd->writes.size());
    EXPECT_EQ("WriteV", g_backEnd->writes[0].kind);
    EXPECT_EQ(L"kept text 5", g_backEnd->writes[0].text);
    EXPECT_EQ(5000u, g_backEnd->writes[1].text.size()) << "the front end cuts nothing on this path";
    EXPECT_EQ("WriteTextEx", g_backEnd->writes[2].kind);
    EXPECT_EQ(L"unfiltered", g_backEnd->writes[2].text);
}

}  // namespace
}  // namespace ETWLogging
