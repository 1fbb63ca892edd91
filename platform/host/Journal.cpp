/*
 * Prints and records everything the host observes. message and host each write a line and append a
 * JournalEntry under lock_, waking waiters through added_; note and error only print. Readers take
 * a mark() before an action and then call find, waitFor or waitQuiet from that position, all under
 * the same lock, so entries added by bus threads are seen in order. Printing goes through a
 * separate process-wide lock shared by stdout and stderr.
 */
#include "Journal.h"

#include <windows.h>

#include <cstdio>

namespace anvil {

namespace {

// One writer at a time for both streams, so lines from bus threads never interleave.
std::mutex& outputLock() {
    // A function-local static is created on first use, and C++11 makes that initialisation
    // thread-safe.
    static std::mutex lock;
    return lock;
}

void writeLine(std::FILE* stream, const std::wstring& line) noexcept {
    try {
        // Conversion happens before taking the lock, so the lock covers only the write and the
        // flush. Flushing each line keeps output visible at once when stdout is a pipe.
        const std::string text = toUtf8(line) + "\n";
        std::lock_guard<std::mutex> guard(outputLock());
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
    } catch (...) {
        // Output is best effort; a failed line must not take the caller down.
    }
}

}  // namespace

std::string toUtf8(const std::wstring& text) {
    if (text.empty()) {
        return std::string();
    }
    // Two passes: the first asks for the UTF-8 size, the second converts into a buffer of that
    // size. A failed size query (0) yields an empty string. Example: L"é" is one code unit and
    // needs 2 bytes.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size,
                              nullptr, nullptr);
    }
    return result;
}

std::wstring fromUtf8(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    // The same two-pass pattern in reverse; input that makes the size query fail gives an empty
    // result.
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size);
    }
    return result;
}

void Journal::message(const std::wstring& topic, const std::wstring& sender,
                      const std::wstring& payload) noexcept {
    try {
        // keep may throw on allocation, and the catch keeps this method noexcept; the line has
        // already been printed by then.
        writeLine(stdout, L"[bus] " + topic + L" from " + sender + L": " + payload);
        keep(topic, payload);
    } catch (...) {
    }
}

void Journal::host(const std::wstring& text) noexcept {
    try {
        writeLine(stdout, std::wstring(kHostTopic) + L" " + text);
        keep(kHostTopic, text);
    } catch (...) {
    }
}

void Journal::note(const std::wstring& text) noexcept {
    writeLine(stdout, text);
}

void Journal::error(const std::wstring& text) noexcept {
    writeLine(stderr, text);
}

// Notifying after releasing the lock keeps woken waiters from blocking on lock_ at once;
// lastAdded_ is what waitQuiet measures from.
void Journal::keep(const std::wstring& topic, const std::wstring& text) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.push_back(JournalEntry{topic, text});
        lastAdded_ = Clock::now();
    }
    added_.notify_all();
}

std::size_t Journal::mark() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Entries are only appended, never removed, so a position returned here stays valid for later
    // searches.
    return entries_.size();
}

std::size_t Journal::findLocked(std::size_t from, const std::wstring& topic, const std::wstring& text) const {
    for (std::size_t i = from; i < entries_.size(); ++i) {
        // The topic must match exactly, the text only as a substring, so an empty text matches any
        // entry of that topic.
        if (entries_[i].topic == topic && entries_[i].text.find(text) != std::wstring::npos) {
            return i;
        }
    }
    return npos;
}

std::size_t Journal::find(std::size_t from, const std::wstring& topic, const std::wstring& text) const {
    std::lock_guard<std::mutex> guard(lock_);
    return findLocked(from, topic, text);
}

std::size_t Journal::waitFor(std::size_t from, const std::wstring& topic, const std::wstring& text,
                             std::chrono::milliseconds timeout) const {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> guard(lock_);
    std::size_t found = npos;
    // The predicate runs before any wait, so a match already present returns at once and a zero
    // timeout acts like find. found keeps the last evaluation's result, which is npos on timeout.
    added_.wait_until(guard, deadline, [&] {
        found = findLocked(from, topic, text);
        return found != npos;
    });
    return found;
}

bool Journal::waitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const {
    const Clock::time_point deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Example: with quiet at 200 ms and the last entry 50 ms ago, this sleeps until quietAt,
        // 150 ms later. A new entry wakes the wait and moves quietAt, and the loop gives up if the
        // limit's deadline comes first. With no entries, lastAdded_ is the construction time.
        const Clock::time_point quietAt = lastAdded_ + quiet;
        if (now >= quietAt) {
            return true;
        }
        if (now >= deadline) {
            return false;
        }
        added_.wait_until(guard, quietAt < deadline ? quietAt : deadline);
    }
}

std::vector<JournalEntry> Journal::entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy taken under the lock, so callers can iterate while other threads keep
    // appending.
    return entries_;
}

}  // namespace anvil
