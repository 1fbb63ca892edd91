#pragma once
// The handle a requester gets on the reply the bus will deliver later. Meant for one
// thread at a time (the requester); the reply itself arrives on a bus thread.

#include <cstdint>
#include <memory>

namespace Tarsel {

class Message;

enum class ReplyStatus : std::int32_t {
    Received = 0,  // the reply message is available
    Pending = 1,   // not decided yet
    TimedOut = 2,  // the deadline passed, or the bus reported that no reply came in time
    Failed = 3,    // another bus failure, an empty reply, or an unusable future
};

class Reply {
  public:
    virtual ~Reply() = default;
    // The current status, without waiting.
    virtual ReplyStatus status() = 0;
    // The reply when the status is Received, otherwise empty.
    virtual std::shared_ptr<Message> message() = 0;
    // Waits at most until the request's deadline; once decided, returns that status again.
    virtual ReplyStatus wait() = 0;
    // Waits at most durationMs (negative counts as 0) and looks at the reply again even
    // when an earlier wait has decided the status.
    virtual ReplyStatus waitFor(const std::int64_t& durationMs) = 0;
};

}  // namespace Tarsel
