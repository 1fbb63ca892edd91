/*
 * Tests that the performance timer logs exactly once, at Normal severity, and only while Normal is
 * enabled. The first test splits the logged text into five bar-separated fields and checks the
 * marker and the name. It also checks that start does not exceed stop and that elapsed equals
 * their difference.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "performance/PerfTimer.h"
#include "support/CapturingLog.h"

namespace Tarsel::internal {
namespace {

using testsupport::CapturingLog;
using testsupport::LogCapture;

TEST(PerfTimer, LogsOnceWhenStoppedAndThenDestroyed) {
    LogCapture log;
    {
        PerfTimer timer(L"MessageBusLib::MessageBusLib");
        // Sleeping 20 leaves room for coarse clocks while keeping the elapsed >= 10 check below.
        Sleep(20);
        timer.stop();
        // Neither the second stop nor the destructor at the end of the scope may add another line.
        timer.stop();
    }
    const auto lines = log.lines();
    ASSERT_EQ(1u, lines.size()) << log.dump();
    EXPECT_EQ(ETWLogging::LOG_NORMAL, lines[0].severity);
    EXPECT_EQ(L"performance\\PerfTimer", lines[0].file);
    EXPECT_EQ(L"Tarsel::internal::PerfTimer::stop", lines[0].function);
    EXPECT_EQ(54u, lines[0].line);

    // "M12NPerfTimer|name|start|stop|elapsed"
    std::vector<std::wstring> fields;
    std::wstring rest = lines[0].text;
    // Splits at each bar; the last field has no bar after it, so it is pushed after the loop.
    for (std::size_t bar; (bar = rest.find(L'|')) != std::wstring::npos; rest.erase(0, bar + 1)) {
        fields.push_back(rest.substr(0, bar));
    }
    fields.push_back(rest);
    ASSERT_EQ(5u, fields.size()) << testsupport::narrow(lines[0].text);
    EXPECT_EQ(L"M12NPerfTimer", fields[0]);
    EXPECT_EQ(L"MessageBusLib::MessageBusLib", fields[1]);
    const long long start = std::stoll(fields[2]);
    const long long stop = std::stoll(fields[3]);
    const long long elapsed = std::stoll(fields[4]);
    EXPECT_LE(start, stop);
    EXPECT_EQ(stop - start, elapsed);
    EXPECT_GE(elapsed, 10);
}

TEST(PerfTimer, LogsNothingWhenNormalSeverityIsDisabled) {
    LogCapture log;
    // With the threshold at Information, the timer's Normal line is suppressed.
    CapturingLog::process().SetSeverity(ETWLogging::LOG_INFORMATION);
    { PerfTimer timer(L"quiet"); }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

}  // namespace
}  // namespace Tarsel::internal
