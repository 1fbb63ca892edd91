// Cost of the log call-site convention: a disabled call should cost about one virtual
// call; an enabled call pays for formatting and the back end's write.

#include <atomic>
#include <cstdio>

#include "Logging/LogBuilder.h"
#include "Logging/LogManager.h"
#include "Logging/LoggingBase.h"
#include "harness/Bench.h"

namespace {

using namespace ETWLogging;

// A back end that keeps only a count, so the enabled case measures the front end and
// the formatting rather than storage.
class CountingBackEnd final : public CLoggingBase<CLoggingIf> {
  public:
    std::atomic<std::uint64_t> written{0};
    DWORD Initialize(const wchar_t*, HMODULE, const wchar_t*, LoggingConfigListenerIf*) override { return 0; }
    DWORD Open() override { return 0; }
    void GetConfigKeyName(std::wstring&) override {}
    void GetGroupName(std::wstring&) override {}
    DWORD Close() override { return 0; }
    DWORD WriteText(const wchar_t*, const wchar_t*, std::uint32_t, LogSeverity,
                    const wchar_t* text) override {
        written.fetch_add(text[0] != 0 ? 1 : 0, std::memory_order_relaxed);
        return 0;
    }
    void SetMaxEntries(std::uint32_t) override {}
    std::uint32_t GetMaxEntries() override { return 0; }
    void SetMaxSize(std::uint32_t) override {}
    std::uint32_t GetMaxSize() override { return 0; }
};

// The baseline: one call through a vtable the optimiser cannot see through.
struct Probe {
    virtual ~Probe() = default;
    virtual bool check(std::uint32_t severity) = 0;
};
struct ProbeImpl final : Probe {
    std::uint32_t threshold = 3;
    bool check(std::uint32_t severity) override { return severity >= threshold; }
};

}  // namespace

int main() {
    CountingBackEnd* backEnd = nullptr;
    LogBackEndMakers makers;
    makers.etwLog = [&backEnd] { return backEnd = new CountingBackEnd(); };
    makers.fileLog = makers.etwLog;
    SetLogBackEndMakers(makers);
    CLogManager::Instance();
    if (backEnd == nullptr) {
        std::fprintf(stderr, "no back end\n");
        return 1;
    }
    backEnd->SetSeverity(LOG_INFORMATION);

    ProbeImpl impl;
    Probe* volatile probe = &impl;
    std::uint64_t hits = 0;

    bench::Suite suite("Log call cost (disabled call vs. one virtual call)", bench::Options{2000000, 2, 9});
    suite.add(
        "empty virtual call",
        [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                hits += probe->check(1) ? 1 : 0;
            }
        },
        true);
    suite.add("disabled log call (severity 1)", [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            TLOG(LOG_NORMAL, L"bench", L"Bench::disabled", L"value %lu and %ls", 42ul, L"text");
        }
    });
    suite.add(
        "enabled log call into a counting back end",
        [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                TLOG(LOG_ERROR, L"bench", L"Bench::enabled", L"value %lu and %ls", 42ul, L"text");
            }
        },
        false, 200000);
    suite.run();
    bench::doNotOptimize(&hits);
    const double ratio =
        suite.medianNs("disabled log call (severity 1)") / suite.medianNs("empty virtual call");
    std::printf("  disabled call / virtual call = %.2fx (goal: within 2x)\n", ratio);
    return 0;
}
