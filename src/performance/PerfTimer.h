#pragma once
// Logs the elapsed time of a scope once, at severity 1, when stopped or destroyed.
// A timer belongs to one thread.

#include <cstdint>
#include <string>

namespace Tarsel::internal {

class PerfTimer {
  public:
    explicit PerfTimer(std::wstring name);
    ~PerfTimer();
    PerfTimer(const PerfTimer&) = delete;
    PerfTimer& operator=(const PerfTimer&) = delete;

    // Logs "M12NPerfTimer|name|start|stop|elapsed" (milliseconds) the first time only.
    void stop() noexcept;

  private:
    std::uint64_t startMs_;
    std::wstring name_;
    bool stopped_ = false;
};

}  // namespace Tarsel::internal
