// The module functions with a real bus: InitializeModuleV2 over the stand-in's handle and
// table, the module's subscriptions served from bus threads, DirectMessage delivered on
// the caller's thread, and the subscriptions gone after UninitializeModule.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "BusTestSupport.h"
#include "SwitchyardLibrary.h"
#include "bus/MessageBusClient.h"
#include "bus/MessageBusShimImpl.h"
#include "module/BaseModule.h"
#include "module/ModuleFactory.h"
#include "module/ModuleFunctions.h"
#include "support/CapturingLog.h"

using namespace Tarsel;
using namespace bustest;
using testsupport::LogCapture;

namespace {

// Shared record of what the filter handler saw, with one entry per call in both vectors; the lock
// is needed because the handler appends on bus threads while the test thread reads.
struct Seen {
    std::mutex lock;
    std::vector<std::wstring> payloads;
    std::vector<DWORD> threads;
    // Takes the lock so waitUntil can poll from the test thread while bus threads are still
    // appending.
    std::size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return payloads.size();
    }
};

// Answers "Test.Module.Ping" with "Test.Reply.Pong" "pong:" + payload and records every
// "Test.Module.*" message.
class PingModule : public BaseModule {
  public:
    // Holds a reference, so the Seen must outlive the module; the fixture owns it and destroys the
    // module in TearDown.
    explicit PingModule(Seen& seen) : BaseModule(nullptr), seen_(seen) {}

    ModuleStatus initialize() override {
        // Stops at the first failed subscription and returns its status, so the filter below is
        // only added once the Ping subscription is in place.
        const ModuleStatus status = subscribe(L"Test.Module.Ping", [this](std::shared_ptr<Message> m) {
            // Under a name of its own: the reply's copy reaches nobody here.
            auto reply = createMessage(L"Test.Reply.Pong", moduleName(), L"pong:" + m->payload());
            // The reply flag and the request's replyRoute are what let peer->request in the test
            // receive this as its reply.
            reply->header()->flags |= FLAG_REPLY;
            reply->header()->replyRoute = m->header()->replyRoute;
            return publish(reply);
        });
        if (status != MODULE_STATUS_SUCCESS) {
            return status;
        }
        // Registered under the name "everything", which uninitialize uses to remove it; the
        // pattern also matches Ping, so each ping is recorded too, while the Test.Reply.Pong reply
        // is not.
        return subscribeFilter(L"Test\\.Module\\..*", L"everything", [this](std::shared_ptr<Message> m) {
            std::lock_guard<std::mutex> guard(seen_.lock);
            seen_.payloads.push_back(m->payload());
            seen_.threads.push_back(GetCurrentThreadId());
            return MODULE_STATUS_SUCCESS;
        });
    }
    // Only the second unsubscribe's status is returned; a failure removing Ping is not reported.
    ModuleStatus uninitialize() override {
        unsubscribe(L"Test.Module.Ping");
        return unsubscribe(L"everything");
    }

  private:
    Seen& seen_;
};

// The factory takes plain function pointers with no context argument, so createPing reads the Seen
// from here; SetUp sets it before NewModule and TearDown clears it.
Seen* g_seen = nullptr;

// Ownership passes to the caller through release and comes back to destroyPing for deletion.
ModuleStatus createPing(Module** module) {
    *module = std::make_unique<PingModule>(*g_seen).release();
    return MODULE_STATUS_SUCCESS;
}

void destroyPing(Module* module) {
    delete module;
}

ModuleStatus acceptUnload(void*, const wchar_t*, std::uint32_t) {
    return MODULE_STATUS_SUCCESS;
}

class ModuleBusTest : public testing::Test {
  protected:
    // g_seen must be set before NewModule, because NewModule goes through the factory installed
    // here and createPing dereferences it; the old factory is kept so TearDown can restore it.
    void SetUp() override {
        g_seen = &seen;
        previous = internal::setModuleFactory({&createPing, &destroyPing});
        ASSERT_NE(nullptr, library.functions());
        ASSERT_EQ(MODULE_STATUS_SUCCESS, NewModule(&handle, L"PingModule"));
        // A second client on its own connection, so the test talks to the module over the bus
        // rather than from the module's own connection.
        peer = std::make_shared<MessageBusClient>(
            std::make_shared<MessageBusShimImpl>(peerConnection.handle(), library.functions()), nullptr);
    }
    void TearDown() override {
        // NewModule may have failed in SetUp, leaving the handle null.
        if (handle != nullptr) {
            EXPECT_EQ(MODULE_STATUS_SUCCESS, DestroyModule(handle));
        }
        internal::setModuleFactory(previous);
        g_seen = nullptr;
    }
    ModuleStatus initialize(MessageBusHandle busHandle, const MessageBusFunctions* functions) {
        const wchar_t* names[] = {L"Mode"};
        const wchar_t* values[] = {L"test"};
        return InitializeModuleV2(handle, L"PingModule", L"Ping", 1, names, values, nullptr, &acceptUnload,
                                  busHandle, functions);
    }

    LogCapture log;
    Seen seen;
    internal::ModuleFactory previous{};
    SwitchyardLibrary library;
    // The connections' initializers call library.functions(), so library must be declared above
    // them; members are initialized in declaration order.
    Connection hostConnection{library.functions()};
    Connection peerConnection{library.functions()};
    std::shared_ptr<MessageBusClient> peer;
    ModuleHandle handle = nullptr;
};

}  // namespace

TEST_F(ModuleBusTest, InitializedModuleServesTheBusAndDirectMessages) {
    ASSERT_EQ(MODULE_STATUS_SUCCESS, initialize(hostConnection.handle(), library.functions()));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, StartModule(handle));

    std::shared_ptr<Reply> reply;
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              peer->request(createMessage(L"Test.Module.Ping", L"", L"1"), reply, 5000));
    // A Received reply shows the Ping handler ran and the bus routed its reply back to this
    // request.
    ASSERT_EQ(ReplyStatus::Received, reply->wait());
    EXPECT_EQ(L"pong:1", reply->message()->payload());
    EXPECT_EQ(L"PingModule", reply->message()->sender());
    // The filter handler runs on a bus thread and may finish after the reply arrives, so the count
    // is polled, not read once.
    ASSERT_TRUE(waitUntil([&] { return seen.count() >= 1; }));

    // A direct message runs the module's handlers at once, on this thread.
    MessageHeader header = *createMessage(L"x", L"", L"")->header();
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              DirectMessage(handle, &header, L"Test.Module.Direct", L"Host", L"direct"));
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        // No wait is needed: DirectMessage has already run the handler by the time it returns.
        ASSERT_EQ(L"direct", seen.payloads.back());
        EXPECT_EQ(GetCurrentThreadId(), seen.threads.back());
    }
    // Bad input from the host: no header, no texts.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, DirectMessage(handle, nullptr, nullptr, nullptr, nullptr));

    ASSERT_EQ(MODULE_STATUS_SUCCESS, StopModule(handle));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, UninitializeModule(handle));
    const std::size_t before = seen.count();
    // After UninitializeModule nobody subscribes to Ping, so the request fails with
    // NO_SUBSCRIBERS.
    EXPECT_EQ(MODULE_STATUS_NO_SUBSCRIBERS,
              peer->request(createMessage(L"Test.Module.Ping", L"", L"2"), reply, 5000));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, peer->publish(createMessage(L"Test.Module.Other", L"", L"")));
    // Gives bus threads time to deliver, so an unchanged count shows the filter subscription is
    // gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(before, seen.count());
}

TEST_F(ModuleBusTest, DirectMessageBeforeInitialisationHasNoClient) {
    // Without initialization there is no bus client, so the call fails with INVALID_STATE and logs
    // the error checked next.
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, DirectMessage(handle, nullptr, L"Test.Module.Direct", L"", L""));
    EXPECT_TRUE(log.has(ETWLogging::LOG_ERROR, L"Tarsel::BaseModule::directMessage",
                        L"Failed to process direct message. Invalid message bus client."));
    EXPECT_EQ(0u, seen.count());
}

TEST_F(ModuleBusTest, MissingBusHandleOrTableEndsInitialisationWithUnknownException) {
    // The shim constructor throws on a null handle or table, and InitializeModuleV2 reports that
    // as UNKNOWN_EXCEPTION.
    EXPECT_EQ(MODULE_STATUS_UNKNOWN_EXCEPTION, initialize(nullptr, library.functions()));
    EXPECT_TRUE(log.has(ETWLogging::LOG_ERROR, L"Tarsel::MessageBusShimImpl::MessageBusShimImpl",
                        L"Invalid message bus handle. Throwing ModuleException."));
    EXPECT_EQ(MODULE_STATUS_UNKNOWN_EXCEPTION, initialize(hostConnection.handle(), nullptr));
    EXPECT_TRUE(log.has(ETWLogging::LOG_ERROR, L"Tarsel::MessageBusShimImpl::MessageBusShimImpl",
                        L"Invalid message bus functions object. Throwing ModuleException."));
    // Still uninitialised: no bus client to deliver to.
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, DirectMessage(handle, nullptr, L"Test.Module.Direct", L"", L""));
}

TEST_F(ModuleBusTest, InitializeModuleWithoutAHostBusFailsCleanlyForNow) {
    // The client that loads the bus library itself needs the library loader.
    EXPECT_EQ(MODULE_STATUS_UNKNOWN_EXCEPTION,
              InitializeModule(handle, L"PingModule", L"Ping", 0, nullptr, nullptr, nullptr, &acceptUnload));
    EXPECT_EQ(0u, seen.count());
}
