#pragma once
// Test setup shared by the tests and benchmarks that verify signed files: the folder of
// the running executable and the build's test root in the machine ROOT store, as an
// installed platform has its root there.

#include <string>

namespace testsupport {

// The folder of the running executable (build/bin), without a trailing separator.
std::wstring executableFolder();

// Adds the DER certificate in `file` to the local machine's ROOT store (kept when it is
// there already). False when the file cannot be read or the store refuses it.
bool addToMachineRoot(const std::wstring& file);

}  // namespace testsupport
