/*
 * Checks MessageBusShimImpl on its own. Construction rejects a null handle or function table by
 * logging one error and throwing ModuleException. A null message is refused before anything
 * reaches the table, and destruction cancels pending replies without releasing the borrowed
 * handle. The static subscription and reply callbacks turn the library's raw header and texts into
 * a Message, pass it to the handler, and map null or empty handlers and thrown exceptions to
 * statuses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "SpyBus.h"
#include "SwitchyardLibrary.h"
#include "bus/MessageBusShimImpl.h"
#include "message/Message.h"
#include "module/ModuleException.h"
#include "support/CapturingLog.h"

using namespace Tarsel;
using namespace bustest;
using testsupport::LogCapture;

namespace {

// The function name the shim's constructor writes into its log lines.
constexpr const wchar_t kShimFunction[] = L"Tarsel::MessageBusShimImpl::MessageBusShimImpl";

// Zeroed first so every field not set here compares predictably; the flags and replyRoute are
// nonzero so the tests can see they are carried over.
MessageHeader versionOneHeader(std::uint32_t totalSize) {
    MessageHeader header;
    std::memset(&header, 0, sizeof(header));
    header.kind = 1;
    header.totalSize = totalSize;
    header.version = 1;
    header.flags = FLAG_REPLY;
    header.replyRoute = 99;
    return header;
}

}  // namespace

TEST(BusShimTest, ConstructionNeedsAHandleAndATable) {
    SwitchyardLibrary library;
    MessageBusHandle someHandle = reinterpret_cast<MessageBusHandle>(1);
    struct Case {
        MessageBusHandle handle;
        const MessageBusFunctions* functions;
        const wchar_t* logged;
        const char* thrown;
    };
    const Case cases[] = {
        {nullptr, library.functions(), L"Invalid message bus handle. Throwing ModuleException.",
         "Invalid message bus handle"},
        // The handle is checked first.
        {nullptr, nullptr, L"Invalid message bus handle. Throwing ModuleException.",
         "Invalid message bus handle"},
        {someHandle, nullptr, L"Invalid message bus functions object. Throwing ModuleException.",
         "Invalid message bus functions object"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so each case must log exactly one line.
        LogCapture log;
        try {
            MessageBusShimImpl shim(c.handle, c.functions);
            // Only reached if the constructor returned instead of throwing.
            ADD_FAILURE() << "no exception for " << c.thrown;
        } catch (const ModuleException& error) {
            EXPECT_STREQ(c.thrown, error.what());
        }
        EXPECT_TRUE(log.has(ETWLogging::LOG_ERROR, kShimFunction, c.logged));
        EXPECT_EQ(1u, log.lines().size()) << log.dump();
    }
}

TEST(BusShimTest, EmptyMessagesCallNothingAndDestructionCancelsReplies) {
    SwitchyardLibrary library;
    // The spy wraps the real table and records each entry the shim calls through it.
    SpyBus spy(library.functions());
    Connection connection(library.functions());
    {
        MessageBusShimImpl shim(connection.handle(), spy.table());
        ReplyFunction function = [](std::uint64_t, std::shared_ptr<Message>, ModuleStatus) { return 0u; };
        // Null messages are rejected for both values of the last argument before any table entry
        // is called.
        for (const bool second : {false, true}) {
            EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, shim.publish(nullptr, second));
            EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, shim.request(nullptr, 0, &function, 100, second));
        }
        EXPECT_TRUE(spy.calls().empty());
    }
    // The handle is borrowed: released by its owner, not by the shim.
    const auto calls = spy.calls();
    // The only call comes from the destructor at the end of the scope above, and it is
    // CancelReplies.
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("CancelReplies", calls[0].entry);
}

TEST(BusShimTest, SubscriptionCallbackBuildsTheMessageAndReturnsTheHandlersStatus) {
    std::shared_ptr<Message> received;
    MessageHandler handler = [&](std::shared_ptr<Message> m) {
        received = m;
        return MODULE_STATUS_PARTIAL_SUCCESS;
    };
    const MessageHeader header = versionOneHeader(200);
    EXPECT_EQ(MODULE_STATUS_PARTIAL_SUCCESS,
              MessageBusShimImpl::subscriptionCallback(&handler, &header, L"Topic", L"", L"{}"));
    ASSERT_NE(nullptr, received);
    EXPECT_EQ(L"Topic", received->name());
    EXPECT_EQ(L"test_bus.exe", received->sender());  // an empty sender is this module's file name
    EXPECT_EQ(L"{}", received->payload());
    // A version 1 header is upgraded: 200 plus the 8 bytes of the extension gives 208, with
    // version set to 2.
    EXPECT_EQ(208u, received->header()->totalSize);  // version 1 header grown by its extension
    EXPECT_EQ(2u, received->header()->version);
    EXPECT_EQ(99u, received->header()->replyRoute);
    EXPECT_EQ(11u, received->header()->extensionTag);

    // Null texts and a null header from the library read as empty texts and the template.
    received.reset();
    EXPECT_EQ(MODULE_STATUS_PARTIAL_SUCCESS,
              MessageBusShimImpl::subscriptionCallback(&handler, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(nullptr, received);
    EXPECT_EQ(L"", received->name());
    EXPECT_EQ(L"test_bus.exe", received->sender());
    // With no header, the message gets the template header, whose totalSize is asserted here as
    // 138.
    EXPECT_EQ(114u + 2 * 12, received->header()->totalSize);
}

TEST(BusShimTest, CallbacksTurnFailuresIntoStatuses) {
    MessageHandler throwing = [](std::shared_ptr<Message>) -> ModuleStatus {
        throw std::runtime_error("boom");
    };
    MessageHandler empty;
    ReplyFunction throwingReply = [](std::uint64_t, std::shared_ptr<Message>, ModuleStatus) -> ModuleStatus {
        throw std::bad_alloc();
    };
    // Exceptions from the handler, here std::runtime_error and std::bad_alloc below, become
    // UNKNOWN_EXCEPTION instead of leaving the callback.
    EXPECT_EQ(MODULE_STATUS_UNKNOWN_EXCEPTION,
              MessageBusShimImpl::subscriptionCallback(&throwing, nullptr, L"n", L"s", L"p"));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER,
              MessageBusShimImpl::subscriptionCallback(nullptr, nullptr, L"n", L"s", L"p"));
    // An empty std::function is rejected like a null pointer, before any call.
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER,
              MessageBusShimImpl::subscriptionCallback(&empty, nullptr, L"n", L"s", L"p"));
    EXPECT_EQ(MODULE_STATUS_UNKNOWN_EXCEPTION,
              MessageBusShimImpl::replyCallback(&throwingReply, 1, nullptr, L"n", L"s", L"p", 0));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER,
              MessageBusShimImpl::replyCallback(nullptr, 1, nullptr, L"n", L"s", L"p", 0));
}

TEST(BusShimTest, ReplyCallbackPassesIndexReplyAndStatus) {
    struct Seen {
        std::uint64_t index = 0;
        std::shared_ptr<Message> reply;
        ModuleStatus status = 0;
    } seen;
    ReplyFunction function = [&](std::uint64_t index, std::shared_ptr<Message> reply, ModuleStatus status) {
        seen = {index, reply, status};
        return MODULE_STATUS_NOT_FOUND;
    };
    MessageHeader header = versionOneHeader(150);
    // Already version 2, so the header should pass through unchanged; the memcmp below checks
    // every byte, sessionId included.
    header.version = 2;
    header.sessionId = 3;
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, MessageBusShimImpl::replyCallback(&function, 7, &header, L"R", L"S",
                                                                         L"P", MODULE_STATUS_SUCCESS));
    EXPECT_EQ(7u, seen.index);
    ASSERT_NE(nullptr, seen.reply);
    EXPECT_EQ(L"P", seen.reply->payload());
    EXPECT_EQ(0, std::memcmp(&header, seen.reply->header(), sizeof(header)));

    // Any other status: no reply message, whatever the library passed along.
    for (const ModuleStatus status : {MODULE_STATUS_TIMEOUT, MODULE_STATUS_UNSUCCESSFUL}) {
        // The function's own return value is what the callback returns, here NOT_FOUND, for every
        // status.
        EXPECT_EQ(MODULE_STATUS_NOT_FOUND,
                  MessageBusShimImpl::replyCallback(&function, 8, &header, L"R", L"S", L"P", status));
        // Only MODULE_STATUS_SUCCESS yields a reply message; otherwise the function gets null
        // together with the library's status.
        EXPECT_EQ(nullptr, seen.reply);
        EXPECT_EQ(status, seen.status);
    }
}
