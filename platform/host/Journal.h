#pragma once
// What the host saw, in order: messages on the watched topics ("[bus] ...") and the host's
// own life-cycle actions ("[host] ..."). Every entry is printed as one UTF-8 line on stdout
// and kept, so a scenario can wait for an entry (expect) or check that one never came
// (absent). Safe to call from any thread, including the bus library's callbacks.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace anvil {

// The pseudo topic of the host's own entries.
constexpr wchar_t kHostTopic[] = L"[host]";

struct JournalEntry {
    std::wstring topic;  // message name, or kHostTopic
    std::wstring text;   // payload, or the host's line
};

class Journal {
  public:
    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // "[bus] <topic> from <sender>: <payload>"; kept under the topic.
    void message(const std::wstring& topic, const std::wstring& sender, const std::wstring& payload) noexcept;
    // "[host] <text>"; kept under kHostTopic.
    void host(const std::wstring& text) noexcept;
    // A line that is printed but not kept (echo, progress of the script).
    void note(const std::wstring& text) noexcept;
    // A line on stderr; not kept.
    void error(const std::wstring& text) noexcept;

    // The position after the newest entry; searches start from a mark.
    std::size_t mark() const;
    // Waits until an entry at or after `from` has the topic and contains the text;
    // returns its position, or npos when none came within the timeout.
    std::size_t waitFor(std::size_t from, const std::wstring& topic, const std::wstring& text,
                        std::chrono::milliseconds timeout) const;
    // The first matching entry at or after `from`, without waiting; npos when none.
    std::size_t find(std::size_t from, const std::wstring& topic, const std::wstring& text) const;
    // Waits until no entry has been added for `quiet`, at most `limit`; true when quiet.
    bool waitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const;

    std::vector<JournalEntry> entries() const;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  private:
    using Clock = std::chrono::steady_clock;

    void keep(const std::wstring& topic, const std::wstring& text);
    std::size_t findLocked(std::size_t from, const std::wstring& topic, const std::wstring& text) const;

    mutable std::mutex lock_;
    mutable std::condition_variable added_;
    std::vector<JournalEntry> entries_;
    Clock::time_point lastAdded_ = Clock::now();
};

// UTF-16 to UTF-8 and back, for the console and the scenario files.
std::string toUtf8(const std::wstring& text);
std::wstring fromUtf8(const std::string& text);

}  // namespace anvil
