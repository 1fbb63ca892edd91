#pragma once
// The scenario language: one command per line, read whole before anything runs, so a
// typo fails the run before the module is touched.
//
//   # comment                       (also blank lines)
//   echo <text>                     print the text
//   publish <topic> [sender=<name>] [payload...]
//                                   publish from the host's client connection; the payload
//                                   is the rest of the line, as it stands
//   wait <ms>                       sleep
//   timeout <ms>                    how long each later expect waits (default 10000)
//   expect <topic> [text...]        wait until a message on the topic whose payload contains
//                                   the text was seen; [host] as topic matches the host's own
//                                   lines. Searches from the last publish, and from just
//                                   after the previous expect's match
//   absent <topic> [text...]        fail if such an entry was seen since the last publish
//   settle                          wait until the host is idle and the bus quiet
//   reset-agent                     clear the update agent stand-in's store
//
// Milliseconds are whole numbers from 0 to 600000.

#include <cstdint>
#include <string>
#include <vector>

namespace anvil {

enum class CommandKind { Echo, Publish, Wait, Timeout, Expect, Absent, Settle, ResetAgent };

struct Command {
    CommandKind kind = CommandKind::Echo;
    std::size_t line = 0;            // 1-based line in the file
    std::wstring topic;              // publish, expect, absent
    std::wstring sender;             // publish; empty = the host's default sender
    std::wstring text;               // echo text, publish payload, expect/absent substring
    std::uint32_t milliseconds = 0;  // wait, timeout
};

constexpr std::uint32_t kMaxMilliseconds = 600000;

// Parses the whole script; false and "line N: ..." in error at the first bad line.
bool parseScenario(const std::wstring& script, std::vector<Command>& commands, std::wstring& error);

}  // namespace anvil
