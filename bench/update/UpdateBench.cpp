// "Core.Update.RefreshState" -> "Core.Update.State" through the bus stand-in with the
// agent stand-in, against a plain bus round trip, and where the time of one request goes.

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "dll/TrustCheck.h"
#include "harness/Bench.h"
#include "json/JSONParser.h"
#include "message/Message.h"
#include "update/UpdateModuleImp.h"
#include "update/UpdateTestSupport.h"
#include "update/VlUpdateAgentHandle.h"

namespace {

using namespace Tarsel;

// Passed to the module manager shim, it answers success to every call whatever its arguments.
ModuleStatus keepLoaded(void*, const wchar_t*, std::uint32_t) {
    return MODULE_STATUS_SUCCESS;
}

// Counts deliveries of one topic and lets a requester wait for the next one.
class Counter {
  public:
    // The count changes under the lock, and waiters are woken after the guard is released.
    void arrived() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++count_;
        }
        changed_.notify_all();
    }
    std::uint64_t count() {
        std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }
    bool waitBeyond(std::uint64_t target) {
        std::unique_lock<std::mutex> guard(lock_);
        // Waits until count_ reaches target or 10 seconds pass, returning false on a timeout. The
        // callers ignore the result, so a lost reply shows up only as a 10-second batch.
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return count_ >= target; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t count_ = 0;
};

}  // namespace

int main() {
    updatetest::trustTestRoot();
    updatetest::AgentStandIn agent;
    updatetest::Bus bus;
    if (!bus.loaded()) {
        std::fprintf(stderr, "Switchyard.dll missing\n");
        return 1;
    }
    agent.setProperty(L"default", L"autochk", L"2");

    // The container registers VlUpdateAgentHandle before the module is built with it.
    // baseInitialize gives the module its name, a shim backed by keepLoaded and a bus client, and
    // initialize follows.
    auto container = std::make_shared<Plinth::IOCContainer>();
    container->registerType<VlUpdateAgentHandle>();
    UpdateModuleImp module(container);
    module.baseInitialize(L"UpdateModule", L"", {},
                          std::make_shared<internal::ModuleManagerShim>(nullptr, &keepLoaded), bus.client());
    module.initialize();

    // The floor: a peer that answers "Bench.Ping" with "Bench.Pong" on the same bus.
    auto echo = bus.client();
    // echo is captured by reference inside its own handler; it lives in main until the unsubscribe
    // at the end.
    echo->subscribe(L"Bench.Ping", [&echo](std::shared_ptr<Message>) {
        return echo->publish(createMessage(L"Bench.Pong", L"", L"{}"));
    });

    auto requester = bus.client();
    Counter states;
    Counter pongs;
    requester->subscribe(L"Core.Update.State", [&](std::shared_ptr<Message>) {
        states.arrived();
        return MODULE_STATUS_SUCCESS;
    });
    requester->subscribe(L"Bench.Pong", [&](std::shared_ptr<Message>) {
        pongs.arrived();
        return MODULE_STATUS_SUCCESS;
    });

    const auto roundTrips = [&](Counter& counter, const wchar_t* topic, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            // The target is read before publishing, so only a delivery after this request can
            // satisfy the wait.
            const std::uint64_t target = counter.count() + 1;
            requester->publish(createMessage(topic, L"", L"{}"));
            counter.waitBeyond(target);
        }
    };
    const auto concurrentRoundTrips = [&](Counter& counter, const wchar_t* topic, std::size_t n,
                                          int threads) {
        // The target covers every request of every thread and is taken before any thread starts.
        // Each thread publishes on its own client without waiting, and the wait comes after all
        // threads are joined.
        const std::uint64_t target = counter.count() + n * static_cast<std::size_t>(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                auto client = bus.client();
                for (std::size_t i = 0; i < n; ++i) {
                    client->publish(createMessage(topic, L"", L"{}"));
                }
            });
        }
        for (auto& w : workers) {
            w.join();
        }
        counter.waitBeyond(target);
    };

    bench::Suite endToEnd("RefreshState -> State, end to end (per request)", bench::Options{20, 1, 5});
    endToEnd.add(
        "bus round trip alone (ping -> pong)", [&](std::size_t n) { roundTrips(pongs, L"Bench.Ping", n); },
        true);
    endToEnd.add("RefreshState -> State, one requester",
                 [&](std::size_t n) { roundTrips(states, L"Core.Update.RefreshState", n); });
    endToEnd.add("RefreshState -> State, 4 requesters (per request)", [&](std::size_t n) {
        // With 20 iterations, each of the 4 threads publishes 20 / 4 + 1 = 6, so 24 requests run
        // in a batch the harness divides by 20.
        concurrentRoundTrips(states, L"Core.Update.RefreshState", n / 4 + 1, 4);
    });
    endToEnd.run();

    // Where the time of one request goes.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    wchar_t agentPath[MAX_PATH] = {};
    // This is the path of the UpdateAgent.dll already loaded in the process, so the trust check
    // times the same file the agent came from.
    GetModuleFileNameW(GetModuleHandleW(L"UpdateAgent.dll"), agentPath, MAX_PATH);
    bench::Suite parts("Parts of one request", bench::Options{20, 1, 5});
    parts.add(
        "bus round trip (ping -> pong)", [&](std::size_t n) { roundTrips(pongs, L"Bench.Ping", n); }, true);
    parts.add("verifyFileTrust(UpdateAgent.dll)", [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            verifyFileTrust(agentPath);
        }
    });
    parts.add("verified agent creation + release", [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            // A handle is built and destroyed every iteration, so each pass pays for one creation
            // through getUpdateMgr and its release.
            VlUpdateAgentHandle handle;
            handle.getUpdateMgr();
        }
    });
    parts.add("plain CoCreateInstance + release", [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            IUnknown* object = nullptr;
            if (SUCCEEDED(CoCreateInstance(CLSID_VlUpdateAgent, nullptr, CLSCTX_ALL, IID_IVlUpdateAgent,
                                           reinterpret_cast<void**>(&object)))) {
                object->Release();
            }
        }
    });
    parts.add(
        "JSON state payload (build + serialise)",
        [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                JSONParser json;
                json.setString(L"state", L"on");
                json.setUint(L"option", 2);
                json.setBool(L"error", false);
                bench::doNotOptimize(json.toString().data());
            }
        },
        false, 2000);
    parts.run();
    CoUninitialize();

    // The module is shut down before the requester and echo drop their subscriptions.
    module.uninitialize();
    requester->unsubscribe(L"Core.Update.State");
    requester->unsubscribe(L"Bench.Pong");
    echo->unsubscribe(L"Bench.Ping");
    return 0;
}
