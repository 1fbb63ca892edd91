// The scenario language and the command line: what each form parses into and what is
// refused, with the line that says why.

#include <gtest/gtest.h>

#include "Options.h"
#include "Scenario.h"

namespace {

using anvil::Command;
using anvil::CommandKind;
using anvil::Options;

// Parses a script that must succeed and returns its commands. A failure is recorded with the
// parser's error text but does not stop the test, and the returned vector then stays empty, so the
// caller's own size check also fails.
std::vector<Command> parseOk(const std::wstring& script) {
    std::vector<Command> commands;
    std::wstring error;
    EXPECT_TRUE(anvil::parseScenario(script, commands, error)) << error.c_str();
    return commands;
}

// Each row is one script line and the fields it must fill; fields the command does not use must
// stay empty or zero. The rows show that echo keeps inner spacing, that publish takes an optional
// sender= word before the payload, and that expect and absent take the first word as the topic
// even when it has no dots, such as [host].
TEST(ScenarioParse, EachCommandFormParsesIntoItsFields) {
    struct Case {
        const wchar_t* line;
        CommandKind kind;
        const wchar_t* topic;
        const wchar_t* sender;
        const wchar_t* text;
        std::uint32_t ms;
    };
    const Case cases[] = {
        {L"echo hello  world", CommandKind::Echo, L"", L"", L"hello  world", 0},
        {L"echo", CommandKind::Echo, L"", L"", L"", 0},
        // A topic alone: nothing else on the line.
        {L"publish Core.Update.RunUpdate", CommandKind::Publish, L"Core.Update.RunUpdate", L"", L"", 0},
        {L"publish A.B {\"products\": [\"x y\"]}", CommandKind::Publish, L"A.B", L"",
         L"{\"products\": [\"x y\"]}", 0},
        {L"publish A.B sender=UpdateMsgrBridge {\"timestamp\":5}", CommandKind::Publish, L"A.B",
         L"UpdateMsgrBridge", L"{\"timestamp\":5}", 0},
        {L"publish A.B sender=Bridge", CommandKind::Publish, L"A.B", L"Bridge", L"", 0},
        {L"\t  wait 250  ", CommandKind::Wait, L"", L"", L"", 250},
        {L"wait 0", CommandKind::Wait, L"", L"", L"", 0},
        {L"timeout 600000", CommandKind::Timeout, L"", L"", L"", 600000},
        {L"expect Core.Update.State {\"state\":\"on\"}", CommandKind::Expect, L"Core.Update.State", L"",
         L"{\"state\":\"on\"}", 0},
        {L"expect [host] module unloaded", CommandKind::Expect, L"[host]", L"", L"module unloaded", 0},
        {L"expect Core.Update.State", CommandKind::Expect, L"Core.Update.State", L"", L"", 0},
        {L"absent [host] unload requested", CommandKind::Absent, L"[host]", L"", L"unload requested", 0},
        {L"settle", CommandKind::Settle, L"", L"", L"", 0},
        {L"reset-agent", CommandKind::ResetAgent, L"", L"", L"", 0},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE needs a narrow string, so the wide line is narrowed one code unit at a
        // time; every row is ASCII, so the trace reads as written.
        SCOPED_TRACE(std::string(c.line, c.line + wcslen(c.line)));
        const std::vector<Command> commands = parseOk(c.line);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].kind, c.kind);
        EXPECT_EQ(commands[0].topic, c.topic);
        EXPECT_EQ(commands[0].sender, c.sender);
        EXPECT_EQ(commands[0].text, c.text);
        EXPECT_EQ(commands[0].milliseconds, c.ms);
        EXPECT_EQ(commands[0].line, 1u);
    }
}

// The script mixes CRLF and LF endings, blank lines, an indented comment and a leading U+FEFF.
// Line numbers count every physical line, so the publish on the fourth line reports 4 even though
// it is the first command.
TEST(ScenarioParse, SkipsCommentsAndBlanksAndCountsLinesAcrossLineEndings) {
    const std::vector<Command> commands =
        parseOk(L"\xFEFF# title\r\n\r\n   # indented comment\npublish T.One x\r\n\n\twait 5\r\nexpect T.Two");
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].line, 4u);
    EXPECT_EQ(commands[0].text, L"x");  // no carriage return left on the payload
    EXPECT_EQ(commands[1].line, 6u);
    EXPECT_EQ(commands[2].line, 7u);
    EXPECT_EQ(commands[2].topic, L"T.Two");
    // An empty script is a success with no commands, not an error.
    EXPECT_TRUE(parseOk(L"").empty());
}

// Each refused script must produce this exact error text, prefixed with the 1-based number of the
// failing line; the first row shows the count moving past a good line. Wait bounds run from 0 to
// 600000 inclusive. Negative, overflowing and fractional values all get the same message, and
// command names are case-sensitive.
TEST(ScenarioParse, RefusesBadLinesNamingTheLine) {
    struct Case {
        const wchar_t* script;
        const wchar_t* error;
    };
    const Case cases[] = {
        {L"echo ok\nfrobnicate now", L"line 2: unknown command 'frobnicate'"},
        {L"publish", L"line 1: publish needs a topic"},
        {L"publish    ", L"line 1: publish needs a topic"},
        {L"publish A.B sender= {}", L"line 1: sender= needs a name"},
        {L"wait", L"line 1: wait needs a number of milliseconds from 0 to 600000"},
        {L"wait -5", L"line 1: wait needs a number of milliseconds from 0 to 600000"},
        {L"wait 600001", L"line 1: wait needs a number of milliseconds from 0 to 600000"},
        {L"wait 99999999999999999999", L"line 1: wait needs a number of milliseconds from 0 to 600000"},
        {L"wait 1.5", L"line 1: wait needs a number of milliseconds from 0 to 600000"},
        {L"timeout ten", L"line 1: timeout needs a number of milliseconds from 0 to 600000"},
        {L"expect", L"line 1: expect needs a topic"},
        {L"absent", L"line 1: absent needs a topic"},
        {L"settle 5", L"line 1: settle takes no arguments"},
        {L"Publish A.B", L"line 1: unknown command 'Publish'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.script, c.script + wcslen(c.script)));
        // The output starts with one element so the test can see that a failed parse neither
        // clears nor appends to it.
        std::vector<Command> commands(1);
        std::wstring error;
        EXPECT_FALSE(anvil::parseScenario(c.script, commands, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(commands.size(), 1u) << "output left alone on failure";
    }
}

// The same Options is reused across three parses, and the second must leave trustRoot empty, so
// fields set by an earlier call are not carried over.
TEST(HostOptions, ParsesBothModes) {
    Options options;
    std::wstring error;
    // Scenario mode: an optional --trust-root with its value, then exactly one scenario file path.
    ASSERT_TRUE(anvil::parseOptions({L"--trust-root", L"root.cer", L"scenario.txt"}, options, error))
        << error;
    EXPECT_EQ(options.mode, Options::Mode::Scenario);
    EXPECT_EQ(options.scenarioFile, L"scenario.txt");
    EXPECT_EQ(options.trustRoot, L"root.cer");

    ASSERT_TRUE(anvil::parseOptions(
        {L"publish", L"Core.Update.UpdateProgress", L"{\"timestamp\":1}", L"--sender", L"UpdateMsgrBridge"},
        options, error))
        << error;
    EXPECT_EQ(options.mode, Options::Mode::Publish);
    EXPECT_EQ(options.topic, L"Core.Update.UpdateProgress");
    EXPECT_EQ(options.payload, L"{\"timestamp\":1}");
    EXPECT_EQ(options.sender, L"UpdateMsgrBridge");
    EXPECT_TRUE(options.trustRoot.empty());

    // Payload and sender are optional; although the previous call set both, this call must leave
    // them empty.
    ASSERT_TRUE(anvil::parseOptions({L"publish", L"Core.Update.RunUpdate"}, options, error)) << error;
    EXPECT_TRUE(options.payload.empty());
    EXPECT_TRUE(options.sender.empty());
}

// Each argument list must fail with a non-empty error. The lists cover no arguments, publish
// without a non-empty topic, an extra word, a flag missing its value, an empty trust root, an
// unknown flag, two scenario files, and --sender outside publish mode.
TEST(HostOptions, RefusesBadCommandLines) {
    const std::vector<std::vector<std::wstring>> cases = {
        {},
        {L"publish"},
        {L"publish", L""},
        {L"publish", L"T", L"payload", L"extra"},
        {L"publish", L"T", L"--sender"},
        {L"--trust-root"},
        {L"--trust-root", L"", L"s.txt"},
        {L"--verbose", L"s.txt"},
        {L"one.txt", L"two.txt"},
        {L"s.txt", L"--sender", L"X"},
    };
    for (const auto& args : cases) {
        Options options;
        std::wstring error;
        // Only the argument count identifies the failing row in the message.
        EXPECT_FALSE(anvil::parseOptions(args, options, error)) << args.size();
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
