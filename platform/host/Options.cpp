/*
 * Turns the command-line words into an Options value. Options that take a value are accepted
 * wherever they stand, and every other word is positional. The first positional word chooses
 * between a scenario run and a single publish. The caller's Options is written only when the whole
 * line is valid.
 */
#include "Options.h"

namespace anvil {

const wchar_t kUsage[] =
    L"usage: anvil-host [--trust-root <file.cer>] <scenario.txt>\n"
    L"       anvil-host [--trust-root <file.cer>] publish <topic> [payload] [--sender <name>]";

bool parseOptions(const std::vector<std::wstring>& args, Options& options, std::wstring& error) {
    Options parsed;
    std::vector<std::wstring> positional;
    bool senderGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        if (arg == L"--trust-root" || arg == L"--sender") {
            // A missing or empty value is refused, so `--sender` as the last word fails instead of
            // leaving the default in place.
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = arg + L" needs a value";
                return false;
            }
            (arg == L"--sender" ? parsed.sender : parsed.trustRoot) = args[++i];
            senderGiven = senderGiven || arg == L"--sender";
        } else if (arg.size() > 2 && arg.compare(0, 2, L"--") == 0) {
            error = L"unknown option " + arg;
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty()) {
        error = L"nothing to do";
        return false;
    }
    if (positional[0] == L"publish") {
        if (positional.size() < 2 || positional.size() > 3 || positional[1].empty()) {
            error = L"publish takes a topic and an optional payload";
            return false;
        }
        parsed.mode = Options::Mode::Publish;
        parsed.topic = positional[1];
        parsed.payload = positional.size() == 3 ? positional[2] : std::wstring();
    } else {
        // A scenario run refuses `--sender` instead of ignoring it.
        if (positional.size() != 1 || senderGiven) {
            error = L"a scenario run takes one file and no --sender";
            return false;
        }
        parsed.mode = Options::Mode::Scenario;
        parsed.scenarioFile = positional[0];
    }
    options = std::move(parsed);
    return true;
}

}  // namespace anvil
