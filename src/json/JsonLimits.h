#pragma once
// Limits shared by JSONParser and JSONFormatter.

namespace Tarsel {

// Deepest nesting of arrays and objects a parse accepts (the root counts as level 1).
// Parsing, copying and writing a value all recurse once per level, and a payload from the
// bus must not be able to run a thread (which may have a small stack) out of stack space.
// No message of the platform comes near this depth.
constexpr unsigned kJsonMaxNestingDepth = 256;

}  // namespace Tarsel
