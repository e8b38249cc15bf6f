/*
 * Backs the process-wide session-state map: each operation holds the mutex for a single map
 * access, so concurrent set, get and erase calls never interleave.
 */
#include "qvtavrelRemote/server/HostSessionStateManager.h"

namespace qvtavrelremote {

HostSessionStateManager& HostSessionStateManager::instance() {
    // Built once on the first call, even when threads race for it, and kept until the process
    // exits.
    static HostSessionStateManager manager;
    return manager;
}

void HostSessionStateManager::setState(ViSession vi, std::int32_t state) {
    std::lock_guard<std::mutex> hold(mutex_);
    states_[vi] = state;
}

bool HostSessionStateManager::getState(ViSession vi, std::int32_t& state) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = states_.find(vi);
    if (it == states_.end()) {
        return false;
    }
    state = it->second;
    return true;
}

void HostSessionStateManager::eraseState(ViSession vi) {
    std::lock_guard<std::mutex> hold(mutex_);
    states_.erase(vi);
}

}  // namespace qvtavrelremote
