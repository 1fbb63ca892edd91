/*
 * Implements the one-shot reply hand-off. The promise and every future taken from it share a
 * ReplyState: settle records the first value or error under the SRW lock and wakes all waiters,
 * while waitFor and get sleep on the condition variable until ready is set. A promise that is
 * destroyed, or overwritten by a move, settles its state with a broken-promise error, which is
 * ignored if an outcome was already set.
 */
#include "message/ReplyFuture.h"

#include <future>

namespace Tarsel {

namespace internal {

struct ReplyState {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE settled = CONDITION_VARIABLE_INIT;
    bool ready = false;
    std::shared_ptr<Message> value;
    std::exception_ptr error;

    // Under the lock: the first outcome wins.
    void settle(std::shared_ptr<Message> newValue, std::exception_ptr newError) {
        AcquireSRWLockExclusive(&lock);
        const bool first = !ready;
        if (first) {
            value = std::move(newValue);
            error = std::move(newError);
            ready = true;
        }
        ReleaseSRWLockExclusive(&lock);
        // The wake happens after the lock is released, so woken waiters do not at once block on it
        // again.
        if (first) {
            WakeAllConditionVariable(&settled);
        }
    }
};

}  // namespace internal

bool ReplyFuture::waitFor(std::int64_t ms) const {
    internal::ReplyState& state = *state_;
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms < 0 ? 0 : ms);
    AcquireSRWLockExclusive(&state.lock);
    // Rechecks ready and the clock after each wake, because the sleep can end early or spuriously.
    while (!state.ready) {
        const ULONGLONG now = GetTickCount64();
        if (now >= end) {
            break;
        }
        const ULONGLONG left = end - now;
        SleepConditionVariableSRW(&state.settled, &state.lock,
                                  left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left), 0);
    }
    const bool ready = state.ready;
    ReleaseSRWLockExclusive(&state.lock);
    return ready;
}

std::shared_ptr<Message> ReplyFuture::get() const {
    internal::ReplyState& state = *state_;
    AcquireSRWLockExclusive(&state.lock);
    while (!state.ready) {
        SleepConditionVariableSRW(&state.settled, &state.lock, INFINITE, 0);
    }
    std::shared_ptr<Message> value = state.value;
    std::exception_ptr error = state.error;
    ReleaseSRWLockExclusive(&state.lock);
    if (error) {
        std::rethrow_exception(error);
    }
    return value;
}

ReplyPromise::ReplyPromise() : state_(std::make_shared<internal::ReplyState>()) {}

ReplyPromise::~ReplyPromise() {
    abandon();
}

ReplyPromise& ReplyPromise::operator=(ReplyPromise&& other) noexcept {
    if (this != &other) {
        abandon();
        // The moved-from promise is left with no state, so its own destructor settles nothing.
        state_ = std::move(other.state_);
    }
    return *this;
}

void ReplyPromise::setValue(std::shared_ptr<Message> value) {
    state_->settle(std::move(value), nullptr);
}

void ReplyPromise::setError(std::exception_ptr error) {
    state_->settle(nullptr, std::move(error));
}

void ReplyPromise::abandon() noexcept {
    if (!state_) {
        return;
    }
    try {
        state_->settle(nullptr, std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
    } catch (...) {
        // No memory for the error: waiters still time out at their deadline.
    }
    state_.reset();
}

}  // namespace Tarsel
