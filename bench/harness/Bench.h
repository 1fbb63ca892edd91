#pragma once
// A small benchmark harness: each case runs a batch of iterations several times after a
// warm-up; the median time per iteration is reported, with its ratio to a baseline case.
//
//   bench::Suite suite("logging");
//   suite.add("empty virtual call", [&](std::size_t n) { for (...) ... }, /*baseline=*/true);
//   suite.add("disabled log call", [&](std::size_t n) { ... });
//   return suite.run();

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Runs `iterations` iterations of the measured work.
using Batch = std::function<void(std::size_t iterations)>;

struct Options {
    std::size_t iterations = 100000;  // per run
    int warmupRuns = 2;
    int runs = 9;
};

class Suite {
  public:
    explicit Suite(std::string title, Options options = {});
    // The first case added with baseline = true is the denominator of every ratio.
    void add(std::string name, Batch batch, bool baseline = false, std::size_t iterations = 0);
    // Prints the table; returns 0.
    int run();
    // Median nanoseconds per iteration of each case, after run().
    double medianNs(const std::string& name) const;

  private:
    struct Case {
        std::string name;
        Batch batch;
        bool baseline;
        std::size_t iterations;
        double medianNs = 0;
    };
    std::string title_;
    Options options_;
    std::vector<Case> cases_;
};

// Keeps the optimiser from dropping a computed value.
void doNotOptimize(const void* value);

}  // namespace bench
