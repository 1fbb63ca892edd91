/*
 * Executes parsed scenario commands in order against the live host and stops at the first failure.
 * It keeps two journal positions. `publishMark_` is where the latest publish began and bounds the
 * absent checks. `cursor_` moves past each expect's match, so consecutive expects must be met by
 * successively later entries.
 */
#include "ScenarioRunner.h"

#include <thread>

#include "Setup.h"

namespace anvil {

using Clock = std::chrono::steady_clock;

bool settle(const Journal& journal, const ModuleManager& manager, std::chrono::milliseconds quiet,
            std::chrono::milliseconds limit) {
    // A single deadline covers every retry, so the total wait stays within `limit`.
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
            return false;
        }
        // The manager must be idle, then the journal quiet for `quiet`, then the manager still
        // idle. A job queued while the journal was quiet fails the last check, and the loop
        // retries with whatever remains of the deadline.
        if (manager.waitIdle(remaining) && journal.waitQuiet(quiet, remaining) &&
            manager.waitIdle(std::chrono::milliseconds(0))) {
            return true;
        }
    }
}

bool publishMessage(Journal& journal, const BusConnection& client, const std::wstring& topic,
                    const std::wstring& sender, const std::wstring& payload) {
    const Tarsel::ModuleStatus status = client.publish(topic, sender, payload);
    if (status != Tarsel::MODULE_STATUS_SUCCESS) {
        journal.error(L"anvil-host: publishing " + topic + L" failed: " + describeStatus(status));
        return false;
    }
    return true;
}

ScenarioRunner::ScenarioRunner(Journal& journal, const BusConnection& client, const ModuleManager& manager,
                               std::wstring agentPath)
    : journal_(journal), client_(client), manager_(manager), agentPath_(std::move(agentPath)) {}

bool ScenarioRunner::run(const std::vector<Command>& commands) {
    // Both positions start at the journal's current end, so entries logged before the run never
    // satisfy an expect or absent.
    cursor_ = publishMark_ = journal_.mark();
    for (const Command& command : commands) {
        if (!execute(command)) {
            return false;
        }
    }
    return true;
}

bool ScenarioRunner::failed(const Command& command, const std::wstring& message) {
    journal_.error(L"anvil-host: FAILED at line " + std::to_wstring(command.line) + L": " + message);
    return false;
}

bool ScenarioRunner::execute(const Command& command) {
    switch (command.kind) {
        case CommandKind::Echo:
            journal_.note(command.text);
            return true;
        case CommandKind::Publish: {
            // Each publish moves both positions to the journal's current end, so later checks see
            // only entries from this publish onward.
            cursor_ = publishMark_ = journal_.mark();
            const std::wstring sender = command.sender.empty() ? kDefaultSender : command.sender;
            journal_.note(L"> publish " + command.topic + L" from " + sender +
                          (command.text.empty() ? L"" : L": " + command.text));
            if (!publishMessage(journal_, client_, command.topic, sender, command.text)) {
                return failed(command, L"the bus refused the message");
            }
            return true;
        }
        case CommandKind::Wait:
            std::this_thread::sleep_for(std::chrono::milliseconds(command.milliseconds));
            return true;
        case CommandKind::Timeout:
            expectTimeout_ = std::chrono::milliseconds(command.milliseconds);
            return true;
        case CommandKind::Expect: {
            const std::size_t found = journal_.waitFor(cursor_, command.topic, command.text, expectTimeout_);
            if (found == Journal::npos) {
                return failed(command, L"expected " + command.topic + L" containing '" + command.text +
                                           L"' within " + std::to_wstring(expectTimeout_.count()) +
                                           L" ms; not seen");
            }
            // Moving one past the match means two identical expects in a row need two separate
            // matching entries.
            cursor_ = found + 1;
            return true;
        }
        case CommandKind::Absent:
            // absent does not wait; it checks only what the journal already holds since the last
            // publish. A preceding settle or expect therefore decides how much has arrived.
            if (journal_.find(publishMark_, command.topic, command.text) != Journal::npos) {
                return failed(command, L"did not expect " + command.topic + L" containing '" + command.text +
                                           L"', but it was seen");
            }
            return true;
        case CommandKind::Settle:
            if (!settle(journal_, manager_, kSettleQuiet, kSettleLimit)) {
                return failed(command, L"the host did not settle within " +
                                           std::to_wstring(kSettleLimit.count()) + L" ms");
            }
            return true;
        case CommandKind::ResetAgent: {
            const HRESULT hr = resetAgentStore(agentPath_);
            if (FAILED(hr)) {
                return failed(command, L"cannot reset the agent store: " + hresultText(hr));
            }
            journal_.host(L"agent store cleared");
            return true;
        }
    }
    // Reached only if `kind` holds a value outside the enumerators, since every case returns.
    return failed(command, L"unknown command");
}

}  // namespace anvil
