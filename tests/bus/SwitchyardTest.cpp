// The bus stand-in through its raw function table, as the host and the loader see it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BusTestSupport.h"
#include "SwitchyardLibrary.h"
#include "message/MessageHeader.h"

using namespace Tarsel;
using namespace bustest;

namespace {

// Zeroes every byte first, so flags, replyRoute and any padding start at zero, then sets the
// fields that every test header shares.
MessageHeader freshHeader() {
    MessageHeader header;
    std::memset(&header, 0, sizeof(header));
    header.kind = 1;
    header.version = 2;
    header.extensionTag = 11;
    header.extensionSize = 8;
    return header;
}

// What a subscription saw; handed to the bus as the callback context.
struct Inbox {
    std::mutex lock;
    std::vector<std::wstring> names;
    std::vector<std::uint64_t> routes;
    // running counts callbacks entered and finished counts callbacks completed, so a test can see
    // a callback that is still in progress.
    std::atomic<int> running{0};
    std::atomic<int> finished{0};
    // Thread of the most recent delivery.
    DWORD thread = 0;
    int sleepMs = 0;
    // Set to make the callback unsubscribe itself / cancel from inside.
    const MessageBusFunctions* functions = nullptr;
    MessageBusHandle handle = nullptr;
    std::uint32_t selfId = 0;
    ModuleStatus innerResult = 0xFFFFFFFF;

    std::size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return names.size();
    }
};

ModuleStatus onMessage(void* context, const MessageHeader* header, const wchar_t* name, const wchar_t*,
                       const wchar_t*) {
    auto* inbox = static_cast<Inbox*>(context);
    // running is raised before the sleep, so a test can observe the callback while it is still
    // sleeping.
    ++inbox->running;
    if (inbox->sleepMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(inbox->sleepMs));
    }
    if (inbox->functions != nullptr) {
        // Runs before the message is recorded, so the unsubscribe happens inside the very delivery
        // it ends.
        inbox->innerResult = inbox->functions->Unsubscribe(inbox->handle, inbox->selfId);
    }
    {
        std::lock_guard<std::mutex> guard(inbox->lock);
        inbox->names.push_back(name);
        inbox->routes.push_back(header->replyRoute);
        inbox->thread = GetCurrentThreadId();
    }
    ++inbox->finished;
    return MODULE_STATUS_SUCCESS;
}

struct ReplyBox {
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, ModuleStatus>> outcomes;
    std::vector<std::wstring> payloads;
    const MessageBusFunctions* functions = nullptr;  // set: cancel from inside the callback
    MessageBusHandle handle = nullptr;
    std::atomic<bool> cancelled{false};

    std::size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return outcomes.size();
    }
};

ModuleStatus onReply(void* context, std::uint64_t index, const MessageHeader*, const wchar_t*, const wchar_t*,
                     const wchar_t* payload, ModuleStatus status) {
    auto* box = static_cast<ReplyBox*>(context);
    if (box->functions != nullptr) {
        // Cancels from inside the callback before recording, so later replies are cancelled while
        // this one is still being delivered.
        box->functions->CancelReplies(box->handle, &onReply);
        box->cancelled = true;
    }
    std::lock_guard<std::mutex> guard(box->lock);
    box->outcomes.emplace_back(index, status);
    // A null payload is stored as the text <null>, because a wstring cannot be built from a null
    // pointer.
    box->payloads.push_back(payload == nullptr ? L"<null>" : payload);
    return MODULE_STATUS_SUCCESS;
}

class SwitchyardTest : public testing::Test {
  protected:
    // a and b are separate connections, so tests send on one and listen on the other.
    void SetUp() override {
        ASSERT_NE(nullptr, bus);
        ASSERT_EQ(MODULE_STATUS_SUCCESS, a.status());
        ASSERT_EQ(MODULE_STATUS_SUCCESS, b.status());
    }
    ModuleStatus publish(MessageBusHandle handle, const wchar_t* name, MessageHeader header = freshHeader(),
                         const wchar_t* payload = L"") {
        return bus->Publish(handle, &header, name, L"test", payload);
    }
    ModuleStatus request(std::uint64_t index, ReplyBox& box, const wchar_t* name, std::uint64_t timeoutMs,
                         bool second = false) {
        MessageHeader header = freshHeader();
        // second selects Request2 with the same argument list. box is the context and onReply the
        // callback.
        const BusRequestFn call = second ? bus->Request2 : bus->Request;
        return call(a.handle(), index, &box, &onReply, &header, name, L"test", L"", timeoutMs);
    }

    // Members initialize in declaration order, so bus reads the table of an already loaded
    // library, and a and b use bus. Destruction runs in reverse, so both handles are released
    // before the DLL is unloaded.
    SwitchyardLibrary library;
    const MessageBusFunctions* bus = library.functions();
    Connection a{bus};
    Connection b{bus};
};

}  // namespace

TEST(SwitchyardExportsTest, TableAndVersions) {
    SwitchyardLibrary library;
    ASSERT_NE(nullptr, library.module());
    auto createObject = reinterpret_cast<BusCreateObjectFn>(GetProcAddress(library.module(), "CreateObject"));
    auto versionNum =
        reinterpret_cast<std::uint32_t (*)()>(GetProcAddress(library.module(), "GetVersionNum"));
    auto versionStr = reinterpret_cast<const char* (*)()>(GetProcAddress(library.module(), "GetVersionStr"));
    ASSERT_NE(nullptr, GetProcAddress(library.module(), "ReleaseObject"));
    ASSERT_TRUE(createObject && versionNum && versionStr);
    // Both version arguments must return the same table pointer.
    EXPECT_EQ(createObject(2001000), createObject(2005003));
    EXPECT_EQ(nullptr, createObject(1000000));  // another major version
    EXPECT_EQ(2001000u, versionNum());
    EXPECT_STREQ("2.1.0", versionStr());
}

TEST_F(SwitchyardTest, BadArgumentsGetClearStatuses) {
    // A handle not obtained from Create; every call made with it is refused.
    MessageBusHandle stale = reinterpret_cast<MessageBusHandle>(0x7FFF0000);
    MessageHeader header = freshHeader();
    Inbox inbox;
    ReplyBox box;
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, bus->Create(nullptr));
    EXPECT_EQ(MODULE_STATUS_INVALID_HANDLE, bus->Release(stale));
    EXPECT_EQ(MODULE_STATUS_INVALID_HANDLE, bus->Publish(stale, &header, L"n", L"", L""));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, bus->Publish(a.handle(), nullptr, L"n", L"", L""));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, bus->Publish(a.handle(), &header, L"", L"", L""));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, bus->Publish(a.handle(), &header, nullptr, L"", L""));
    // Null sender and payload are accepted; only the header and the name are required.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, bus->Publish(a.handle(), &header, L"n", nullptr, nullptr));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER,
              bus->Request(a.handle(), 0, &box, nullptr, &header, L"n", L"", L"", 10));
    // The callback is present, but no connection subscribes to "n".
    EXPECT_EQ(MODULE_STATUS_NO_SUBSCRIBERS,
              bus->Request(a.handle(), 0, &box, &onReply, &header, L"n", L"", L"", 10));
    // Subscribe reports failure as id 0, so 0 is never a valid subscription id.
    EXPECT_EQ(0u, bus->Subscribe(a.handle(), &inbox, &onMessage, L""));
    EXPECT_EQ(0u, bus->Subscribe(a.handle(), &inbox, &onMessage, nullptr));
    EXPECT_EQ(0u, bus->Subscribe(a.handle(), &inbox, nullptr, L"n"));
    EXPECT_EQ(0u, bus->Subscribe(stale, &inbox, &onMessage, L"n"));
    // An unbalanced parenthesis makes this pattern invalid.
    EXPECT_EQ(0u, bus->SubscribeFilter(a.handle(), &inbox, &onMessage, L"(open"));
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, bus->Unsubscribe(a.handle(), 123456));
    EXPECT_EQ(MODULE_STATUS_INVALID_HANDLE, bus->CancelReplies(stale, &onReply));
}

TEST_F(SwitchyardTest, MessagesReachEveryConnectionAsynchronously) {
    Inbox exact;
    Inbox pattern;
    Inbox partial;
    ASSERT_NE(0u, bus->Subscribe(a.handle(), &exact, &onMessage, L"Core.Update.State"));
    ASSERT_NE(0u, bus->SubscribeFilter(b.handle(), &pattern, &onMessage, L"Core\\.Update\\.[A-Z].*"));
    ASSERT_NE(0u, bus->SubscribeFilter(b.handle(), &partial, &onMessage, L"Core\\.Update"));
    // Set after subscribing but before publishing, so the first delivery to exact sleeps 400 ms.
    exact.sleepMs = 400;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(b.handle(), L"Core.Update.State"));
    EXPECT_LT(msSince(start), 300);  // did not wait for the slow subscriber
    // The exact subscription "Core.Update.State" differs from this name in case, so exact must not
    // receive it.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(a.handle(), L"Core.Update.state"));
    ASSERT_TRUE(waitUntil([&] { return exact.count() == 1 && pattern.count() == 1; }));
    // Gives any unexpected extra delivery time to arrive before the counts are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, exact.count());
    EXPECT_EQ(1u, pattern.count());  // lower-case "state" does not match [A-Z]
    EXPECT_EQ(0u, partial.count());  // the pattern must match the whole name
    EXPECT_NE(GetCurrentThreadId(), exact.thread);
}

TEST_F(SwitchyardTest, SecondFormsBehaveLikeTheFirst) {
    Inbox inbox;
    ASSERT_NE(0u, bus->Subscribe(b.handle(), &inbox, &onMessage, L"Two"));
    MessageHeader header = freshHeader();
    ASSERT_EQ(MODULE_STATUS_SUCCESS, bus->Publish2(a.handle(), &header, L"Two", L"", L""));
    ReplyBox box;
    // Index 5 with a 20 ms timeout. The subscriber never replies, so the request ends in a
    // timeout.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, request(5, box, L"Two", 20, /*second=*/true));
    ASSERT_TRUE(waitUntil([&] { return inbox.count() == 2 && box.count() == 1; }));
    // Delivered in either order: the publish without a route, the request with its reply route.
    const auto routes = std::minmax(inbox.routes[0], inbox.routes[1]);
    EXPECT_EQ(0u, routes.first);
    EXPECT_NE(0u, routes.second);
    EXPECT_EQ(std::make_pair(std::uint64_t{5}, MODULE_STATUS_TIMEOUT), box.outcomes[0]);
}

TEST_F(SwitchyardTest, ReplyTravelsBackByItsRouteExactlyOnce) {
    Inbox inbox;
    ASSERT_NE(0u, bus->Subscribe(b.handle(), &inbox, &onMessage, L"Ask"));
    ReplyBox box;
    // The 5000 ms timeout is long enough that the reply, not a timeout, ends the request.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, request(41, box, L"Ask", 5000));
    ASSERT_TRUE(waitUntil([&] { return inbox.count() == 1; }));
    MessageHeader reply = freshHeader();
    // A reply is a publish with FLAG_REPLY set and the route that the subscriber saw on the
    // request.
    reply.flags = FLAG_REPLY;
    reply.replyRoute = inbox.routes[0];
    EXPECT_EQ(MODULE_STATUS_SUCCESS, bus->Publish(b.handle(), &reply, L"Ask", L"", L"answer"));
    // The request is closed: a second reply has nowhere to go.
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, bus->Publish(b.handle(), &reply, L"Ask", L"", L"again"));
    ASSERT_TRUE(waitUntil([&] { return box.count() == 1; }));
    // Waits for a possible second callback before checking that there was only one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(1u, box.count());
    EXPECT_EQ(std::make_pair(std::uint64_t{41}, MODULE_STATUS_SUCCESS), box.outcomes[0]);
    EXPECT_EQ(L"answer", box.payloads[0]);
    EXPECT_EQ(1u, inbox.count());  // replies do not reach ordinary subscribers
}

TEST_F(SwitchyardTest, TimeoutIsReportedOnceAndALateReplyIsRefused) {
    Inbox inbox;
    ASSERT_NE(0u, bus->Subscribe(b.handle(), &inbox, &onMessage, L"Slow"));
    ReplyBox box;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(MODULE_STATUS_SUCCESS, request(9, box, L"Slow", 100));
    ASSERT_TRUE(waitUntil([&] { return box.count() == 1; }));
    // The 100 ms timeout must not fire early; 90 leaves room for clock granularity.
    EXPECT_GE(msSince(start), 90);
    EXPECT_EQ(std::make_pair(std::uint64_t{9}, MODULE_STATUS_TIMEOUT), box.outcomes[0]);
    MessageHeader reply = freshHeader();
    reply.flags = FLAG_REPLY;
    reply.replyRoute = inbox.routes[0];
    // Once the timeout has closed the request, a reply on its route finds nothing.
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, bus->Publish(b.handle(), &reply, L"Slow", L"", L""));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, box.count());
}

TEST_F(SwitchyardTest, UnsubscribeWaitsForTheRunningCallback) {
    Inbox inbox;
    inbox.sleepMs = 300;
    const std::uint32_t id = bus->Subscribe(b.handle(), &inbox, &onMessage, L"Busy");
    ASSERT_NE(0u, id);
    // Two publishes, so a second delivery is waiting while the first sleeps 300 ms.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(a.handle(), L"Busy"));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(a.handle(), L"Busy"));
    ASSERT_TRUE(waitUntil([&] { return inbox.running.load() >= 1; }));
    // Issued while a callback is running, so Unsubscribe has to wait for it to finish.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, bus->Unsubscribe(b.handle(), id));
    // Whatever had started has finished; nothing starts afterwards.
    const int finished = inbox.finished.load();
    EXPECT_EQ(inbox.running.load(), finished);
    // 400 ms is longer than one callback's sleep, so any delivery started after Unsubscribe would
    // show up in running.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(finished, inbox.running.load());
}

TEST_F(SwitchyardTest, UnsubscribeFromInsideTheCallbackDoesNotDeadlock) {
    Inbox inbox;
    inbox.functions = bus;
    inbox.handle = b.handle();
    // The id is stored before the publish, so the callback unsubscribes its own subscription.
    inbox.selfId = bus->Subscribe(b.handle(), &inbox, &onMessage, L"Once");
    ASSERT_NE(0u, inbox.selfId);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(a.handle(), L"Once"));
    ASSERT_TRUE(waitUntil([&] { return inbox.finished.load() == 1; }));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, inbox.innerResult);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(a.handle(), L"Once"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The second publish finds no subscriber, so only one callback ever started.
    EXPECT_EQ(1, inbox.running.load());
}

TEST_F(SwitchyardTest, CancelRepliesDropsOpenRequestsAndWorksFromInsideAReply) {
    Inbox inbox;
    ASSERT_NE(0u, bus->Subscribe(b.handle(), &inbox, &onMessage, L"Ask"));
    ReplyBox dropped;
    // A 50 ms request cancelled at once; the 200 ms wait shows that no timeout is reported for it.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, request(1, dropped, L"Ask", 50));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, bus->CancelReplies(a.handle(), &onReply));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, dropped.count());

    ReplyBox inside;
    inside.functions = bus;
    inside.handle = a.handle();
    // Request 2 times out after 30 ms, and its callback cancels request 3, which would otherwise
    // wait 5000 ms.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, request(2, inside, L"Ask", 30));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, request(3, inside, L"Ask", 5000));
    ASSERT_TRUE(waitUntil([&] { return inside.cancelled.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(1u, inside.count());  // the second request was cancelled by the first's callback
    EXPECT_EQ(std::uint64_t{2}, inside.outcomes[0].first);
}

TEST_F(SwitchyardTest, ReleaseEndsTheConnectionsRequestsSilently) {
    Inbox inbox;
    ASSERT_NE(0u, bus->Subscribe(b.handle(), &inbox, &onMessage, L"Ask"));
    ReplyBox box;
    {
        Connection temporary(bus);
        MessageHeader header = freshHeader();
        // A 50 ms request from the temporary connection, which is released at the end of the block
        // before the timeout fires.
        ASSERT_EQ(MODULE_STATUS_SUCCESS,
                  bus->Request(temporary.handle(), 1, &box, &onReply, &header, L"Ask", L"", L"", 50));
        Inbox own;
        // Subscribed after the request was sent, so this subscription never receives it.
        ASSERT_NE(0u, bus->Subscribe(temporary.handle(), &own, &onMessage, L"Ask"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The released connection's request produced no timeout callback.
    EXPECT_EQ(0u, box.count());
    // The released connection's subscription is gone; the other still hears the name.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, publish(a.handle(), L"Ask"));
    // Two deliveries: the temporary connection's request and this publish.
    ASSERT_TRUE(waitUntil([&] { return inbox.count() == 2; }));
}
