#pragma once
// Process-wide counters of the agent stand-in: live agent objects, live class objects and
// LockServer locks. DllCanUnloadNow answers from them; tests read the agent count through the
// AgentLiveObjects export.

#include <windows.h>

namespace agentstandin {

void agentCreated();
void agentDestroyed();
long liveAgents();

void factoryCreated();
void factoryDestroyed();
void lockServer(bool lock);
// True while any object, class object or lock keeps the module in use.
bool serverInUse();

void setThisModule(HMODULE module);
HMODULE thisModule();

}  // namespace agentstandin
