#pragma once
// A log back end that keeps every line in memory, so tests can assert the text, severity
// and function name of what the code logged. install() makes it the back end of the
// process logger; LogCapture gives a test the lines logged while it runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Logging/LoggingBase.h"

namespace testsupport {

struct LogLine {
    ETWLogging::LogSeverity severity;
    std::wstring file;
    std::wstring function;
    std::uint32_t line;
    std::wstring text;
};

class CapturingLog final : public ETWLogging::CLoggingBase<ETWLogging::CLoggingIf> {
  public:
    CapturingLog();

    // Installs makers that make a CapturingLog for either kind of back end.
    static void install();
    // The capture behind the process logger (creates the logger when needed).
    static CapturingLog& process();

    DWORD Initialize(const wchar_t* group, HMODULE module, const wchar_t* host,
                     ETWLogging::LoggingConfigListenerIf* listener) override;
    DWORD Open() override { return openResult_; }
    void GetConfigKeyName(std::wstring&) override {}
    void GetGroupName(std::wstring& name) override { name = group_; }
    DWORD Close() override { return 0; }
    DWORD WriteText(const wchar_t* file, const wchar_t* function, std::uint32_t line,
                    ETWLogging::LogSeverity severity, const wchar_t* text) override;
    void SetMaxEntries(std::uint32_t) override {}
    std::uint32_t GetMaxEntries() override { return 0; }
    void SetMaxSize(std::uint32_t) override {}
    std::uint32_t GetMaxSize() override { return 0; }

    std::vector<LogLine> lines() const;
    void clear();
    void setOpenResult(DWORD result) { openResult_ = result; }
    const std::wstring& group() const { return group_; }
    bool hasHost() const { return hasHost_; }

  private:
    mutable std::mutex lock_;
    std::vector<LogLine> lines_;
    std::wstring group_;
    bool hasHost_ = false;
    DWORD openResult_ = 0;
};

// Clears the process capture and lowers its threshold to 1 for the life of a test.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const { return log_.lines(); }
    // Lines logged with exactly this severity, function and text.
    std::size_t count(ETWLogging::LogSeverity severity, const std::wstring& function,
                      const std::wstring& text) const;
    ::testing::AssertionResult has(ETWLogging::LogSeverity severity, const std::wstring& function,
                                   const std::wstring& text) const;
    // True when some line's text contains the fragment.
    bool mentions(const std::wstring& fragment) const;
    std::string dump() const;
    void clear() { log_.clear(); }

  private:
    CapturingLog& log_;
    ETWLogging::LogSeverity previousThreshold_;
};

std::string narrow(const std::wstring& text);

}  // namespace testsupport
