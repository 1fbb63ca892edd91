/*
 * Tracks the reply to one request: a future that the bus client fulfils, plus an absolute deadline
 * on the unbiased millisecond clock. wait() blocks until the reply arrives or the deadline passes,
 * and once the status leaves Pending later calls just return it. waitFor() waits only the given
 * time and leaves the status unchanged on timeout, so the caller can wait again. getReplyMessage
 * is the one place that reads the future and maps its value or stored error to Received, TimedOut
 * or Failed.
 */
#include "message/ReplyImpl.h"

#include <limits>
#include <system_error>

#include "Logging/LogManager.h"
#include "system/UnbiasedTime.h"

namespace Tarsel {

namespace {

constexpr const wchar_t kLogFile[] = L"message\\ReplyImpl";
constexpr const wchar_t kInvalidFuture[] = L"Reply future is in an invalid state. Returning.";
constexpr std::int64_t kDeadlineGraceMs = 1000;
// One wait on the future never asks for more than this; longer waits loop, so the tick
// arithmetic stays far from overflow.
constexpr std::int64_t kLongestSingleWaitMs = 24LL * 60 * 60 * 1000;

// Adds an unsigned amount to a signed tick count and clamps at the int64 maximum instead of
// wrapping. A timeout of UINT64_MAX therefore gives the maximum, and that deadline never passes on
// this clock.
std::int64_t saturatedAdd(std::int64_t base, std::uint64_t add) noexcept {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (add > static_cast<std::uint64_t>(kMax - base)) {
        return kMax;
    }
    return base + static_cast<std::int64_t>(add);
}

// Returns true as soon as the future is ready within ms, and waits in slices of at most one day. A
// 3-day wait is three 24-hour calls. A negative ms becomes a single zero-length poll.
bool waitReady(const ReplyFuture& future, std::int64_t ms) {
    if (ms < 0) {
        ms = 0;
    }
    for (;;) {
        const std::int64_t chunk = ms < kLongestSingleWaitMs ? ms : kLongestSingleWaitMs;
        if (future.waitFor(chunk)) {
            return true;
        }
        ms -= chunk;
        if (ms <= 0) {
            return false;
        }
    }
}

}  // namespace

std::int64_t replyClockNow() noexcept {
    return static_cast<std::int64_t>(Plinth::UnbiasedMilliseconds());
}

// The deadline is now + timeout + 1000 ms grace, and each addition saturates. With now 5,000 and
// timeout 30,000 the deadline is 36,000.
ReplyImpl::ReplyImpl(ReplyFuture future, const std::uint64_t& timeoutMs)
    : future_(std::move(future)),
      deadline_(saturatedAdd(saturatedAdd(replyClockNow(), timeoutMs), kDeadlineGraceMs)) {}

std::shared_ptr<Message> ReplyImpl::message() {
    // The reply is exposed only once the status is Received; Pending, TimedOut and Failed all give
    // null.
    return status_ == ReplyStatus::Received ? reply_ : nullptr;
}

ReplyStatus ReplyImpl::wait() {
    // Once resolved, the status is final and the future is not read again.
    if (status_ != ReplyStatus::Pending) {
        return status_;
    }
    status_ = getReplyMessage();
    return status_;
}

ReplyStatus ReplyImpl::waitFor(const std::int64_t& durationMs) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::ReplyImpl::waitFor";
    if (!future_.valid()) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, kInvalidFuture);
        status_ = ReplyStatus::Failed;
        return status_;
    }
    // On timeout the status is left unchanged (still Pending if never resolved), so a later wait
    // or waitFor can still succeed.
    if (!waitReady(future_, durationMs)) {
        TLOG(ETWLogging::LOG_WARNING, kLogFile, kFunction, L"Reply waitFor timed out. Returning.");
        return status_;
    }
    status_ = getReplyMessage();
    return status_;
}

ReplyStatus ReplyImpl::getReplyMessage() {
    static constexpr const wchar_t kFunction[] = L"Tarsel::ReplyImpl::getReplyMessage";
    if (!future_.valid()) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, kInvalidFuture);
        return ReplyStatus::Failed;
    }
    // Polls with a zero wait, then sleeps up to the remaining time plus 1 ms. With remaining 0 it
    // sleeps 1 ms, the next pass sees -1 and returns TimedOut.
    while (!future_.waitFor(0)) {
        const std::int64_t remaining = deadline_ - replyClockNow();
        if (remaining < 0) {
            TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction,
                 L"Reply future did not get fulfilled on time. Returning.");
            return ReplyStatus::TimedOut;
        }
        // Wake at least once past the deadline so the loop ends.
        waitReady(future_, remaining + 1);
    }
    try {
        reply_ = future_.get();
    } catch (const std::system_error& error) {
        // The client stores ECANCELED for a bus timeout; a broken promise (client gone)
        // and every other error are failures.
        if (error.code() == std::errc::operation_canceled) {
            return ReplyStatus::TimedOut;
        }
        return ReplyStatus::Failed;
    } catch (...) {
        return ReplyStatus::Failed;
    }
    // A fulfilled future holding null counts as Failed, so Received always comes with a message.
    return reply_ ? ReplyStatus::Received : ReplyStatus::Failed;
}

}  // namespace Tarsel
