// The client's cost over the bare bus: a request/reply round trip made through
// MessageBusClient + shim + Switchyard, against the same round trip made directly on the
// Switchyard table (the floor); the round trip from several requester threads; and
// publish-to-handler throughput with one and four subscribers.

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bus/MessageBusClient.h"
#include "bus/MessageBusShimImpl.h"
#include "harness/Bench.h"

using namespace Tarsel;

namespace {

// answer is subscribed with a null context, so it reaches the table and its own handle through
// these globals. Both are set in main before the subscription is made.
const MessageBusFunctions* g_bus = nullptr;
MessageBusHandle g_responderHandle = nullptr;

// The responder answers every request on the raw table, so both round trips share it.
ModuleStatus answer(void*, const MessageHeader* header, const wchar_t* name, const wchar_t*,
                    const wchar_t* payload) {
    // Copying the request header keeps its fields for the reply, with only FLAG_REPLY and
    // FLAG_NO_COPY added. The answer goes out under the request's own name from the responder's
    // handle. Both kinds of requester reach this same callback, so the responder's cost is the
    // same in every case.
    MessageHeader reply = *header;
    reply.flags |= FLAG_REPLY | FLAG_NO_COPY;
    return g_bus->Publish(g_responderHandle, &reply, name, L"Responder", payload);
}

// One raw request's completion, on the same Windows primitives the client's reply uses,
// so the comparison measures the client and not the wait.
struct Latch {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE done = CONDITION_VARIABLE_INIT;
    bool fired = false;

    // The loop re-checks fired after each wake, because SleepConditionVariableSRW can return
    // without a matching wake. If the reply fired before wait was entered, the loop is skipped.
    void wait() {
        AcquireSRWLockExclusive(&lock);
        while (!fired) {
            SleepConditionVariableSRW(&done, &lock, INFINITE, 0);
        }
        ReleaseSRWLockExclusive(&lock);
    }
};

// This is the raw request's completion, and its context is the Latch given to Request. fired is
// set under the lock so that a waiter between its check and its sleep cannot miss it; the wake
// follows the release.
ModuleStatus rawReply(void* context, std::uint64_t, const MessageHeader*, const wchar_t*, const wchar_t*,
                      const wchar_t*, ModuleStatus) {
    auto* latch = static_cast<Latch*>(context);
    AcquireSRWLockExclusive(&latch->lock);
    latch->fired = true;
    ReleaseSRWLockExclusive(&latch->lock);
    WakeAllConditionVariable(&latch->done);
    return 0;
}

// Handlers may run on bus threads while the timing thread polls the count, so the count is atomic.
struct Counter {
    std::atomic<std::size_t> seen{0};
};

ModuleStatus count(void* context, const MessageHeader*, const wchar_t*, const wchar_t*, const wchar_t*) {
    ++static_cast<Counter*>(context)->seen;
    return 0;
}

// It yields rather than blocking. The batch ends only when the handler count reaches target, so
// delivery of the last message falls inside the measurement.
void spinUntil(const std::atomic<std::size_t>& value, std::size_t target) {
    while (value.load() < target) {
        std::this_thread::yield();
    }
}

// Each thread gets total / threads rounded down: with perRun of 2000 and 2 or 4 threads, each
// thread does 1000 or 500. work is captured by reference, which holds because every thread is
// joined before inThreads returns.
void inThreads(std::size_t threads, std::size_t total, const std::function<void(std::size_t)>& work) {
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&work, share = total / threads] { work(share); });
    }
    for (auto& thread : pool) {
        thread.join();
    }
}

}  // namespace

int main() {
    // The table comes from CreateObject in Switchyard.dll, loaded at run time. A missing library,
    // a missing export or a null table ends the run with exit code 1.
    HMODULE library = LoadLibraryW(L"Switchyard.dll");
    auto createObject = library != nullptr
                            ? reinterpret_cast<BusCreateObjectFn>(GetProcAddress(library, "CreateObject"))
                            : nullptr;
    g_bus = createObject != nullptr ? createObject(2001000) : nullptr;
    if (g_bus == nullptr) {
        std::fprintf(stderr, "Switchyard.dll not found beside the benchmark\n");
        return 1;
    }
    MessageBusHandle requesterHandle = nullptr;
    MessageBusHandle publisherHandle = nullptr;
    // There are three handles. The responder subscribes to Bench.Echo, the requester is shared by
    // the raw and client round trips, and the publisher drives the delivery cases.
    g_bus->Create(&g_responderHandle);
    g_bus->Create(&requesterHandle);
    g_bus->Create(&publisherHandle);
    g_bus->Subscribe(g_responderHandle, nullptr, &answer, L"Bench.Echo");

    // The header is built once and reused by every raw request and raw publish, so the raw floor
    // never pays for building a message. The client path builds one per call.
    MessageHeader header = *createMessage(L"Bench.Echo", L"", L"{}")->header();
    const auto rawRoundTrip = [&] {
        Latch latch;
        // This runs on the requester handle with the Latch as context and rawReply as completion.
        // wait blocks until rawReply fires, so each call is one full round trip.
        g_bus->Request(requesterHandle, 0, &latch, &rawReply, &header, L"Bench.Echo", L"Bench", L"{}", 5000);
        latch.wait();
    };

    {
        // The client wraps the same requester handle through the shim, so the raw and client cases
        // differ only by the client and shim layers.
        auto client = std::make_shared<MessageBusClient>(
            std::make_shared<MessageBusShimImpl>(requesterHandle, g_bus), nullptr);
        const auto clientRoundTrip = [&] {
            std::shared_ptr<Reply> reply;
            // request fills reply, and reply->wait blocks until the answer arrives, matching the
            // latch wait on the raw path.
            client->request(createMessage(L"Bench.Echo", L"Bench", L"{}"), reply, 5000);
            reply->wait();
        };

        // Each case gets seven timed runs after the default two warm-ups, each run being perRun
        // round trips. The raw single-thread case is the denominator of the ratio column.
        bench::Options options;
        options.runs = 7;
        bench::Suite roundTrips("request/reply round trip (Switchyard stand-in)", options);
        const std::size_t perRun = 2000;
        roundTrips.add(
            "raw table, 1 thread",
            [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) {
                    rawRoundTrip();
                }
            },
            /*baseline=*/true, perRun);
        roundTrips.add(
            "client + shim, 1 thread",
            [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) {
                    clientRoundTrip();
                }
            },
            false, perRun);
        for (const std::size_t threads : {std::size_t{2}, std::size_t{4}}) {
            const std::string suffix = ", " + std::to_string(threads) + " threads (per request)";
            roundTrips.add(
                "raw table" + suffix,
                [&, threads](std::size_t n) {
                    inThreads(threads, n, [&](std::size_t share) {
                        for (std::size_t i = 0; i < share; ++i) {
                            rawRoundTrip();
                        }
                    });
                },
                false, perRun);
            roundTrips.add(
                "client + shim" + suffix,
                [&, threads](std::size_t n) {
                    inThreads(threads, n, [&](std::size_t share) {
                        for (std::size_t i = 0; i < share; ++i) {
                            clientRoundTrip();
                        }
                    });
                },
                false, perRun);
        }
        roundTrips.run();
        // The overhead is the ratio of the two medians minus one: medians of 20000 and 23000 ns
        // give 15.0%. The names must match the add calls exactly, since medianNs returns 0 for a
        // name it does not know.
        std::printf("  client overhead on the 1-thread round trip: %.1f%% (goal: under 25%%)\n",
                    100.0 * (roundTrips.medianNs("client + shim, 1 thread") /
                                 roundTrips.medianNs("raw table, 1 thread") -
                             1.0));
    }

    {
        // Raw floor: one subscription on the table. Client path: publisher and subscribers
        // are MessageBusClients with ordinary handlers.
        Counter rawCounter;
        // A bare table subscriber counting into rawCounter is the floor for delivery.
        MessageBusHandle rawSubscriber = nullptr;
        g_bus->Create(&rawSubscriber);
        g_bus->Subscribe(rawSubscriber, &rawCounter, &count, L"Bench.Raw");

        auto publisher = std::make_shared<MessageBusClient>(
            std::make_shared<MessageBusShimImpl>(publisherHandle, g_bus), nullptr);
        std::vector<MessageBusHandle> handles(5);
        std::vector<std::shared_ptr<MessageBusClient>> subscribers;
        Counter one;
        Counter four;
        // Handle 0 subscribes to Bench.One and counts into one. Handles 1 to 4 subscribe to
        // Bench.Four and count into four, so each Bench.Four publish adds 4 to that counter.
        for (std::size_t s = 0; s < handles.size(); ++s) {
            g_bus->Create(&handles[s]);
            subscribers.push_back(std::make_shared<MessageBusClient>(
                std::make_shared<MessageBusShimImpl>(handles[s], g_bus), nullptr));
            Counter& counter = s == 0 ? one : four;
            subscribers.back()->subscribe(s == 0 ? L"Bench.One" : L"Bench.Four",
                                          [&counter](std::shared_ptr<Message>) {
                                              ++counter.seen;
                                              return MODULE_STATUS_SUCCESS;
                                          });
        }

        bench::Options options;
        options.runs = 7;
        bench::Suite delivery("publish to handler delivery (Switchyard stand-in)", options);
        const std::size_t perRun = 5000;
        delivery.add(
            "raw table, 1 subscriber (per message)",
            [&](std::size_t n) {
                // The counters keep growing across warm-ups and runs. Each batch therefore waits
                // for its own start plus n rather than for an absolute count.
                const std::size_t start = rawCounter.seen.load();
                for (std::size_t i = 0; i < n; ++i) {
                    g_bus->Publish(publisherHandle, &header, L"Bench.Raw", L"Bench", L"{}");
                }
                spinUntil(rawCounter.seen, start + n);
            },
            /*baseline=*/true, perRun);
        // This builds a batch for one client topic. name and fanout are copied, and counter refers
        // to one or four, both of which outlive delivery.run(). With n of 5000 and fanout 4, the
        // batch waits for 20000 handler calls.
        const auto throughClient = [&](const wchar_t* name, Counter& counter, std::size_t fanout) {
            return [&, name, fanout](std::size_t n) {
                const std::size_t start = counter.seen.load();
                for (std::size_t i = 0; i < n; ++i) {
                    publisher->publish(createMessage(name, L"Bench", L"{}"));
                }
                spinUntil(counter.seen, start + n * fanout);
            };
        };
        delivery.add("client, 1 subscriber (per message)", throughClient(L"Bench.One", one, 1), false,
                     perRun);
        delivery.add("client, 4 subscribers (per message)", throughClient(L"Bench.Four", four, 4), false,
                     perRun);
        delivery.run();

        // The clients and the publisher are dropped before the handles they wrap are released on
        // the table.
        subscribers.clear();
        publisher.reset();
        for (MessageBusHandle handle : handles) {
            g_bus->Release(handle);
        }
        g_bus->Release(rawSubscriber);
    }

    g_bus->Release(publisherHandle);
    g_bus->Release(requesterHandle);
    g_bus->Release(g_responderHandle);
    // The library is freed only after every handle is released, because g_bus points into it.
    FreeLibrary(library);
    return 0;
}
