#pragma once
// The promise/future pair behind a Reply: a repeatable (shared) future of a shared
// Message, fulfilled once by the bus client with a value or an error. A promise that is
// destroyed unfulfilled leaves a broken-promise error (std::future_error), as the
// standard pair does.
//
// Built on the Windows SRW lock and condition variable instead of std::promise and
// std::shared_future: with MinGW's thread emulation every standard hand-off costs about a
// millisecond under Wine, which would dominate a bus round trip.

#include <windows.h>

#include <cstdint>
#include <exception>
#include <memory>

namespace Tarsel {

class Message;

namespace internal {
struct ReplyState;
}

class ReplyFuture {
  public:
    ReplyFuture() = default;

    // False for a default-made future: it has no shared state.
    bool valid() const noexcept { return state_ != nullptr; }
    // Waits at most ms milliseconds (negative counts as 0); true when the outcome is set.
    // Requires valid().
    bool waitFor(std::int64_t ms) const;
    // The value, or the stored error rethrown. Waits until the outcome is set.
    std::shared_ptr<Message> get() const;

  private:
    friend class ReplyPromise;
    explicit ReplyFuture(std::shared_ptr<internal::ReplyState> state) : state_(std::move(state)) {}
    std::shared_ptr<internal::ReplyState> state_;
};

class ReplyPromise {
  public:
    ReplyPromise();
    ~ReplyPromise();
    ReplyPromise(ReplyPromise&& other) noexcept = default;
    ReplyPromise& operator=(ReplyPromise&& other) noexcept;
    ReplyPromise(const ReplyPromise&) = delete;
    ReplyPromise& operator=(const ReplyPromise&) = delete;

    ReplyFuture getFuture() const { return ReplyFuture(state_); }
    // Only the first outcome counts; later ones are ignored.
    void setValue(std::shared_ptr<Message> value);
    void setError(std::exception_ptr error);

  private:
    void abandon() noexcept;
    std::shared_ptr<internal::ReplyState> state_;
};

}  // namespace Tarsel
