/*
 * Implements the in-memory log back end and the per-test LogCapture view of it. install registers
 * makers so the process logger builds a CapturingLog. process recovers that instance from the
 * logger's back end, and WriteText appends each line under a mutex. LogCapture clears the shared
 * capture and lowers its severity threshold to LOG_NORMAL for its lifetime. It answers queries by
 * copying the lines out through lines(), so several captures in sequence all see the same single
 * back end.
 */
#include "support/CapturingLog.h"

#include <sstream>

#include "Logging/LogBuilder.h"
#include "Logging/LogManager.h"

namespace testsupport {

CapturingLog::CapturingLog() = default;

void CapturingLog::install() {
    ETWLogging::LogBackEndMakers makers;
    makers.fileLog = [] { return new CapturingLog(); };  // reference counted: Release deletes it
    // Both back-end kinds get the same maker, so whichever one the logger builds is a capture.
    makers.etwLog = makers.fileLog;
    makers.storedMechanism = [](DWORD& mechanism) {
        mechanism = 0;
        return false;
    };
    ETWLogging::SetLogBackEndMakers(std::move(makers));
}

CapturingLog& CapturingLog::process() {
    // The cast yields null when the logger's back end is not a CapturingLog. The process then
    // aborts rather than letting tests read from the wrong object.
    auto* capture = dynamic_cast<CapturingLog*>(ETWLogging::CLogManager::Instance()->BackEnd());
    if (capture == nullptr) {
        std::fprintf(stderr, "FATAL: the process logger has no capturing back end\n");
        std::abort();
    }
    return *capture;
}

DWORD CapturingLog::Initialize(const wchar_t* group, HMODULE, const wchar_t* host,
                               ETWLogging::LoggingConfigListenerIf*) {
    // A null group is stored as empty. Of the host, only whether one was given is kept.
    group_ = group == nullptr ? L"" : group;
    hasHost_ = host != nullptr;
    return 0;
}

DWORD CapturingLog::WriteText(const wchar_t* file, const wchar_t* function, std::uint32_t line,
                              ETWLogging::LogSeverity severity, const wchar_t* text) {
    std::lock_guard<std::mutex> guard(lock_);
    // Null pointers are stored as empty strings, so comparisons in LogCapture never meet a null.
    lines_.push_back({severity, file ? file : L"", function ? function : L"", line, text ? text : L""});
    return 0;
}

std::vector<LogLine> CapturingLog::lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy, so callers iterate without holding the lock while other threads keep
    // logging.
    return lines_;
}

void CapturingLog::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
}

// previousThreshold_ may read log_ here because members initialise in declaration order and log_
// is declared first. The destructor restores this threshold.
LogCapture::LogCapture() : log_(CapturingLog::process()), previousThreshold_(log_.GetSeverity()) {
    // Clearing first means count, has and mentions see only lines logged since this capture began.
    log_.clear();
    log_.SetSeverity(ETWLogging::LOG_NORMAL);
}

LogCapture::~LogCapture() {
    log_.SetSeverity(previousThreshold_);
}

std::size_t LogCapture::count(ETWLogging::LogSeverity severity, const std::wstring& function,
                              const std::wstring& text) const {
    std::size_t found = 0;
    for (const LogLine& line : log_.lines()) {
        if (line.severity == severity && line.function == function && line.text == text) {
            ++found;
        }
    }
    return found;
}

::testing::AssertionResult LogCapture::has(ETWLogging::LogSeverity severity, const std::wstring& function,
                                           const std::wstring& text) const {
    if (count(severity, function, text) != 0) {
        return ::testing::AssertionSuccess();
    }
    // On failure the message lists every captured line, so the test output shows what was logged
    // instead.
    return ::testing::AssertionFailure() << "no log line [" << severity << "] " << narrow(function) << ": \""
                                         << narrow(text) << "\"; captured:\n"
                                         << dump();
}

bool LogCapture::mentions(const std::wstring& fragment) const {
    for (const LogLine& line : log_.lines()) {
        if (line.text.find(fragment) != std::wstring::npos) {
            return true;
        }
    }
    return false;
}

std::string LogCapture::dump() const {
    std::ostringstream out;
    for (const LogLine& line : log_.lines()) {
        out << "  [" << line.severity << "] " << narrow(line.file) << " " << narrow(line.function) << ":"
            << line.line << " \"" << narrow(line.text) << "\"\n";
    }
    return out.str();
}

std::string narrow(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

}  // namespace testsupport
