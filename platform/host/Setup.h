#pragma once
// Machine setup for the demo and test host only (the product never does either):
// registering the update agent stand-in, clearing its store, and trusting the test root
// certificate so the module's signature check can build the agent's chain.

#include <windows.h>

#include <string>

namespace anvil {

// Calls DllRegisterServer of the library at path. S_OK on success; the library's result
// or the load error as an HRESULT otherwise.
HRESULT registerServer(const std::wstring& path);

// Calls AgentResetStore of the agent stand-in at path (S_OK or S_FALSE on success).
HRESULT resetAgentStore(const std::wstring& path);

// Adds the DER certificate in the file to the local machine's ROOT store (an existing
// copy is kept). False and a reason in failure otherwise.
bool addTrustedRoot(const std::wstring& certificateFile, std::wstring& failure);

// "0x80070002"
std::wstring hresultText(HRESULT hr);

}  // namespace anvil
