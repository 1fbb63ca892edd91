/*
 * Tests the logging front end against the CapturingLog back end. It covers severity names and
 * clamping, the process threshold and master switch, the TLOG call-site macro, wide format
 * conversions, truncation of long messages, failing opens, and the fixed-severity and LogV
 * operations of the logging base. Most tests create a LogCapture first and then read back each
 * captured line with its severity, file, function and line. The LoggerSetup tests check that the
 * process-wide setup values are stored and read together, and that a default-constructed setup
 * starts with placeholder group and host.
 */
#include <gtest/gtest.h>

#include <string>

#include "Logging/LogManager.h"
#include "Logging/LoggerSetup.h"
#include "support/CapturingLog.h"

namespace ETWLogging {
namespace {

using testsupport::CapturingLog;
using testsupport::LogCapture;

TEST(LogSeverity, NamesComeFromOneTable) {
    const wchar_t* expected[] = {L"Normal", L"Warning",  L"Information",
                                 L"Error",  L"Critical", L"Information"};
    // Severities 1 to 6 index the table at s - 1; 6 shares the name Information with 3, and 0 and
    // 7, being out of range, give empty text.
    for (LogSeverity s = 1; s <= 6; ++s) {
        EXPECT_STREQ(expected[s - 1], severityName(s));
    }
    EXPECT_STREQ(L"", severityName(0));
    EXPECT_STREQ(L"", severityName(7));
    // Values below 1 clamp up to 1 and values above 6 clamp down to 6, as 0 and 100 show.
    EXPECT_EQ(1u, clampSeverity(0));
    EXPECT_EQ(6u, clampSeverity(100));
}

TEST(LogManager, DefaultThresholdPassesThreeAndAbove) {
    LogCapture log;
    // Under the default threshold, severities 1 and 2 are off and 3 to 6 are on.
    CapturingLog::process().SetSeverity(LOG_DEFAULT_THRESHOLD);
    EXPECT_FALSE(CLogManager::IsEnabled(1));
    EXPECT_FALSE(CLogManager::IsEnabled(2));
    for (LogSeverity s = 3; s <= 6; ++s) {
        EXPECT_TRUE(CLogManager::IsEnabled(s)) << s;
    }
    CapturingLog::process().SetEnabled(false);
    EXPECT_FALSE(CLogManager::IsEnabled(4)) << "the master switch turns everything off";
    // The switch is turned back on so it is not left off after this test ends.
    CapturingLog::process().SetEnabled(true);
}

TEST(LogManager, TheCallSiteConventionSkipsDisabledMessages) {
    LogCapture log;
    CapturingLog::process().SetSeverity(LOG_ERROR);
    // Warning is below the Error threshold, so the macro skips this message; the line count below
    // would reveal any leak.
    TLOG(LOG_WARNING, L"tests\\LogManagerTest", L"Test::caller", L"dropped %ls", L"x");
    // Taken one line before the kept call, so the captured record must carry the line of that TLOG
    // invocation.
    const auto expectedLine = static_cast<std::uint32_t>(__LINE__ + 1);
    TLOG(LOG_ERROR, L"tests\\LogManagerTest", L"Test::caller", L"kept %ls", L"y");
    const auto lines = log.lines();
    ASSERT_EQ(1u, lines.size()) << log.dump();
    EXPECT_EQ(L"kept y", lines[0].text);
    EXPECT_EQ(LOG_ERROR, lines[0].severity);
    EXPECT_EQ(L"tests\\LogManagerTest", lines[0].file);
    EXPECT_EQ(L"Test::caller", lines[0].function);
    EXPECT_EQ(expectedLine, lines[0].line);
}

TEST(LogManager, WideFormatsFollowMsvcRules) {
    LogCapture log;
    // Holds a non-ASCII character, so the wide text has to pass through unchanged.
    const std::wstring wide = L"w\u00e9ide";
    struct Case {
        std::wstring expected;
        DWORD result;
    };
    // Each result is computed while the array is built, in row order, so lines[i] matches
    // cases[i]. In these wide formats %s takes a wide string and %hs a narrow one, and %lu keeps a
    // 32-bit value above INT_MAX, here 0x80000008 = 2147483656.
    const Case cases[] = {
        {L"s=w\u00e9ide", CLogManager::Log(LOG_ERROR, L"f", L"fn", 1, L"s=%s", wide.c_str())},
        {L"ls=w\u00e9ide", CLogManager::Log(LOG_ERROR, L"f", L"fn", 1, L"ls=%ls", wide.c_str())},
        {L"hs=narrow", CLogManager::Log(LOG_ERROR, L"f", L"fn", 1, L"hs=%hs", "narrow")},
        {L"lu=2147483656", CLogManager::Log(LOG_ERROR, L"f", L"fn", 1, L"lu=%lu", 0x80000008ul)},
        {L"lld=-9000000000", CLogManager::Log(LOG_ERROR, L"f", L"fn", 1, L"lld=%lld", -9000000000ll)},
        {L"ld=-5 d=7", CLogManager::Log(LOG_ERROR, L"f", L"fn", 1, L"ld=%ld d=%d", -5l, 7)},
    };
    const auto lines = log.lines();
    ASSERT_EQ(std::size(cases), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(cases[i].expected, lines[i].text);
        EXPECT_EQ(0u, cases[i].result);
    }
}

TEST(LogManager, LongMessagesAreCutByTheFrontEnd) {
    LogCapture log;
    struct Case {
        std::size_t length;
        std::size_t arrives;
    };
    // Texts of up to 4160 characters arrive whole; from 4161 on, they arrive as 2080 characters,
    // so 5000 also gives 2080 rather than a clamp to the limit.
    const Case cases[] = {{4000, 4000}, {4160, 4160}, {4161, 2080}, {5000, 2080}, {2081, 2081}};
    for (const Case& c : cases) {
        log.clear();
        const std::wstring text(c.length, L'x');
        CLogManager::Log(LOG_ERROR, L"f", L"fn", 1, L"%ls", text.c_str());
        const auto lines = log.lines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.arrives, lines[0].text.size()) << c.length;
    }
}

TEST(LogManager, AFailingOpenDropsTheMessageAndReturnsItsCode) {
    LogCapture log;
    // While opening fails with ERROR_ACCESS_DENIED, both Log and LogText return that code and no
    // line is captured.
    CapturingLog::process().setOpenResult(ERROR_ACCESS_DENIED);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), CLogManager::Log(LOG_ERROR, L"f", L"fn", 1, L"lost"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED),
              CLogManager::LogText(L"f", L"fn", 1, LOG_ERROR, L"lost"));
    CapturingLog::process().setOpenResult(0);
    EXPECT_TRUE(log.lines().empty());
}

TEST(LogManager, LogTextWritesWithoutAThresholdTest) {
    LogCapture log;
    // Under a Critical threshold, a Normal message still goes through LogText, along with the
    // given line number 7.
    CapturingLog::process().SetSeverity(LOG_CRITICAL);
    EXPECT_EQ(0u, CLogManager::LogText(L"Logging\\internal_logging", L"Plinth::CLogger::Log", 7, LOG_NORMAL,
                                       L"from the base library"));
    ASSERT_TRUE(log.has(LOG_NORMAL, L"Plinth::CLogger::Log", L"from the base library"));
    EXPECT_EQ(7u, log.lines()[0].line);
}

TEST(LoggingBase, FixedSeverityOperationsCutAt4159CharactersAndSkipTheThreshold) {
    LogCapture log;
    CLoggingIf& backEnd = CapturingLog::process();
    // A Critical threshold would block all but one of these, yet all five are captured, so the
    // fixed-severity calls ignore it.
    backEnd.SetSeverity(LOG_CRITICAL);
    const std::wstring text(5000, L'y');
    backEnd.LogNormal(L"f", L"fn", 3, L"%ls", text.c_str());
    backEnd.LogError(L"f", L"fn", 3, L"e");
    backEnd.LogWarning(L"f", L"fn", 3, L"w");
    backEnd.LogCritical(L"f", L"fn", 3, L"c");
    backEnd.LogInformation(L"f", L"fn", 3, L"i%d", 3);
    const auto lines = log.lines();
    ASSERT_EQ(5u, lines.size());
    // The 5000-character message arrives cut to 4159 characters, a different limit from the front
    // end's.
    EXPECT_EQ(4159u, lines[0].text.size());
    const LogSeverity severities[] = {LOG_NORMAL, LOG_ERROR, LOG_WARNING, LOG_CRITICAL, LOG_INFORMATION};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(severities[i], lines[i].severity);
    }
    EXPECT_EQ(L"i3", lines[4].text);
}

TEST(LoggingBase, LogVAppliesTheThreshold) {
    LogCapture log;
    CLoggingIf& backEnd = CapturingLog::process();
    backEnd.SetSeverity(LOG_ERROR);
    // Unlike LogNormal and the other fixed-severity calls, LogV drops a Warning that is below the
    // Error threshold.
    backEnd.LogV(LOG_WARNING, L"f", L"fn", 1, L"below");
    backEnd.LogV(LOG_ERROR, L"f", L"fn", 1, L"at %ls", L"threshold");
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(L"at threshold", log.lines()[0].text);
    backEnd.SetSeverity(0);
    EXPECT_EQ(1u, backEnd.GetSeverity()) << "thresholds clamp to 1..6";
    backEnd.SetSeverity(9);
    EXPECT_EQ(6u, backEnd.GetSeverity());
}

TEST(LoggerSetup, StoresAllValuesTogether) {
    // Saved first because the setup is process-wide; the last call puts it back, passing nullptr
    // for each empty optional.
    const LoggerSetup before = GetLoggerSetup();
    SetLoggerSetup(L"App", L"Group", nullptr, L"Host", 1);
    LoggerSetup setup = GetLoggerSetup();
    EXPECT_EQ(L"App", setup.etwAppName.value());
    EXPECT_EQ(L"Group", setup.group.value());
    EXPECT_EQ(L"Host", setup.host.value());
    EXPECT_EQ(1u, setup.mechanismOverride);
    EXPECT_EQ(CurrentModuleHandle(), setup.module) << "a null module means this library's own";

    // Null texts leave every optional empty, so nullptr clears earlier values rather than keeping
    // them.
    SetLoggerSetup(nullptr, nullptr, nullptr, nullptr, 0);
    setup = GetLoggerSetup();
    EXPECT_FALSE(setup.etwAppName || setup.group || setup.host);
    SetLoggerSetup(before.etwAppName ? before.etwAppName->c_str() : nullptr,
                   before.group ? before.group->c_str() : nullptr, before.module,
                   before.host ? before.host->c_str() : nullptr, before.mechanismOverride);
}

TEST(LoggerSetup, StartsWithThePlaceholderGroupAndHost) {
    // A freshly constructed setup rather than the global one, so earlier SetLoggerSetup calls
    // cannot affect these defaults.
    const LoggerSetup fresh;
    EXPECT_EQ(L"_no_group", fresh.group.value());
    EXPECT_EQ(L"_no_host", fresh.host.value());
    EXPECT_FALSE(fresh.etwAppName.has_value());
    EXPECT_EQ(nullptr, fresh.module);
    EXPECT_EQ(0u, fresh.mechanismOverride);
}

}  // namespace
}  // namespace ETWLogging
