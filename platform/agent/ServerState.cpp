#include "ServerState.h"

#include <atomic>

namespace agentstandin {

namespace {

std::atomic<long> g_agents{0};
std::atomic<long> g_factories{0};
std::atomic<long> g_locks{0};
HMODULE g_module = nullptr;

}  // namespace

void agentCreated() {
    ++g_agents;
}

void agentDestroyed() {
    --g_agents;
}

long liveAgents() {
    return g_agents.load();
}

void factoryCreated() {
    ++g_factories;
}

void factoryDestroyed() {
    --g_factories;
}

void lockServer(bool lock) {
    if (lock) {
        ++g_locks;
        return;
    }
    // An unbalanced unlock must not make the module look unused while a lock is still held.
    long current = g_locks.load();
    while (current > 0 && !g_locks.compare_exchange_weak(current, current - 1)) {
    }
}

bool serverInUse() {
    return g_agents.load() != 0 || g_factories.load() != 0 || g_locks.load() != 0;
}

void setThisModule(HMODULE module) {
    g_module = module;
}

HMODULE thisModule() {
    return g_module;
}

}  // namespace agentstandin
