/*
 * Tests MessageBusClient over two connections to one bus library. The client under test reaches
 * the library through SpyBus, which records every call (entry name, ids, flags, route, reply
 * index) and can be scripted through its answer hook. A second client, the responder, talks to the
 * library directly and answers requests. The tests cover session lookup through an injected
 * ProcessAPI, publishing and subscribing by name and by pattern, aliases and the order of
 * unsubscription, replies and their copies to ordinary subscribers, reply indices, timeouts and
 * cancellation, and session filtering on delivery. LogCapture checks exact log lines by level and
 * function, and every wait is bounded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "BusTestSupport.h"
#include "SpyBus.h"
#include "SwitchyardLibrary.h"
#include "bus/MessageBusClient.h"
#include "bus/MessageBusShimImpl.h"
#include "module/ModuleException.h"
#include "support/CapturingLog.h"

using namespace Tarsel;
using namespace bustest;
using testsupport::LogCapture;

namespace {

// The function names that log lines are attributed to; log.has matches level, function and exact
// text.
constexpr const wchar_t kClientFunction[] = L"Tarsel::MessageBusClient::MessageBusClient";
constexpr const wchar_t kPublishFunction[] = L"Tarsel::MessageBusClient::internalPublish";
constexpr const wchar_t kRequestFunction[] = L"Tarsel::MessageBusClient::internalRequest";

// The process functions the client uses, answering with a chosen session.
class SessionProcessApi : public ProcessAPI {
  public:
    // A fixed process id of 4242 keeps the log text predictable. With succeeds false,
    // ProcessIdToSessionId fails, and the client must then fall back to session 0.
    explicit SessionProcessApi(bool succeeds, DWORD session = 0) : succeeds_(succeeds), session_(session) {}
    DWORD GetCurrentProcessId() override { return 4242; }
    BOOL ProcessIdToSessionId(DWORD, DWORD* session) override {
        if (!succeeds_) {
            return FALSE;
        }
        *session = session_;
        return TRUE;
    }

  private:
    bool succeeds_;
    DWORD session_;
};

// Builds a client on a shim over the given function table and handle. spy.table() routes every bus
// call through the spy, while library.functions() goes straight to the library. A null processApi
// leaves the client on its default process functions, which return the real session of this
// process.
std::shared_ptr<MessageBusClient> clientOver(const MessageBusFunctions* functions, MessageBusHandle handle,
                                             std::shared_ptr<ProcessAPI> processApi = nullptr) {
    return std::make_shared<MessageBusClient>(std::make_shared<MessageBusShimImpl>(handle, functions),
                                              std::move(processApi));
}

// A message with no sender or payload and a chosen header sessionId, for feeding session filters
// directly.
std::shared_ptr<Message> withSession(const wchar_t* name, std::uint32_t session) {
    auto message = createMessage(name, L"", L"");
    message->header()->sessionId = session;
    return message;
}

// Members are built in declaration order, so the spy wraps the library's table before the
// connections use it. The client connection goes through the spy and the responder connection does
// not.
class BusClientTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(nullptr, library.functions());
        ASSERT_EQ(MODULE_STATUS_SUCCESS, clientConnection.status());
        ASSERT_EQ(MODULE_STATUS_SUCCESS, responderConnection.status());
        client = clientOver(spy.table(), clientConnection.handle());
        responder = clientOver(library.functions(), responderConnection.handle());
    }
    // The clients are released here, before the connections, spy and library they use are
    // destroyed in reverse declaration order.
    void TearDown() override {
        client.reset();
        responder.reset();
    }

    // The responder answers "Test.Echo" with "echo:" + payload and ignores "Test.Silent".
    void startEcho() {
        // A raw pointer keeps the handler, which the responder itself stores, from holding a
        // reference to the responder.
        MessageBusClient* self = responder.get();
        ASSERT_EQ(MODULE_STATUS_SUCCESS,
                  responder->subscribe(L"Test.Echo", [self](std::shared_ptr<Message> m) {
                      // replyTo sets the reply flag and copies the request's replyRoute, so the
                      // bus routes the answer back to the requester.
                      return self->publish(replyTo(m, L"echo:" + m->payload()));
                  }));
        ASSERT_EQ(MODULE_STATUS_SUCCESS, responder->subscribe(L"Test.Silent", [](std::shared_ptr<Message>) {
            return MODULE_STATUS_SUCCESS;
        }));
    }

    LogCapture log;
    SwitchyardLibrary library;
    SpyBus spy{library.functions()};
    Connection clientConnection{spy.table()};
    Connection responderConnection{library.functions()};
    std::shared_ptr<MessageBusClient> client;
    std::shared_ptr<MessageBusClient> responder;
};

}  // namespace

// ---- construction ----

TEST(BusClientConstructionTest, SessionOfTheProcessIsLookedUp) {
    // A local log capture and library, since construction tests run without the fixture.
    LogCapture log;
    SwitchyardLibrary library;
    Connection connection(library.functions());
    auto client =
        clientOver(library.functions(), connection.handle(), std::make_shared<SessionProcessApi>(true, 5));
    EXPECT_EQ(5u, client->sessionId());
    // The lookup result is logged at normal level with both the session and the process id from
    // SessionProcessApi.
    EXPECT_TRUE(log.has(ETWLogging::LOG_NORMAL, kClientFunction, L"Found session id 5 for process 4242"));

    // The default process functions give the real session of this process.
    DWORD expected = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &expected));
    EXPECT_EQ(expected, clientOver(library.functions(), connection.handle())->sessionId());
}

TEST(BusClientConstructionTest, FailedSessionLookupDefaultsToZero) {
    LogCapture log;
    SwitchyardLibrary library;
    Connection connection(library.functions());
    auto client =
        clientOver(library.functions(), connection.handle(), std::make_shared<SessionProcessApi>(false));
    EXPECT_EQ(0u, client->sessionId());
    // A failed lookup is only logged as an error; construction still succeeds, with session 0.
    EXPECT_TRUE(log.has(ETWLogging::LOG_ERROR, kClientFunction,
                        L"Failed to get the session id for process 4242 - defaulting to 0"));
}

TEST(BusClientConstructionTest, ClientWithoutAConnectionThrowsAClearException) {
    // A default-constructed client has no library loader and must throw ModuleException naming the
    // message bus library. FAIL catches the case where no exception is thrown.
    try {
        MessageBusClient client;
        FAIL() << "constructed without a bus library loader";
    } catch (const ModuleException& error) {
        EXPECT_NE(std::string::npos, std::string(error.what()).find("message bus library")) << error.what();
    }
}

// ---- publish and subscribe ----

TEST_F(BusClientTest, PublishReachesSubscribersOfAnotherConnectionOnBusThreads) {
    // The responder holds three subscriptions: an exact name, a whole-name pattern and "Update",
    // which appears only inside the name. The expected list has no "part" entries, so a pattern
    // must match the entire name. The explicit sender "Me" arrives unchanged, while the empty
    // sender given to publish2 arrives as test_bus.exe.
    std::mutex lock;
    std::vector<std::wstring> seen;
    std::atomic<DWORD> handlerThread{0};
    auto record = [&](const wchar_t* tag) {
        return [&, tag](std::shared_ptr<Message> m) {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(std::wstring(tag) + L"|" + m->name() + L"|" + m->sender() + L"|" + m->payload());
            handlerThread = GetCurrentThreadId();
            return MODULE_STATUS_SUCCESS;
        };
    };
    ASSERT_EQ(MODULE_STATUS_SUCCESS, responder->subscribe(L"Core.Update.State", record(L"name")));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, responder->subscribeFilter(L"Core\\.Update\\..*", record(L"all")));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, responder->subscribeFilter(L"Update", record(L"part")));

    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              client->publish(createMessage(L"Core.Update.State", L"Me", L"{\"a\":1}")));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->publish2(createMessage(L"Core.Update.Other", L"", L"2")));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return seen.size() >= 3;
    }));
    // Gives any extra delivery time to land, so that a fourth entry, such as one from the partial
    // pattern, would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing else may arrive
    std::lock_guard<std::mutex> guard(lock);
    // Sorted because the bus may run the subscriptions in any order.
    std::sort(seen.begin(), seen.end());
    const std::vector<std::wstring> expected = {
        L"all|Core.Update.Other|test_bus.exe|2",
        L"all|Core.Update.State|Me|{\"a\":1}",
        L"name|Core.Update.State|Me|{\"a\":1}",
    };
    EXPECT_EQ(expected, seen);
    // Handlers run on a bus thread, never on the publishing test thread.
    EXPECT_NE(GetCurrentThreadId(), handlerThread.load());
    EXPECT_EQ(1u, spy.calls("Publish").size());
    EXPECT_EQ(1u, spy.calls("Publish2").size());
}

// A null message is refused by publish and publish2 with no bus call and no log line. request
// still draws reply index 0 and passes the null to the shim, which refuses it and logs the error;
// that is why the later real request carries index 1.
TEST_F(BusClientTest, EmptyMessageIsRefusedWithoutCallingTheBus) {
    log.clear();
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, client->publish(nullptr));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, client->publish2(nullptr));
    EXPECT_TRUE(spy.calls().empty());
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    // A request still takes an index; the shim refuses it and the refusal is logged.
    std::shared_ptr<Reply> reply;
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, client->request(nullptr, reply, 100));
    EXPECT_EQ(nullptr, reply);
    EXPECT_TRUE(
        log.has(ETWLogging::LOG_ERROR, kRequestFunction, L"Failed to make request. Error code 2147483656."));
    startEcho();
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->request(createMessage(L"Test.Echo", L"", L"x"), reply, 5000));
    ASSERT_EQ(1u, spy.calls("Request").size());
    EXPECT_EQ(1u, spy.calls("Request")[0].replyIndex);
    EXPECT_EQ(ReplyStatus::Received, reply->wait());
}

TEST_F(BusClientTest, FailedSubscribeRemovesTheEntryButKeepsTheAlias) {
    const auto handler = [](std::shared_ptr<Message>) { return MODULE_STATUS_SUCCESS; };
    // An empty message name makes subscribe fail. The failed entry is removed but the alias stays
    // known, so unsubscribe(L"Alias") succeeds with no bus Unsubscribe call and no not-found
    // warning.
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, client->subscribe(L"", L"Alias", handler));
    EXPECT_TRUE(log.has(ETWLogging::LOG_ERROR, L"Tarsel::MessageBusClient::subscribe",
                        L"Failed to subscribe. Alias: Alias Message name: "));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, client->unsubscribe(L"Alias"));
    EXPECT_TRUE(spy.calls("Unsubscribe").empty());
    EXPECT_EQ(0u, log.count(ETWLogging::LOG_WARNING, L"Tarsel::MessageBusClient::unsubscribe",
                            L"Subscription not found. Alias: Alias."));

    // SubscribeFilter is answered with status 0 in place of the library's result, and the client
    // reports that as MODULE_STATUS_UNSUCCESSFUL; other entries get nullopt.
    spy.answer = [](const SpyCall& call) -> std::optional<ModuleStatus> {
        return call.entry == "SubscribeFilter" ? std::optional<ModuleStatus>(0) : std::nullopt;
    };
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, client->subscribeFilter(L"A.*", L"F", handler));
    EXPECT_TRUE(log.has(ETWLogging::LOG_ERROR, L"Tarsel::MessageBusClient::subscribeFilter",
                        L"Failed to subscribeFilter. Alias: F Message nameRegex: A.*"));
}

TEST_F(BusClientTest, PatternThatDoesNotCompileIsRefusedBeforeTheBus) {
    const auto handler = [](std::shared_ptr<Message>) { return MODULE_STATUS_SUCCESS; };
    // Each pattern fails to compile as a regular expression and is refused with
    // MODULE_STATUS_INVALID_PARAMETER before any bus call. The log names the pattern and the
    // caught exception text.
    for (const wchar_t* pattern : {L"Core.(Update", L"[a-", L"*x"}) {
        EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, client->subscribeFilter(pattern, handler)) << pattern;
        EXPECT_TRUE(log.mentions(L"subscribeFilter failed. Regex error with regex \"" +
                                 std::wstring(pattern) + L"\" [caught: "))
            << log.dump();
    }
    EXPECT_TRUE(spy.calls("SubscribeFilter").empty());
    // With no alias given, unsubscribing by the pattern text finds nothing and only warns, so a
    // rejected pattern leaves no entry behind.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, client->unsubscribe(L"Core.(Update"));
    EXPECT_TRUE(log.has(ETWLogging::LOG_WARNING, L"Tarsel::MessageBusClient::unsubscribe",
                        L"Subscription not found. Alias: Core.(Update."));
}

TEST_F(BusClientTest, UnsubscribeDropsEverySubscriptionOfTheAliasInOrder) {
    std::atomic<int> calls{0};
    const auto handler = [&](std::shared_ptr<Message>) {
        ++calls;
        return MODULE_STATUS_SUCCESS;
    };
    // The filter is subscribed first, yet the expected drop order puts it last.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->subscribeFilter(L"Test\\..*", L"group", handler));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->subscribe(L"Test.A", L"group", handler));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->subscribe(L"Test.B", L"group", handler));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->subscribe(L"Test.A", L"other", handler));

    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->unsubscribe(L"group"));
    const auto subscribed = spy.calls("Subscribe");
    const auto filtered = spy.calls("SubscribeFilter");
    const auto dropped = spy.calls("Unsubscribe");
    // Only the three "group" subscriptions are dropped: subscribed[0] is Test.A and subscribed[1]
    // is Test.B, in that order, then filtered[0]. The "other" subscription, subscribed[2], stays.
    ASSERT_EQ(3u, dropped.size());
    // Name subscriptions first, in subscription order, then the filter.
    EXPECT_EQ(subscribed[0].id, dropped[0].id);
    EXPECT_EQ(subscribed[1].id, dropped[1].id);
    EXPECT_EQ(filtered[0].id, dropped[2].id);

    // Only the other alias still hears Test.A.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, responder->publish(createMessage(L"Test.A", L"", L"")));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, responder->publish(createMessage(L"Test.B", L"", L"")));
    ASSERT_TRUE(waitUntil([&] { return calls.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, calls.load());
}

TEST_F(BusClientTest, HandlerThatThrowsDoesNotStopTheBus) {
    std::atomic<int> after{0};
    // The thrown exception must be contained by the client. A later message on another name must
    // still reach its handler.
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              client->subscribe(L"Test.Throw", [](std::shared_ptr<Message>) -> ModuleStatus {
                  throw std::runtime_error("handler failure");
              }));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->subscribe(L"Test.After", [&](std::shared_ptr<Message>) {
        ++after;
        return MODULE_STATUS_SUCCESS;
    }));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, responder->publish(createMessage(L"Test.Throw", L"", L"")));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, responder->publish(createMessage(L"Test.After", L"", L"")));
    EXPECT_TRUE(waitUntil([&] { return after.load() == 1; }));
}

// ---- the reply copy ----

TEST_F(BusClientTest, ReplyIsPublishedToTheRequesterThenAsACopyToSubscribers) {
    // Here the spied client is the responder, so its publishes are visible.
    MessageBusClient* self = client.get();
    // Here the spied client answers requests, so both of its Publish calls are recorded. The
    // responder both asks and holds an ordinary subscription to the answer's name.
    std::shared_ptr<Message> sentReply;
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->subscribe(L"Test.Ask", [&, self](std::shared_ptr<Message> m) {
        sentReply = replyTo(m, L"answer", L"Test.Answer");
        return self->publish(sentReply);
    }));
    std::mutex lock;
    std::vector<std::shared_ptr<Message>> copies;
    ASSERT_EQ(MODULE_STATUS_SUCCESS, responder->subscribe(L"Test.Answer", [&](std::shared_ptr<Message> m) {
        std::lock_guard<std::mutex> guard(lock);
        copies.push_back(m);
        return MODULE_STATUS_SUCCESS;
    }));

    std::shared_ptr<Reply> reply;
    ASSERT_EQ(MODULE_STATUS_SUCCESS, responder->request(createMessage(L"Test.Ask", L"", L"q"), reply, 5000));
    ASSERT_EQ(ReplyStatus::Received, reply->wait());
    EXPECT_EQ(L"answer", reply->message()->payload());
    // The requester sees the reply with the reply flag plus FLAG_HAS_COPY, the state of the first
    // publish.
    EXPECT_EQ(FLAG_REPLY | FLAG_HAS_COPY, reply->message()->header()->flags);

    // The copy reaching its subscriber shows the responder has made both calls.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return copies.size() == 1;
    }));
    // The spy records a call once the library has returned, which may be after the copy
    // was delivered: wait for the record too.
    ASSERT_TRUE(waitUntil([&] { return spy.calls("Publish").size() == 2; }));
    const auto published = spy.calls("Publish");
    // The first publish goes to the requester with the reply flag, the copy mark and the request's
    // route. The second goes to ordinary subscribers with only FLAG_HAS_COPY and route 0.
    EXPECT_EQ(FLAG_REPLY | FLAG_HAS_COPY, published[0].flags);
    EXPECT_NE(0u, published[0].route);
    EXPECT_EQ(FLAG_HAS_COPY, published[1].flags);
    EXPECT_EQ(0u, published[1].route);
    // The client edits the header in place, so the caller's message keeps the copy's state: no
    // reply flag and no route.
    EXPECT_EQ(FLAG_HAS_COPY, sentReply->header()->flags);  // the message keeps the second state
    EXPECT_EQ(0u, sentReply->header()->replyRoute);
    // The copy the subscriber receives is not a reply, so it cannot be mistaken for an answer.
    EXPECT_EQ(0u, copies[0]->header()->flags & FLAG_REPLY);

    // Published again, it is an ordinary message: one call.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->publish(sentReply));
    EXPECT_EQ(3u, spy.calls("Publish").size());
    // Its delivery writes to this test's locals: let it land before they go.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return copies.size() == 2;
    }));
    responder->unsubscribe(L"Test.Answer");
}

TEST_F(BusClientTest, ReplyFlaggedNoCopyIsPublishedOnce) {
    auto message = createMessage(L"Test.Answer", L"", L"");
    // FLAG_NO_COPY stops the copy. Route 0x77 matches no request, so the bus answers
    // MODULE_STATUS_NOT_FOUND, which publish passes back.
    message->header()->flags = FLAG_REPLY | FLAG_NO_COPY;
    message->header()->replyRoute = 0x77;
    // Nobody asked: the bus refuses the reply, and no copy follows either way.
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, client->publish(message));
    ASSERT_EQ(1u, spy.calls("Publish").size());
    // The recorded flags show that the client did not add FLAG_HAS_COPY to a reply marked
    // FLAG_NO_COPY.
    EXPECT_EQ(FLAG_REPLY | FLAG_NO_COPY, spy.calls("Publish")[0].flags);
}

TEST_F(BusClientTest, FailedReplyPublishSendsNoCopy) {
    auto message = createMessage(L"Test.Answer", L"", L"");
    // A reply without FLAG_NO_COPY is marked FLAG_HAS_COPY before its first publish. When that
    // publish fails, the copy is skipped, the route is left at 0xDEAD, and the bus code is logged
    // as an error.
    message->header()->flags = FLAG_REPLY;
    message->header()->replyRoute = 0xDEAD;  // no such request
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, client->publish(message));
    EXPECT_EQ(1u, spy.calls("Publish").size());
    EXPECT_EQ(FLAG_REPLY | FLAG_HAS_COPY, message->header()->flags);
    EXPECT_EQ(0xDEADu, message->header()->replyRoute);
    EXPECT_TRUE(log.has(ETWLogging::LOG_ERROR, kPublishFunction,
                        L"Failed to publish message. Error code 2147483658."));
}

TEST_F(BusClientTest, FailedCopyIsOnlyAWarning) {
    int publishes = 0;
    // The second Publish is the copy. Failing only that call must still leave publish returning
    // MODULE_STATUS_SUCCESS, with a warning in place of an error.
    spy.answer = [&](const SpyCall& call) -> std::optional<ModuleStatus> {
        if (call.entry == "Publish" && ++publishes == 2) {
            return MODULE_STATUS_NO_SUBSCRIBERS;
        }
        return MODULE_STATUS_SUCCESS;
    };
    auto message = createMessage(L"Test.Answer", L"", L"");
    message->header()->flags = FLAG_REPLY;
    EXPECT_EQ(MODULE_STATUS_SUCCESS, client->publish(message));
    EXPECT_EQ(2, publishes);
    EXPECT_TRUE(log.has(ETWLogging::LOG_WARNING, kPublishFunction,
                        L"Failed to publish non-reply copy of the message. Error code 2147483662."));
}

// ---- requests ----

TEST_F(BusClientTest, RequestInBothFormsGetsTheReply) {
    startEcho();
    // Runs request and request2 in both forms: with an out reply that is waited on, and with a
    // handler continuation fulfilled through a promise. That makes two Request and two Request2
    // calls, and no entry is left pending.
    for (const bool second : {false, true}) {
        std::shared_ptr<Reply> reply;
        const auto request = createMessage(L"Test.Echo", L"", second ? L"two" : L"one");
        ASSERT_EQ(MODULE_STATUS_SUCCESS,
                  second ? client->request2(request, reply, 5000) : client->request(request, reply, 5000));
        ASSERT_EQ(ReplyStatus::Received, reply->wait());
        EXPECT_EQ(second ? L"echo:two" : L"echo:one", reply->message()->payload());
        EXPECT_EQ(L"Responder", reply->message()->sender());

        std::promise<std::pair<ReplyStatus, std::wstring>> answered;
        auto result = answered.get_future();
        const ReplyHandler handler = [&](std::shared_ptr<Reply> r) {
            // Guards against a reply with no message, so the promise is always set exactly once.
            answered.set_value({r->status(), r->message() ? r->message()->payload() : L""});
        };
        ASSERT_EQ(MODULE_STATUS_SUCCESS, second ? client->request2(request, handler, 5000)
                                                : client->request(request, handler, 5000));
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
        const auto outcome = result.get();
        EXPECT_EQ(ReplyStatus::Received, outcome.first);
        EXPECT_EQ(second ? L"echo:two" : L"echo:one", outcome.second);
    }
    EXPECT_EQ(2u, spy.calls("Request").size());
    EXPECT_EQ(2u, spy.calls("Request2").size());
    EXPECT_EQ(0u, client->pendingReplyCount());
}

TEST_F(BusClientTest, ReplyIndicesCountFromZeroAndAreNotReused) {
    startEcho();
    // A sentinel placed in the out parameter shows whether a refused request overwrites it.
    auto sentinel = std::make_shared<ReplyImpl>(ReplyFuture(), 0);
    std::shared_ptr<Reply> reply = sentinel;
    // Nobody subscribes to this name: the bus refuses, the index is still used up.
    EXPECT_EQ(MODULE_STATUS_NO_SUBSCRIBERS,
              client->request(createMessage(L"Nobody.Listens", L"", L""), reply, 100));
    EXPECT_EQ(sentinel, reply);  // left as it was
    EXPECT_TRUE(
        log.has(ETWLogging::LOG_ERROR, kRequestFunction, L"Failed to make request. Error code 2147483662."));
    EXPECT_EQ(0u, client->pendingReplyCount());

    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->request(createMessage(L"Test.Echo", L"", L""), reply, 5000));
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              client->request(
                  createMessage(L"Test.Echo", L"", L""), [](std::shared_ptr<Reply>) {}, 5000));
    const auto requests = spy.calls("Request");
    ASSERT_EQ(3u, requests.size());
    for (std::uint64_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(i, requests[i].replyIndex);
    }
}

TEST_F(BusClientTest, BusTimeoutEndsTheWaitBeforeTheReplysOwnDeadline) {
    startEcho();
    std::shared_ptr<Reply> reply;
    const auto start = std::chrono::steady_clock::now();
    // The bus's own 100 ms timeout ends the wait. The reply's own deadline, the timeout plus one
    // second (100 + 1000 = 1100 ms), is never reached, which the 1000 ms bound shows. The pending
    // entry is then removed.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->request(createMessage(L"Test.Silent", L"", L""), reply, 100));
    EXPECT_EQ(ReplyStatus::TimedOut, reply->wait());
    EXPECT_LT(msSince(start), 1000);  // the reply's own deadline is 1,100 ms away
    EXPECT_EQ(0u, client->pendingReplyCount());

    std::promise<ReplyStatus> answered;
    auto result = answered.get_future();
    // The handler form also gets TimedOut, here after the 50 ms bus timeout.
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              client->request(
                  createMessage(L"Test.Silent", L"", L""),
                  [&](std::shared_ptr<Reply> r) { answered.set_value(r->status()); }, 50));
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(ReplyStatus::TimedOut, result.get());
}

TEST_F(BusClientTest, ReplyThatNeverComesTimesOutOneSecondAfterTheTimeout) {
    startEcho();
    std::shared_ptr<Reply> reply;
    const auto start = std::chrono::steady_clock::now();
    // Timeout 0: this bus sets no timeout of its own, so only the reply's deadline ends the wait.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->request(createMessage(L"Test.Silent", L"", L""), reply, 0));
    EXPECT_EQ(ReplyStatus::TimedOut, reply->wait());
    EXPECT_GE(msSince(start), 900);
    EXPECT_LT(msSince(start), 5000);
    EXPECT_TRUE(log.has(ETWLogging::LOG_ERROR, L"Tarsel::ReplyImpl::getReplyMessage",
                        L"Reply future did not get fulfilled on time. Returning."));
    // The entry stays: a late reply would still fulfil it.
    EXPECT_EQ(1u, client->pendingReplyCount());
}

TEST_F(BusClientTest, ReplyArrivingBeforeRequestReturnsIsNotLost) {
    startEcho();
    // The spy returns from Request only after the reply has been delivered. The client must
    // register the pending entry before calling the bus, or the early reply would find no index.
    spy.holdRequestUntilReplied = true;
    std::shared_ptr<Reply> reply;
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              client->request(createMessage(L"Test.Echo", L"", L"early"), reply, 5000));
    EXPECT_EQ(0u, client->pendingReplyCount());  // answered while Request was still running
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ReplyStatus::Received, reply->wait());
    // The reply is already in hand, so the wait returns quickly instead of running to its
    // deadline.
    EXPECT_LT(msSince(start), 500);
    EXPECT_EQ(L"echo:early", reply->message()->payload());

    std::atomic<int> handled{0};
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->request(
                                         createMessage(L"Test.Echo", L"", L""),
                                         [&](std::shared_ptr<Reply> r) {
                                             if (r->status() == ReplyStatus::Received) {
                                                 ++handled;
                                             }
                                         },
                                         5000));
    // Checked right after request returns: the continuation has already run, on the early reply,
    // before Request came back.
    EXPECT_EQ(1, handled.load());
}

TEST_F(BusClientTest, ReplyForAnUnknownOrAnsweredIndexChangesNothing) {
    startEcho();
    std::shared_ptr<Reply> reply;
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              client->request(createMessage(L"Test.Echo", L"", L"first"), reply, 5000));
    ASSERT_EQ(ReplyStatus::Received, reply->wait());
    const auto late = createMessage(L"Test.Echo", L"", L"second");
    // Index 0 was removed once answered, and 12345 was never issued. Each call returns
    // MODULE_STATUS_NOT_FOUND with a warning, and the first reply keeps its payload.
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, client->replyCallback(0, late, MODULE_STATUS_SUCCESS));
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, client->replyCallback(12345, late, MODULE_STATUS_SUCCESS));
    EXPECT_EQ(2u, log.count(ETWLogging::LOG_WARNING, L"Tarsel::MessageBusClient::replyCallback",
                            L"Reply index not found. Returning"));
    EXPECT_EQ(ReplyStatus::Received, reply->waitFor(0));
    EXPECT_EQ(L"echo:first", reply->message()->payload());
}

TEST_F(BusClientTest, BusStatusesDecideTheReplyStatus) {
    startEcho();
    struct Case {
        ModuleStatus status;
        bool withMessage;
        ReplyStatus expected;
    };
    // Each request takes the next index, so index++ matches it, and the test delivers each status
    // itself through replyCallback. Success with a message gives Received. Success without a
    // message gives Failed. MODULE_STATUS_TIMEOUT gives TimedOut, and the other failures give
    // Failed.
    const Case cases[] = {
        {MODULE_STATUS_SUCCESS, true, ReplyStatus::Received},
        {MODULE_STATUS_SUCCESS, false, ReplyStatus::Failed},  // the reply message could not be made
        {MODULE_STATUS_TIMEOUT, false, ReplyStatus::TimedOut},
        {MODULE_STATUS_UNSUCCESSFUL, false, ReplyStatus::Failed},
        {MODULE_STATUS_NO_SUBSCRIBERS, false, ReplyStatus::Failed},
    };
    std::uint64_t index = 0;
    for (const Case& c : cases) {
        std::shared_ptr<Reply> reply;
        // No bus timeout and no answer: the test delivers the outcome itself.
        ASSERT_EQ(MODULE_STATUS_SUCCESS, client->request(createMessage(L"Test.Silent", L"", L""), reply, 0));
        EXPECT_EQ(MODULE_STATUS_SUCCESS,
                  client->replyCallback(index++, c.withMessage ? createMessage(L"R", L"", L"") : nullptr,
                                        c.status));
        // Prints the failing case's status in hex.
        EXPECT_EQ(c.expected, reply->wait()) << std::hex << c.status;
    }
}

TEST_F(BusClientTest, DestroyingTheClientFailsPendingRepliesAndRunsNoContinuation) {
    startEcho();
    std::shared_ptr<Reply> first;
    std::shared_ptr<Reply> second;
    std::atomic<int> continuations{0};
    // Three entries stay pending: one with no bus timeout and two with 60-second ones, one of
    // which has a continuation.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->request(createMessage(L"Test.Silent", L"", L""), first, 0));
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              client->request2(createMessage(L"Test.Silent", L"", L""), second, 60000));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->request(
                                         createMessage(L"Test.Silent", L"", L""),
                                         [&](std::shared_ptr<Reply>) { ++continuations; }, 60000));
    ASSERT_EQ(3u, client->pendingReplyCount());

    client.reset();
    // The client cancels, and so does its shim as it goes.
    EXPECT_EQ(2u, spy.calls("CancelReplies").size());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReplyStatus::Failed, first->wait());
    EXPECT_EQ(ReplyStatus::Failed, second->wait());
    // Pending replies fail at once rather than waiting out their deadlines. The 100 ms pause then
    // shows that the continuation never runs.
    EXPECT_LT(msSince(start), 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, continuations.load());
}

// ---- sessions and local delivery ----

TEST_F(BusClientTest, SessionFilteredHandlersSkipOtherSessions) {
    // Two clients on the responder connection, in sessions 5 and 0. Each message of session 7, 0
    // and 5 is delivered to both.
    auto sessionFive = clientOver(library.functions(), responderConnection.handle(),
                                  std::make_shared<SessionProcessApi>(true, 5));
    auto sessionZero = clientOver(library.functions(), responderConnection.handle(),
                                  std::make_shared<SessionProcessApi>(true, 0));
    std::vector<std::uint32_t> fiveSaw;
    std::vector<std::uint32_t> zeroSaw;
    const auto recordInto = [](std::vector<std::uint32_t>& into) {
        return [&into](std::shared_ptr<Message> m) {
            into.push_back(m->header()->sessionId);
            return MODULE_STATUS_SUCCESS;
        };
    };
    ASSERT_EQ(MODULE_STATUS_SUCCESS, sessionFive->subscribeSession(L"Test.Session", recordInto(fiveSaw)));
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              sessionFive->subscribeFilterSession(L"Test\\.Sess.*", recordInto(fiveSaw)));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, sessionZero->subscribeSession(L"Test.Session", recordInto(zeroSaw)));

    for (const std::uint32_t session : {7u, 0u, 5u}) {
        sessionFive->deliverLocally(withSession(L"Test.Session", session));
        sessionZero->deliverLocally(withSession(L"Test.Session", session));
    }
    // Session 5 runs its two subscriptions only for sessions 0 and 5, skipping 7: {0,0,5,5}. The
    // session-0 client runs its subscription for every session: {7,0,5}.
    EXPECT_EQ((std::vector<std::uint32_t>{0, 0, 5, 5}), fiveSaw);
    EXPECT_EQ((std::vector<std::uint32_t>{7, 0, 5}), zeroSaw);

    // A header without the extension carries no session: never skipped.
    auto versionOne = withSession(L"Test.Session", 7);
    // Version 1 predates the session field, so the 7 set above is ignored and both session-5
    // subscriptions run.
    versionOne->header()->version = 1;
    fiveSaw.clear();
    sessionFive->deliverLocally(versionOne);
    EXPECT_EQ(2u, fiveSaw.size());
}

// The same filter applies to messages from the bus. Of the two published, in sessions 7 and 5,
// only "five" reaches the session-5 subscription.
TEST_F(BusClientTest, SessionFilterAppliesToMessagesFromTheBus) {
    auto sessionFive = clientOver(library.functions(), responderConnection.handle(),
                                  std::make_shared<SessionProcessApi>(true, 5));
    std::mutex lock;
    std::vector<std::wstring> seen;
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              sessionFive->subscribeSession(L"Test.Session", [&](std::shared_ptr<Message> m) {
                  std::lock_guard<std::mutex> guard(lock);
                  seen.push_back(m->payload());
                  return MODULE_STATUS_SUCCESS;
              }));
    for (const auto& [session, payload] :
         {std::pair<std::uint32_t, const wchar_t*>{7, L"seven"}, {5, L"five"}}) {
        auto message = createMessage(L"Test.Session", L"", payload);
        message->header()->sessionId = session;
        ASSERT_EQ(MODULE_STATUS_SUCCESS, client->publish(message));
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return !seen.empty();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(std::vector<std::wstring>{L"five"}, seen);
}

// deliverLocally runs matching handlers on the calling thread, which is why calls needs no lock.
// Names match case-sensitively and in full, so "Core.Update.Stat" and "core.update.state" do not
// run. Patterns must match the whole name, so "Update" does not run. A handler that fails or
// throws does not change the result, and a null message also returns success.
TEST_F(BusClientTest, DeliverLocallyRunsExactNameAndWholeNamePatternHandlers) {
    std::vector<std::wstring> calls;
    const auto record = [&](const wchar_t* tag, ModuleStatus result) {
        return [&calls, tag, result](std::shared_ptr<Message>) {
            calls.push_back(tag);
            return result;
        };
    };
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              client->subscribe(L"Core.Update.State", L"a", record(L"exact", MODULE_STATUS_UNSUCCESSFUL)));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->subscribe(L"Core.Update.Stat", L"b", record(L"prefix", 0)));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->subscribe(L"core.update.state", L"c", record(L"case", 0)));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->subscribeFilter(L"Core\\.Update\\..*", L"d", record(L"all", 0)));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client->subscribeFilter(L"Update", L"e", record(L"word", 0)));
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              client->subscribe(L"Core.Update.State", L"f", [&](std::shared_ptr<Message>) -> ModuleStatus {
                  calls.push_back(L"throws");
                  throw std::runtime_error("handler failure");
              }));

    EXPECT_EQ(MODULE_STATUS_SUCCESS, client->deliverLocally(createMessage(L"Core.Update.State", L"", L"")));
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ((std::vector<std::wstring>{L"all", L"exact", L"throws"}), calls);
    EXPECT_EQ(MODULE_STATUS_SUCCESS, client->deliverLocally(nullptr));
}
