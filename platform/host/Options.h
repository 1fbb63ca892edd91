#pragma once
// The command line:
//   anvil-host [--trust-root <file.cer>] <scenario.txt>
//   anvil-host [--trust-root <file.cer>] publish <topic> [payload] [--sender <name>]

#include <string>
#include <vector>

namespace anvil {

struct Options {
    enum class Mode { Scenario, Publish };
    Mode mode = Mode::Scenario;
    std::wstring scenarioFile;
    std::wstring topic;
    std::wstring payload;
    std::wstring sender;  // empty: the host's default sender
    std::wstring trustRoot;
};

// args without the program name; false and a reason in error for a bad command line.
bool parseOptions(const std::vector<std::wstring>& args, Options& options, std::wstring& error);

extern const wchar_t kUsage[];

}  // namespace anvil
