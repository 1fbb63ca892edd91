/*
 * Parses a whole scenario script into Command values. Each line is trimmed, and blank lines and
 * lines starting with `#` are skipped. The first word picks the command, and the rest of the line
 * supplies its arguments. Parsing stops at the first bad line with a `line N:` message, and the
 * caller's list is replaced only on success.
 */
#include "Scenario.h"

namespace anvil {

namespace {

constexpr wchar_t kBlanks[] = L" \t\r\v\f";

std::wstring trim(const std::wstring& text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::wstring::npos) {
        return std::wstring();
    }
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Splits off the first word; rest gets what follows it, leading blanks removed. text may
// be rest itself.
std::wstring firstWord(const std::wstring& text, std::wstring& rest) {
    // The input is copied first because callers pass `rest` as both text and out-parameter;
    // writing `rest` before the substrings are taken would overwrite the text being split.
    const std::wstring line = text;
    const std::size_t end = line.find_first_of(kBlanks);
    if (end == std::wstring::npos) {
        rest.clear();
        return line;
    }
    const std::size_t next = line.find_first_not_of(kBlanks, end);
    rest = next == std::wstring::npos ? std::wstring() : line.substr(next);
    return line.substr(0, end);
}

bool parseMilliseconds(const std::wstring& text, std::uint32_t& value) {
    // Capping the length at six digits keeps `result * 10` far from overflowing uint32. The range
    // check then catches six-digit values above the limit, e.g. `600001` passes here but fails
    // below.
    if (text.empty() || text.size() > 6) {
        return false;
    }
    std::uint32_t result = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            return false;
        }
        result = result * 10 + static_cast<std::uint32_t>(c - L'0');
    }
    if (result > kMaxMilliseconds) {
        return false;
    }
    value = result;
    return true;
}

bool fail(std::size_t line, const std::wstring& message, std::wstring& error) {
    error = L"line " + std::to_wstring(line) + L": " + message;
    return false;
}

}  // namespace

bool parseScenario(const std::wstring& script, std::vector<Command>& commands, std::wstring& error) {
    std::vector<Command> parsed;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    // Using `<=` lets an empty script, or one without a final newline, still yield its last line.
    // After a trailing newline, `start` equals the size, so one extra empty line is read and
    // skipped.
    while (start <= script.size()) {
        std::size_t end = script.find(L'\n', start);
        if (end == std::wstring::npos) {
            end = script.size();
        }
        ++lineNumber;
        std::wstring line = trim(script.substr(start, end - start));
        start = end + 1;
        // A leading U+FEFF is not in kBlanks, so it is removed here. The rest is trimmed again so
        // blanks after it cannot become part of the verb.
        if (lineNumber == 1 && !line.empty() && line[0] == L'\xFEFF') {
            line = trim(line.substr(1));
        }
        if (line.empty() || line[0] == L'#') {
            continue;
        }
        Command command;
        command.line = lineNumber;
        std::wstring rest;
        const std::wstring verb = firstWord(line, rest);
        if (verb == L"echo") {
            command.kind = CommandKind::Echo;
            command.text = rest;
        } else if (verb == L"publish") {
            command.kind = CommandKind::Publish;
            command.topic = firstWord(rest, rest);
            if (command.topic.empty()) {
                return fail(lineNumber, L"publish needs a topic", error);
            }
            // `sender=` is recognised only directly after the topic; a later one stays in the
            // payload. For example, `publish t sender=bob hi` gives sender `bob` and payload `hi`.
            if (rest.compare(0, 7, L"sender=") == 0) {
                command.sender = firstWord(rest, rest).substr(7);
                if (command.sender.empty()) {
                    return fail(lineNumber, L"sender= needs a name", error);
                }
            }
            command.text = rest;
        } else if (verb == L"wait" || verb == L"timeout") {
            command.kind = verb == L"wait" ? CommandKind::Wait : CommandKind::Timeout;
            if (!parseMilliseconds(rest, command.milliseconds)) {
                return fail(
                    lineNumber,
                    verb + L" needs a number of milliseconds from 0 to " + std::to_wstring(kMaxMilliseconds),
                    error);
            }
        } else if (verb == L"expect" || verb == L"absent") {
            command.kind = verb == L"expect" ? CommandKind::Expect : CommandKind::Absent;
            command.topic = firstWord(rest, rest);
            if (command.topic.empty()) {
                return fail(lineNumber, verb + L" needs a topic", error);
            }
            command.text = rest;
        } else if (verb == L"settle" || verb == L"reset-agent") {
            if (!rest.empty()) {
                return fail(lineNumber, verb + L" takes no arguments", error);
            }
            command.kind = verb == L"settle" ? CommandKind::Settle : CommandKind::ResetAgent;
        } else {
            return fail(lineNumber, L"unknown command '" + verb + L"'", error);
        }
        parsed.push_back(std::move(command));
    }
    commands = std::move(parsed);
    return true;
}

}  // namespace anvil
