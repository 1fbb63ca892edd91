/*
 * Times each registered case and prints a table. run() warms each case up without timing it, then
 * times a fixed number of runs of its batch and keeps the median time per iteration. It then
 * prints every case with its ratio to the first baseline case. medianNs only reads the stored
 * medians, so it gives results only after run().
 */
#include "harness/Bench.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

double nowNs() {
    // The counter frequency is read once, on the first call. Dividing ticks by ticks per ns gives
    // nanoseconds: a 10 MHz counter is 0.01 ticks per ns, so 500 ticks is 50000 ns.
    static const double ticksPerNs = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return static_cast<double>(frequency.QuadPart) / 1e9;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / ticksPerNs;
}

}  // namespace

namespace {
const void* volatile g_sink = nullptr;
}

void doNotOptimize(const void* value) {
    // A store through a volatile pointer cannot be removed, so whatever is passed here counts as
    // used.
    g_sink = value;
}

Suite::Suite(std::string title, Options options) : title_(std::move(title)), options_(options) {}

void Suite::add(std::string name, Batch batch, bool baseline, std::size_t iterations) {
    // An iterations of 0 takes options_.iterations instead.
    cases_.push_back(
        {std::move(name), std::move(batch), baseline, iterations == 0 ? options_.iterations : iterations});
}

int Suite::run() {
    for (Case& c : cases_) {
        for (int i = 0; i < options_.warmupRuns; ++i) {
            c.batch(c.iterations);
        }
        std::vector<double> perIteration;
        for (int i = 0; i < options_.runs; ++i) {
            const double start = nowNs();
            c.batch(c.iterations);
            perIteration.push_back((nowNs() - start) / static_cast<double>(c.iterations));
        }
        std::sort(perIteration.begin(), perIteration.end());
        // After sorting, index size / 2 is the middle of an odd count (index 3 of 7) and the upper
        // of the two middles of an even count.
        c.medianNs = perIteration[perIteration.size() / 2];
    }
    const auto baseline =
        std::find_if(cases_.begin(), cases_.end(), [](const Case& c) { return c.baseline; });
    std::printf("\n%s\n", title_.c_str());
    std::printf("  %-48s %14s %10s\n", "case", "median ns/op", "ratio");
    for (const Case& c : cases_) {
        // Ratios are printed only when a baseline exists and its median is positive; otherwise the
        // column shows a dash.
        if (baseline != cases_.end() && baseline->medianNs > 0) {
            std::printf("  %-48s %14.1f %9.2fx%s\n", c.name.c_str(), c.medianNs,
                        c.medianNs / baseline->medianNs, c.baseline ? "  (baseline)" : "");
        } else {
            std::printf("  %-48s %14.1f %10s\n", c.name.c_str(), c.medianNs, "-");
        }
    }
    std::fflush(stdout);
    return 0;
}

double Suite::medianNs(const std::string& name) const {
    for (const Case& c : cases_) {
        if (c.name == name) {
            return c.medianNs;
        }
    }
    return 0;
}

}  // namespace bench
