// Many requester threads against one responder on the real bus, with some replies sent
// after their request has timed out: every request must end exactly once, with the right
// reply or status, and the client must hold no reply entry afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BusTestSupport.h"
#include "SwitchyardLibrary.h"
#include "bus/MessageBusClient.h"
#include "bus/MessageBusShimImpl.h"
#include "support/CapturingLog.h"

using namespace Tarsel;
using namespace bustest;

namespace {

// Eight threads of 2000 requests each make 16000 requests, stored at thread * 2000 + index in the
// outcomes vector.
constexpr int kThreads = 8;
constexpr int kRequestsPerThread = 2000;
constexpr int kLateEvery = 97;  // these get their reply only after their timeout
constexpr std::uint64_t kLateTimeoutMs = 30;
constexpr std::uint64_t kTimeoutMs = 20000;
// How long after its timeout a late request is answered: wide enough that a loaded
// machine cannot deliver the reply before the bus has timed the request out.
constexpr std::uint64_t kLateMarginMs = 1000;

// Marks every 97th request, counted across all threads, as late. Thread 0 index 97 is late, and so
// is thread 1 index 37, since 1 * 2000 + 37 = 2037 = 21 * 97. Over the indices 0 to 15999 this
// gives 165 late requests, which the test expects to exceed 100.
bool isLate(int thread, int index) {
    return (thread * kRequestsPerThread + index) % kLateEvery == 0;
}

// Gives each request a unique payload such as "3:17", so a reply echoed for the wrong request
// fails the payload check.
std::wstring payloadOf(int thread, int index) {
    return std::to_wstring(thread) + L":" + std::to_wstring(index);
}

// Holds late requests and answers each once its requester has given up on it.
class LateReplier {
  public:
    // thread_ is declared last, so run starts only after the mutex, queue and counters it uses
    // already exist.
    LateReplier(MessageBusClient& responder, std::atomic<int>& sent, std::atomic<int>& refused)
        : responder_(responder), sent_(sent), refused_(refused), thread_([this] { run(); }) {}
    ~LateReplier() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // The due time is counted from when the responder receives the request, so it falls at least
    // kLateTimeoutMs plus kLateMarginMs after the request was sent.
    void add(std::shared_ptr<Message> request) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            queue_.emplace_back(
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kLateTimeoutMs + kLateMarginMs),
                std::move(request));
        }
        wake_.notify_all();
    }

  private:
    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait_for(guard, std::chrono::milliseconds(10));
            const auto now = std::chrono::steady_clock::now();
            // Entries are queued in arrival order with the same delay, so the front is the
            // earliest due. Once stopping_ is set, everything left is sent at once.
            while (!queue_.empty() && (queue_.front().first <= now || stopping_)) {
                auto request = queue_.front().second;
                queue_.pop_front();
                // The lock is released around publish so that add, called from bus callbacks, is
                // not blocked while a reply is being sent.
                guard.unlock();
                const ModuleStatus status =
                    responder_.publish(replyTo(request, L"late:" + request->payload()));
                ++sent_;
                // NOT_FOUND is the bus refusing a reply whose request it has already closed.
                if (status == MODULE_STATUS_NOT_FOUND) {
                    ++refused_;
                }
                guard.lock();
            }
            if (stopping_ && queue_.empty()) {
                return;
            }
        }
    }

    MessageBusClient& responder_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<Message>>> queue_;
    bool stopping_ = false;
    std::atomic<int>& sent_;
    std::atomic<int>& refused_;
    std::thread thread_;
};

}  // namespace

TEST(BusStressTest, EveryRequestEndsExactlyOnceWithTheRightOutcome) {
    SwitchyardLibrary library;
    ASSERT_NE(nullptr, library.functions());
    Connection requesterConnection(library.functions());
    Connection responderConnection(library.functions());
    auto responder = std::make_shared<MessageBusClient>(
        std::make_shared<MessageBusShimImpl>(responderConnection.handle(), library.functions()), nullptr);
    auto requester = std::make_shared<MessageBusClient>(
        std::make_shared<MessageBusShimImpl>(requesterConnection.handle(), library.functions()), nullptr);

    std::atomic<int> lateSent{0};
    std::atomic<int> lateRefused{0};
    auto late = std::make_unique<LateReplier>(*responder, lateSent, lateRefused);
    MessageBusClient* self = responder.get();
    LateReplier* lateReplier = late.get();
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              responder->subscribe(L"Stress.Echo", [self, lateReplier](std::shared_ptr<Message> m) {
                  if (m->sender() == L"late") {
                      lateReplier->add(m);
                      return MODULE_STATUS_SUCCESS;
                  }
                  return self->publish(replyTo(m, L"echo:" + m->payload()));
              }));

    // One slot per request: how often it ended and how.
    struct Outcome {
        std::atomic<int> ends{0};
        std::atomic<int> status{-1};
        std::atomic<bool> payloadRight{false};
    };
    std::vector<Outcome> outcomes(kThreads * kRequestsPerThread);
    std::atomic<int> refusedRequests{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads use the callback form and even threads the blocking request2 with wait,
            // so both paths run at the same time.
            const bool callbackForm = (t % 2) == 1;
            for (int i = 0; i < kRequestsPerThread; ++i) {
                const bool lateOne = isLate(t, i);
                const std::wstring payload = payloadOf(t, i);
                // Late requests carry "late", which the responder's callback checks as the sender.
                auto message = createMessage(L"Stress.Echo", lateOne ? L"late" : L"", payload);
                Outcome& outcome = outcomes[t * kRequestsPerThread + i];
                const std::uint64_t timeout = lateOne ? kLateTimeoutMs : kTimeoutMs;
                const auto record = [&outcome, payload](const std::shared_ptr<Reply>& reply) {
                    const ReplyStatus status = reply->status();
                    outcome.status = static_cast<int>(status);
                    // Any outcome other than Received counts as right; a received reply must carry
                    // this request's own echo.
                    outcome.payloadRight =
                        status != ReplyStatus::Received ||
                        (reply->message() && reply->message()->payload() == L"echo:" + payload);
                    ++outcome.ends;
                };
                ModuleStatus status = MODULE_STATUS_SUCCESS;
                if (callbackForm) {
                    status = requester->request(
                        message, [record](std::shared_ptr<Reply> r) { record(r); }, timeout);
                } else {
                    std::shared_ptr<Reply> reply;
                    status = requester->request2(message, reply, timeout);
                    if (status == MODULE_STATUS_SUCCESS) {
                        reply->wait();
                        record(reply);
                    }
                }
                // Every request the client refuses is counted, and the test expects none.
                if (status != MODULE_STATUS_SUCCESS) {
                    ++refusedRequests;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Callback-form requests may still be finishing on bus threads; the wait is bounded.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Outcome& outcome : outcomes) {
                if (outcome.ends.load() == 0) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(60)));
    // This happens only after every request has ended, because the destructor sends all remaining
    // queued replies at once. Any earlier, a late reply could still reach a request that had not
    // yet timed out.
    late.reset();  // every late reply has been sent

    EXPECT_EQ(0, refusedRequests.load());
    int lateCount = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kRequestsPerThread; ++i) {
            const Outcome& outcome = outcomes[t * kRequestsPerThread + i];
            const int expected =
                static_cast<int>(isLate(t, i) ? ReplyStatus::TimedOut : ReplyStatus::Received);
            lateCount += isLate(t, i) ? 1 : 0;
            ASSERT_EQ(1, outcome.ends.load()) << "request " << t << ":" << i;
            ASSERT_EQ(expected, outcome.status.load()) << "request " << t << ":" << i;
            ASSERT_TRUE(outcome.payloadRight.load()) << "request " << t << ":" << i;
        }
    }
    ASSERT_GT(lateCount, 100);
    // Every late reply came after the bus had already closed its request.
    EXPECT_EQ(lateCount, lateSent.load());
    // Each late reply was refused with NOT_FOUND, which matches the single TimedOut end already
    // checked for each late request.
    EXPECT_EQ(lateCount, lateRefused.load());
    // No reply entry may remain in the client once all requests have ended and the late replies
    // have been refused.
    EXPECT_EQ(0u, requester->pendingReplyCount());
}
