/*
 * These tests cover ReplyImpl, which waits on a ReplyFuture against a deadline and turns its
 * outcome into a ReplyStatus, and also the ReplyPromise/ReplyFuture pair itself. They check that
 * the deadline is taken on replyClockNow plus the timeout plus one second, and that it saturates
 * instead of overflowing. They also check how a value, an error or a broken promise maps to a
 * status. wait() settles the status once, while waitFor() polls the future again each time it is
 * called. The log lines are checked through LogCapture, keyed by the function names below.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

#include "message/ReplyImpl.h"
#include "support/CapturingLog.h"

using namespace Tarsel;
using testsupport::LogCapture;

namespace {

// These are the function names the log lines carry. LogCapture matches on them together with the
// level and the text.
constexpr const wchar_t kWaitFor[] = L"Tarsel::ReplyImpl::waitFor";
constexpr const wchar_t kGetReply[] = L"Tarsel::ReplyImpl::getReplyMessage";

// promise is declared before future, so it already exists when future's initializer calls
// getFuture on it. Swapping the two members would read a promise that has not been built yet.
struct Promised {
    ReplyPromise promise;
    ReplyFuture future = promise.getFuture();
};

std::int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

}  // namespace

// The deadline is the clock at construction plus the timeout plus 1000 ms. A timeout of 250 gives
// now + 1250. The bounds allow for the clock moving on while the constructor runs.
TEST(ReplyImplTest, DeadlineIsOneSecondAfterTheTimeoutOnTheUnbiasedClock) {
    Promised pending;
    const std::int64_t before = replyClockNow();
    const ReplyImpl reply(pending.future, 250);
    const std::int64_t after = replyClockNow();
    EXPECT_GE(reply.deadline(), before + 1250);
    EXPECT_LE(reply.deadline(), after + 1250);
}

// Adding the largest unsigned timeout to the clock would not fit in int64, so the deadline stops
// at INT64_MAX. A reply that is already set is still received at once.
TEST(ReplyImplTest, HugeTimeoutSaturatesInsteadOfWrapping) {
    Promised pending;
    const std::uint64_t forever = std::numeric_limits<std::uint64_t>::max();
    ReplyImpl reply(pending.future, forever);
    EXPECT_EQ(std::numeric_limits<std::int64_t>::max(), reply.deadline());
    pending.promise.setValue(createMessage(L"r", L"", L""));
    EXPECT_EQ(ReplyStatus::Received, reply.wait());
}

// Setting the promise does not change the status by itself. The status and message update only
// inside wait or waitFor.
TEST(ReplyImplTest, ReceivedReplyIsAvailableOnlyAfterTheWait) {
    Promised pending;
    ReplyImpl reply(pending.future, 1000);
    const auto message = createMessage(L"Reply", L"", L"42");
    pending.promise.setValue(message);
    EXPECT_EQ(ReplyStatus::Pending, reply.status());
    EXPECT_EQ(nullptr, reply.message());
    EXPECT_EQ(ReplyStatus::Received, reply.wait());
    EXPECT_EQ(ReplyStatus::Received, reply.status());
    EXPECT_EQ(message, reply.message());
}

// The reply arrives after about 50 ms, long before the 6 s deadline. The 3000 ms bound shows the
// wait ends when the value is set, not at the deadline.
TEST(ReplyImplTest, ReplyFromAnotherThreadEndsTheWait) {
    Promised pending;
    ReplyImpl reply(pending.future, 5000);
    std::thread bus([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pending.promise.setValue(createMessage(L"Reply", L"", L""));
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReplyStatus::Received, reply.wait());
    EXPECT_LT(elapsedMs(start), 3000);
    bus.join();
}

// operation_canceled from the bus counts as a timeout. Any other system_error, any other
// exception, and a null message all count as failures, and none of them stores a message.
TEST(ReplyImplTest, FutureOutcomesMapToStatuses) {
    struct Case {
        const char* what;
        std::exception_ptr error;
        bool emptyValue;
        ReplyStatus expected;
    };
    const Case cases[] = {
        {"bus timeout",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled))),
         false, ReplyStatus::TimedOut},
        {"bus failure",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::no_message_available))),
         false, ReplyStatus::Failed},
        {"other error", std::make_exception_ptr(std::runtime_error("x")), false, ReplyStatus::Failed},
        {"empty reply", nullptr, true, ReplyStatus::Failed},
    };
    for (const Case& c : cases) {
        Promised pending;
        ReplyImpl reply(pending.future, 1000);
        if (c.error) {
            pending.promise.setError(c.error);
        } else {
            pending.promise.setValue(nullptr);
        }
        EXPECT_EQ(c.expected, reply.wait()) << c.what;
        EXPECT_EQ(nullptr, reply.message()) << c.what;
        // A later waitFor reads the same outcome again.
        EXPECT_EQ(c.expected, reply.waitFor(0)) << c.what;
    }
}

// The promise is destroyed without an outcome, so the future sees a broken promise and the reply
// fails.
TEST(ReplyImplTest, AbandonedPromiseFails) {
    ReplyFuture future;
    {
        Promised pending;
        future = pending.future;
    }
    ReplyImpl reply(future, 1000);
    EXPECT_EQ(ReplyStatus::Failed, reply.wait());
}

// A timeout of 0 still waits the extra second before giving up, hence the 900 ms lower bound. The
// error is logged under getReplyMessage.
TEST(ReplyImplTest, ReplyThatNeverComesTimesOutOneSecondAfterTheTimeout) {
    LogCapture log;
    Promised pending;
    ReplyImpl reply(pending.future, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReplyStatus::TimedOut, reply.wait());
    const std::int64_t waited = elapsedMs(start);
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 5000);
    EXPECT_TRUE(
        log.has(ETWLogging::LOG_ERROR, kGetReply, L"Reply future did not get fulfilled on time. Returning."));
    // Decided: wait() does not look again.
    EXPECT_EQ(ReplyStatus::TimedOut, reply.wait());
}

// Once wait() has decided TimedOut, a late reply does not change what wait() returns. Only
// waitFor() reads the future again and moves the status to Received.
TEST(ReplyImplTest, LateReplyIsFoundByWaitForAfterWaitTimedOut) {
    Promised pending;
    ReplyImpl reply(pending.future, 0);
    ASSERT_EQ(ReplyStatus::TimedOut, reply.wait());
    const auto late = createMessage(L"Late", L"", L"");
    pending.promise.setValue(late);
    EXPECT_EQ(ReplyStatus::TimedOut, reply.wait());
    EXPECT_EQ(nullptr, reply.message());
    EXPECT_EQ(ReplyStatus::Received, reply.waitFor(1000));
    EXPECT_EQ(late, reply.message());
}

// With a 60 s deadline, each short or negative waitFor runs out at once. Each one logs a warning
// and leaves the status at Pending, because only the final deadline makes a reply TimedOut.
TEST(ReplyImplTest, WaitForThatRunsOutLeavesThePendingStatus) {
    LogCapture log;
    Promised pending;
    ReplyImpl reply(pending.future, 60000);
    for (const std::int64_t duration : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{30}}) {
        EXPECT_EQ(ReplyStatus::Pending, reply.waitFor(duration)) << duration;
    }
    EXPECT_EQ(3u, log.count(ETWLogging::LOG_WARNING, kWaitFor, L"Reply waitFor timed out. Returning."));
    EXPECT_EQ(ReplyStatus::Pending, reply.status());
}

// A default-built ReplyFuture has no shared state. Both wait and waitFor return Failed without
// throwing, and each logs under its own function name.
TEST(ReplyImplTest, UnusableFutureFailsWithoutThrowing) {
    LogCapture log;
    ReplyImpl waited(ReplyFuture(), 1000);
    EXPECT_EQ(ReplyStatus::Failed, waited.wait());
    EXPECT_TRUE(
        log.has(ETWLogging::LOG_ERROR, kGetReply, L"Reply future is in an invalid state. Returning."));

    ReplyImpl polled(ReplyFuture(), 1000);
    EXPECT_EQ(ReplyStatus::Failed, polled.waitFor(10));
    EXPECT_EQ(ReplyStatus::Failed, polled.status());
    EXPECT_TRUE(log.has(ETWLogging::LOG_ERROR, kWaitFor, L"Reply future is in an invalid state. Returning."));
}

// Copies of a future share one outcome. The setError after setValue is ignored, so both copies
// read the first message.
TEST(ReplyFutureTest, FirstOutcomeWinsAndEveryCopyReadsIt) {
    ReplyPromise promise;
    const ReplyFuture first = promise.getFuture();
    const ReplyFuture second = first;
    EXPECT_FALSE(first.waitFor(0));
    const auto message = createMessage(L"R", L"", L"");
    promise.setValue(message);
    promise.setError(std::make_exception_ptr(std::runtime_error("late")));
    EXPECT_TRUE(second.waitFor(0));
    EXPECT_EQ(message, first.get());
    EXPECT_EQ(message, second.get());

    // A moved-from promise abandons nothing; the moved-to one still owns the outcome.
    ReplyPromise moved = std::move(promise);
    // The future is taken before the move, so it stays tied to the state that holder now owns.
    ReplyPromise fresh;
    const ReplyFuture pending = fresh.getFuture();
    ReplyPromise holder = std::move(fresh);
    EXPECT_FALSE(pending.waitFor(0));
    holder = ReplyPromise();  // the old state is abandoned: broken promise
    ASSERT_TRUE(pending.waitFor(0));
    EXPECT_THROW(pending.get(), std::future_error);
}
