#pragma once
// The Reply of a request made through the bus client. Its deadline lies one second after
// the timeout the bus library was given, on the unbiased interrupt time, so a bus that
// never reports back still ends the wait.

#include <cstdint>
#include <memory>

#include "message/Message.h"
#include "message/ReplyFuture.h"
#include "message/Reply.h"

namespace Tarsel {

class ReplyImpl final : public Reply {
  public:
    ReplyImpl(ReplyFuture future, const std::uint64_t& timeoutMs);

    ReplyStatus status() override { return status_; }
    std::shared_ptr<Message> message() override;
    ReplyStatus wait() override;
    ReplyStatus waitFor(const std::int64_t& durationMs) override;

    std::int64_t deadline() const noexcept { return deadline_; }

  private:
    // Waits for the future until the deadline and takes its value or error.
    ReplyStatus getReplyMessage();

    ReplyStatus status_ = ReplyStatus::Pending;
    std::shared_ptr<Message> reply_;
    ReplyFuture future_;
    std::int64_t deadline_;
};

// Milliseconds of the unbiased interrupt time, as the deadline counts them.
std::int64_t replyClockNow() noexcept;

}  // namespace Tarsel
