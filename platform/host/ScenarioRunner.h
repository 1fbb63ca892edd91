#pragma once
// Runs parsed scenario commands against the live host: publishes from the host's client
// connection and checks what the journal saw. Stops at the first failed command.

#include <chrono>
#include <string>
#include <vector>

#include "Bus.h"
#include "Journal.h"
#include "ModuleManager.h"
#include "Scenario.h"

namespace anvil {

constexpr wchar_t kDefaultSender[] = L"anvil-host";
constexpr std::chrono::milliseconds kDefaultExpectTimeout{10000};
constexpr std::chrono::milliseconds kSettleQuiet{1000};
constexpr std::chrono::milliseconds kSettleLimit{20000};

class ScenarioRunner {
  public:
    // agentPath: the update agent stand-in, for reset-agent.
    ScenarioRunner(Journal& journal, const BusConnection& client, const ModuleManager& manager,
                   std::wstring agentPath);

    // True when every command succeeded; a failed one is reported on stderr with its line.
    bool run(const std::vector<Command>& commands);

  private:
    bool execute(const Command& command);
    bool failed(const Command& command, const std::wstring& message);

    Journal& journal_;
    const BusConnection& client_;
    const ModuleManager& manager_;
    const std::wstring agentPath_;
    std::size_t cursor_ = 0;       // where the next expect starts looking
    std::size_t publishMark_ = 0;  // the journal position when the last publish began
    std::chrono::milliseconds expectTimeout_ = kDefaultExpectTimeout;
};

// Waits until the manager has no work and the journal has been quiet for `quiet`, at most
// `limit`; true when that happened.
bool settle(const Journal& journal, const ModuleManager& manager, std::chrono::milliseconds quiet,
            std::chrono::milliseconds limit);

// Publishes one message from the client connection and reports a refusal in the journal.
bool publishMessage(Journal& journal, const BusConnection& client, const std::wstring& topic,
                    const std::wstring& sender, const std::wstring& payload);

}  // namespace anvil
